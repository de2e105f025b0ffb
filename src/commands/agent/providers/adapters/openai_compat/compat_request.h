#pragma once
// Chat-completions requests for user-defined and local OpenAI-compatible
// endpoints: endpoint, body record, message and tool mapping.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openai_compat {

// The endpoint used when neither the call nor CUSTOM_API_URL names one.
inline constexpr std::string_view default_compat_endpoint = "http://127.0.0.1:11434/v1/chat/completions";

struct CompatChatRequest {
  std::string model;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> seed;
  json::Json messages = json::Json::array();
  std::optional<json::Json> tools;
  std::optional<json::Json> tool_choice;
  std::optional<json::Json> response_format;
  bool stream = true;
  std::optional<bool> stream_options_include_usage;
};

struct CompatBuild {
  std::string endpoint;  // the parser's normalised URL
  CompatChatRequest body;
  std::optional<std::string> api_key;
};

std::expected<CompatBuild, std::string> build_compat_chat_request(const ProviderCallConfig& config);
json::Json write_compat_chat_body(const CompatChatRequest& request);

std::optional<json::Json> map_compat_message(const ChatMessage& message);
std::optional<json::Json> map_compat_user_part(const ContentPart& part);
json::Json map_compat_tools(const std::vector<Tool>& tools);
json::Json map_compat_tool_choice(const json::Json& tool_choice);

// The model name sent: "custom:" dropped, then modelValue, "-model-" or "custom-" rules.
std::string compat_model_name(const ProviderCallConfig& config);
// The endpoint made of a base URL (before parsing).
std::string compat_endpoint_text(std::string_view base_url);

// The request headers besides Content-Type and Authorization: custom headers,
// then the conversation headers.
std::vector<std::pair<std::string, std::string>> compat_extra_headers(const ProviderCallConfig& config);

PreparedRequest build_compat_prepared_request(const ProviderCallConfig& config);

}  // namespace zarvo::providers::openai_compat
