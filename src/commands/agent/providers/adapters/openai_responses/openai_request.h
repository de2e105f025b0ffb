#pragma once
// The OpenAI Responses request: endpoint, headers and body of a call, for
// OpenAI itself and for custom connections that speak the same interface.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openai_responses {

// Scheme and host of OpenAI's API; ZARVO_OPENAI_BASE_URL replaces them (for
// tests against a loopback server).
std::string openai_api_origin();
// The default endpoint: "/v1/responses" on the API origin.
std::string default_openai_responses_endpoint();

// The endpoint a call is posted to: the default one, or the one derived from
// a custom connection's "baseUrl". Errors: "invalid OpenAI responses
// endpoint", "invalid custom responses endpoint".
std::expected<std::string, std::string> resolve_openai_responses_endpoint(const ProviderCallConfig& config);

// "[Custom]"/"custom" for a call whose settings carry a base URL (even an
// empty one), else "[OpenAI]"/"openai".
bool is_custom_call(const ProviderCallConfig& config);
std::string_view openai_log_tag(const ProviderCallConfig& config);
std::string_view openai_provider_name(const ProviderCallConfig& config);
// The model named in cache entries: "gpt" for OpenAI itself, the model asked
// for on a custom connection (whose models need not be OpenAI's).
std::string openai_cache_model_label(const ProviderCallConfig& config);

// The model name sent: a non-blank "modelValue", else the id after its last
// ':' and after a "-model-" marker.
std::string openai_api_model(const ProviderCallConfig& config);
bool supports_sampling(std::string_view api_model);
// The "reasoning" object for the settings' reasoning value, or nothing.
std::optional<json::Json> openai_reasoning(std::string_view model, const json::Json& reasoning);
// The "text" object for a "responseFormat" setting, or nothing.
std::optional<json::Json> responses_text_format(const std::optional<json::Json>& response_format);

json::Json build_openai_body(const ProviderCallConfig& config);
PreparedRequest build_openai_request(const ProviderCallConfig& config);

}  // namespace zarvo::providers::openai_responses
