#pragma once
// Anthropic's failures as classified provider errors with the texts shown to
// the user: from an error object, from a status with the type and message read
// out of its body, and from a bare status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/agent/providers/provider_error.h"
#include "json/json.h"
#include "json/record.h"

namespace zarvo::providers::anthropic {

struct AnthropicErrorDetail {
  std::string message;
  std::string type;
};
struct AnthropicErrorResponse {
  AnthropicErrorDetail error;
  std::optional<std::string> request_id;
};

ProviderError anthropic_error_from_type(std::string_view type, std::string message);
ProviderError anthropic_error_from_object(const json::Json& value);
// The user text and the error carrying it.
std::pair<std::string, ProviderError> anthropic_error_from_body(std::uint16_t status,
                                                                const std::optional<std::string>& type,
                                                                const std::string& message, std::string_view model);
std::pair<std::string, ProviderError> anthropic_error_from_status(std::uint16_t status, std::string_view model);

// (type, message) of an HTTP error body; a fallback message when it has none.
std::pair<std::optional<std::string>, std::string> parse_anthropic_error_body(int status, std::string_view text);

}  // namespace zarvo::providers::anthropic

template <>
struct zarvo::json::Record<zarvo::providers::anthropic::AnthropicErrorDetail> {
  using T = zarvo::providers::anthropic::AnthropicErrorDetail;
  static constexpr auto layout = record<T>("AnthropicErrorDetail", field("message", &T::message), field("type", &T::type));
};
template <>
struct zarvo::json::Record<zarvo::providers::anthropic::AnthropicErrorResponse> {
  using T = zarvo::providers::anthropic::AnthropicErrorResponse;
  static constexpr auto layout =
      record<T>("AnthropicErrorResponse", field("error", &T::error), field("request_id", &T::request_id));
};
