#pragma once
// The HTTP request of one Anthropic Messages call: endpoint, headers and the
// JSON body with model rules, thinking, tools and prompt-cache breakpoints.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/prompt_cache_fingerprint.h"
#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::anthropic {

inline constexpr std::string_view anthropic_version_header = "anthropic-version";
inline constexpr std::string_view anthropic_version = "2023-06-01";
inline constexpr std::uint32_t default_max_tokens = 16000;

// "https://api.anthropic.com", or the origin in ZARVO_ANTHROPIC_BASE_URL.
std::string anthropic_api_origin();
// The Messages endpoint on that origin.
std::string anthropic_messages_endpoint();
// The host of the web console the billing messages point to.
inline constexpr std::string_view anthropic_console_host = "console.anthropic.com";

struct AnthropicRequestBody {
  std::string model;
  json::Json messages;
  bool stream = true;
  std::optional<json::Json> system;
  std::optional<std::vector<json::Json>> tools;
  std::optional<json::Json> tool_choice;
  std::optional<json::Json> output_config;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<json::Json> thinking;
};

// Absent fields are left out; floats are widened to double.
std::expected<json::Json, std::string> write_anthropic_body(const AnthropicRequestBody& body);

struct AnthropicPreparedRequest {
  std::string url;
  json::Json body;
  std::string api_key;
};

// Builds the body (and writes its log lines and the cache fingerprint). Fails
// without an API key, or without messages and prompt.
std::expected<AnthropicPreparedRequest, std::string> prepare_anthropic_request(const ProviderCallConfig& call);

// The settings' "output_config": a JSON format from "responseFormat" and the effort level.
std::optional<json::Json> anthropic_output_config(const ModelSettings& settings, std::string_view model);

// The prompt-cache diagnostic of Anthropic requests, in the adapter's own table.
PromptCacheFingerprintStore& anthropic_fingerprint_store();

struct FingerprintInputs {
  const json::Json* system = nullptr;  // absent: no system value
  const std::vector<json::Json>* tools = nullptr;
  const json::Json* messages = nullptr;
  std::string_view conversation_key;
  std::string_view request_id;
};

// Compares with the stored record, stores the new one (only with a system
// value) and writes the log lines.
void log_prompt_cache_fingerprint(PromptCacheFingerprintStore& store, const FingerprintInputs& inputs);

}  // namespace zarvo::providers::anthropic
