#pragma once
// Gemini error bodies and in-stream error events as the shared ProviderError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/provider_error.h"
#include "json/json.h"

namespace zarvo::providers::gemini {

using json::Json;

inline constexpr std::string_view unknown_gemini_error = "Unknown Gemini API error";

struct GeminiApiError {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> status;
  std::optional<Json> details;
};

// The body as JSON, else the first "data:" line's JSON.
std::optional<Json> parse_error_body(std::string_view body);
std::optional<GeminiApiError> parse_gemini_api_error(const Json& value);
// `status` 0 for an error that came inside a stream.
ProviderError classify_gemini_error(std::uint16_t status, const GeminiApiError& error);
void log_gemini_fallback_error(std::string_view request_id, int status, const Json& request_body,
                               std::string_view response_body);
// "404 Not Found"
std::string status_text(int status);

}  // namespace zarvo::providers::gemini
