#include "commands/agent/providers/adapters/openrouter/openrouter_fingerprint.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/anthropic/anthropic_fingerprint.h"
#include "commands/agent/providers/provider_log.h"
#include "util/siphash.h"
#include "util/utf8.h"

namespace zarvo::providers::openrouter {

using json::Json;

std::string text_fingerprint(std::string_view text) {
  util::SipHasher13 hasher(0, 0);
  hasher.write(text);
  hasher.write_u8(0xFF);
  return fmt::format("{:016x}", hasher.finish());
}

void record_cache_fingerprint(std::string_view key, std::string_view request_id,
                              const std::optional<std::string>& system_prompt, const Json* tools,
                              const Json& messages) {
  // The same prefix rule, hash and table kind as the Anthropic diagnostic;
  // OpenRouter keeps a table of its own.
  static anthropic::AnthropicFingerprintStore table;
  anthropic::AnthropicFingerprintRecord record;
  record.system = system_prompt ? text_fingerprint(*system_prompt) : "none";
  record.tools = tools ? anthropic::json_fingerprint(*tools) : "none";
  record.messages = anthropic::fingerprint_values(anthropic::select_fingerprinted_messages(messages));
  auto previous = table.find(std::string(key));
  std::vector<std::size_t> drift;
  if (previous)
    for (std::size_t i = 0; i < previous->messages.size() && i < record.messages.size(); ++i)
      if (previous->messages[i] != record.messages[i]) drift.push_back(i);
  bool hit = previous && previous->system == record.system && previous->tools == record.tools && drift.empty();
  std::size_t count = record.messages.size();
  record.stored_at = std::chrono::steady_clock::now();
  if (system_prompt) table.store(std::string(key), std::move(record));
  log_provider(dev_logger::DevLogLevel::Debug,
               fmt::format("[CACHE_FINGERPRINT] OpenRouter: conv={} req={} cache_hit_likely={} messages={}",
                           util::utf8_prefix_within(key, 8), util::utf8_prefix_within(request_id, 8), hit, count));
  if (!drift.empty())
    log_provider(dev_logger::DevLogLevel::Warn,
                 fmt::format("[CACHE_FINGERPRINT] MESSAGE DRIFT DETECTED at indices [{}]", fmt::join(drift, ", ")));
}

}  // namespace zarvo::providers::openrouter
