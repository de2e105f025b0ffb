/*
 * Predicts, for the log alone, whether a provider's prompt cache is likely to hit, by comparing
 * short hashes of a request with those of the previous one under the same key.
 * select_fingerprinted_messages yields the stable part of a message list, fingerprint_values
 * hashes such a list, and compare_prompt_cache_fingerprint checks a finished record against the
 * store and optionally replaces the old one. The store's map is the only shared state, and each
 * store method takes its mutex for its own duration.
 */
#include "commands/agent/providers/prompt_cache_fingerprint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/tool_result.h"
#include "util/siphash.h"
#include "util/utf8.h"

namespace zarvo::providers {

using json::Json;
using dev_logger::DevLogLevel;
using Clock = std::chrono::steady_clock;

namespace {

// At most `n` bytes, never ending inside a character.
std::string first_bytes(std::string_view text, std::size_t n) { return std::string(util::utf8_prefix_within(text, n)); }

}  // namespace

// Byte 0xFF cannot occur in UTF-8 text, so it marks the end unambiguously. Zero padding keeps the
// length fixed: a hash of 0x1f prints as 000000000000001f.
std::string text_fingerprint(std::string_view text) {
  util::SipHasher13 hasher(0, 0);
  hasher.write(text);
  hasher.write_u8(0xFF);
  return fmt::format("{:016x}", hasher.finish());
}

std::string json_fingerprint(const Json& value) { return text_fingerprint(json::dump(canonicalize_json_value(value))); }

// Input order is kept, so drift index 3 names the fourth value.
std::vector<std::string> fingerprint_values(const std::vector<Json>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& value : values) out.push_back(json_fingerprint(value));
  return out;
}

bool contains_current_user_context(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(current_user_context_marker) != std::string::npos;
  if (value.is_array() || value.is_object()) {
    // Iterating an object visits its values only; a marker inside a key is not found.
    for (const auto& element : value)
      if (contains_current_user_context(element)) return true;
  }
  return false;
}

std::vector<Json> select_fingerprinted_messages(const Json& messages) {
  std::vector<Json> selected;
  if (!messages.is_array()) return selected;
  for (const auto& message : messages) {
    auto content = message.is_object() ? message.find("content") : message.end();
    if (message.is_object() && content != message.end() && content->is_array()) {
      Json cut = Json::array();
      for (const auto& block : *content) {
        // Copied before the test, so the breakpoint block belongs to the prefix. With blocks a, b,
        // c and "cache_control" on b, the message is kept with a and b, and later messages are
        // dropped.
        cut.push_back(block);
        if (block.is_object() && block.contains("cache_control")) {
          Json partial = message;
          partial["content"] = std::move(cut);
          selected.push_back(std::move(partial));
          return selected;
        }
      }
    }
    selected.push_back(message);
  }
  // Without a breakpoint, turn-local context would make every fingerprint drift.
  for (const auto& message : messages) {
    auto content = message.is_object() ? message.find("content") : message.end();
    const Json& probe = (message.is_object() && content != message.end()) ? *content : message;
    if (contains_current_user_context(probe)) return {};
  }
  return selected;
}

std::optional<PromptCacheFingerprintRecord> PromptCacheFingerprintStore::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released. Age is not checked here; records
  // expire only in store.
  return it->second;
}

void PromptCacheFingerprintStore::store(const std::string& key, PromptCacheFingerprintRecord record) {
  std::lock_guard lock(mutex_);
  records_[key] = std::move(record);
  auto now = Clock::now();
  // The sweep also covers the record just written, so its stored_at must be set before the call.
  std::erase_if(records_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.stored_at) >= max_age;
  });
}

std::size_t PromptCacheFingerprintStore::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void compare_prompt_cache_fingerprint(PromptCacheFingerprintStore& store, std::string_view provider,
                                      std::string_view key, std::string_view request_id,
                                      PromptCacheFingerprintRecord record, bool keep) {
  std::string owned_key(key);
  auto previous = store.find(owned_key);
  bool hit = false;
  std::vector<std::size_t> drift;
  if (previous) {
    hit = previous->system == record.system && previous->tools == record.tools;
    // Only positions present in both requests are compared, so appended messages are no drift: [a,
    // b] against [a, c, d] reports index 1 alone.
    std::size_t common = std::min(previous->messages.size(), record.messages.size());
    for (std::size_t i = 0; i < common; ++i)
      if (previous->messages[i] != record.messages[i]) drift.push_back(i);
    if (!drift.empty()) hit = false;
  }
  // Read before the record is moved into the store.
  std::size_t message_count = record.messages.size();
  record.stored_at = Clock::now();
  if (keep) store.store(owned_key, std::move(record));
  log_provider(DevLogLevel::Debug,
               fmt::format("[CACHE_FINGERPRINT] {}: conv={} req={} cache_hit_likely={} messages={}", provider,
                           first_bytes(key, 8), first_bytes(request_id, 8), hit, message_count));
  if (!drift.empty())
    log_provider(DevLogLevel::Warn,
                 fmt::format("[CACHE_FINGERPRINT] MESSAGE DRIFT DETECTED at indices [{}]", fmt::join(drift, ", ")));
}

}  // namespace zarvo::providers
