#pragma once
// OpenAI error objects as classified provider errors, and the usage report
// of an OpenAI answer in the developer log.
#include <string>
#include <string_view>

#include "commands/agent/providers/provider_error.h"
#include "json/json.h"

namespace zarvo::providers::openai_responses {

// Host of OpenAI's account platform, named in the insufficient-quota message.
inline constexpr std::string_view openai_platform_host = "platform.openai.com";

// The value of an answer's "error" member: kind and message by its "code",
// then its "type"; a value without a text "message" is a server error.
ProviderError openai_error_from_body(const json::Json& error);

// Logs input, cached, output and reasoning tokens with the cache hit rate.
void report_openai_usage(std::string_view request_id, const json::Json& usage, std::string_view provider,
                         std::string_view model_label);

}  // namespace zarvo::providers::openai_responses
