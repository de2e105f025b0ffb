#pragma once
// The single-answer Gemini exchange, and the pieces the streamed one shares
// with it: the response built from calls, text and signature, and the usage
// of an Interactions answer.
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/adapters/gemini/gemini_output.h"
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::gemini {

inline constexpr std::string_view gemini_cancelled_message = "Request was cancelled.";
inline constexpr std::string_view gemini_no_content_message =
    "Gemini API completed but returned no content. This might indicate:\n• Invalid API response format\n• Empty "
    "outputs array\n• API configuration error\n• max_tokens may be too low";

std::expected<ProviderResponse, std::string> build_response(std::vector<GeminiFunctionCall> calls, std::string text,
                                                            std::optional<std::string> signature);
TokenUsageProjection gemini_usage_from_response(const Json& answer);
std::string gemini_non_json_error(std::string_view body, std::string_view parse_error);
void log_gemini_wire_response(std::string_view stage, std::string_view request_id, int status,
                              const std::optional<std::string>& content_type, std::string_view body);

// The token aborts the transfer; the call then fails with
// "Request was cancelled." and no page event.
ProviderResult execute_gemini_non_streaming(const framework::AppHandle& app, const std::string& url,
                                            const std::string& api_key, const Json& body,
                                            const std::string& request_id, const framework::CancellationToken& cancel,
                                            const StreamEventCallback& on_event);

}  // namespace zarvo::providers::gemini
