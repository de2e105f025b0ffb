#pragma once
// A prompt-cache diagnostic the adapters share: fingerprints of the system
// value, the tools and the cached prefix of the messages, compared with the
// previous request of the same conversation to log whether a cache hit is
// likely and where the messages drifted. It never changes a request.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zarvo::providers {

// Turn-local context that a message may carry; it changes every turn.
inline constexpr std::string_view current_user_context_marker = "<current_user_context";

// SipHash-1-3 with zero keys over the text's bytes and a 0xFF byte, as 16
// lower-case hex digits.
std::string text_fingerprint(std::string_view text);
// The same over the canonical compact JSON text.
std::string json_fingerprint(const json::Json& value);
std::vector<std::string> fingerprint_values(const std::vector<json::Json>& values);
bool contains_current_user_context(const json::Json& value);
// The messages up to and including the first block with "cache_control"; all
// of them when none has one, unless turn-local context makes them unstable
// (then none).
std::vector<json::Json> select_fingerprinted_messages(const json::Json& messages);

struct PromptCacheFingerprintRecord {
  std::string system;
  std::string tools;
  std::vector<std::string> messages;
  std::chrono::steady_clock::time_point stored_at;
};

class PromptCacheFingerprintStore {
 public:
  static constexpr std::chrono::seconds max_age{1800};
  std::optional<PromptCacheFingerprintRecord> find(const std::string& key) const;
  // Replaces the record of `key`, then drops every record 30 minutes old or older.
  void store(const std::string& key, PromptCacheFingerprintRecord record);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PromptCacheFingerprintRecord> records_;
};

// Compares `record` with the one stored under `key` and writes the log lines
// ("[CACHE_FINGERPRINT] {provider}: ..."); stores it when `keep`.
void compare_prompt_cache_fingerprint(PromptCacheFingerprintStore& store, std::string_view provider,
                                      std::string_view key, std::string_view request_id,
                                      PromptCacheFingerprintRecord record, bool keep);

}  // namespace zarvo::providers
