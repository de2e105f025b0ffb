#pragma once
// One OpenRouter chat-completions call as endpoint, JSON body and API key.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::openrouter {

inline constexpr std::string_view missing_messages_error = "Request must contain either 'messages' or a 'prompt'.";

// "https://openrouter.ai", or the origin in ZARVO_OPENROUTER_BASE_URL (tests
// point it at a loopback server). Custom-connection routing matches the host
// name `openrouter_host`, not this setting.
std::string openrouter_api_origin();
std::string openrouter_chat_endpoint();
// Whether requests ask OpenRouter to echo the upstream body into the answer
// (ZARVO_OPENROUTER_ECHO_UPSTREAM_BODY=1). Off by default: the echo carries
// the whole prompt back into the logs.
bool openrouter_echo_upstream_body();

struct BuiltOpenRouterRequest {
  std::string url;
  json::Json body;
  std::optional<std::string> api_key;
};

std::string normalize_openrouter_model_id(std::string_view model_id);
json::Json map_openrouter_tool_choice(const json::Json& choice);
std::expected<BuiltOpenRouterRequest, std::string> build_openrouter_request(const ProviderCallConfig& config);

}  // namespace zarvo::providers::openrouter
