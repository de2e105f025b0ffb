#pragma once
// A prompt-cache diagnostic: fingerprints of the system value, the tools and
// the cached prefix of the messages, compared with the previous request of the
// same conversation to log whether a cache hit is likely and where the
// messages drifted. It never changes a request.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zarvo::providers::anthropic {

// SipHash-1-3 with zero keys over the canonical compact text and a 0xFF byte,
// as 16 lower-case hex digits.
std::string json_fingerprint(const json::Json& value);
std::vector<std::string> fingerprint_values(const std::vector<json::Json>& values);
bool contains_current_user_context(const json::Json& value);
// The messages up to and including the first block with "cache_control"; all
// of them when none has one, unless turn-local context makes them unstable
// (then none).
std::vector<json::Json> select_fingerprinted_messages(const json::Json& messages);

struct AnthropicFingerprintRecord {
  std::string system;
  std::string tools;
  std::vector<std::string> messages;
  std::chrono::steady_clock::time_point stored_at;
};

class AnthropicFingerprintStore {
 public:
  static constexpr std::chrono::seconds max_age{1800};
  std::optional<AnthropicFingerprintRecord> find(const std::string& key) const;
  // Replaces the record of `key`, then drops every record 30 minutes old or older.
  void store(const std::string& key, AnthropicFingerprintRecord record);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AnthropicFingerprintRecord> records_;
};

AnthropicFingerprintStore& anthropic_fingerprint_store();

struct FingerprintInputs {
  const json::Json* system = nullptr;  // absent: no system value
  const std::vector<json::Json>* tools = nullptr;
  const json::Json* messages = nullptr;
  std::string_view conversation_key;
  std::string_view request_id;
};

// Compares with the stored record, stores the new one and writes the log lines.
void log_prompt_cache_fingerprint(AnthropicFingerprintStore& store, const FingerprintInputs& inputs);

}  // namespace zarvo::providers::anthropic
