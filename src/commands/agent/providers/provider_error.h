#pragma once
// Provider failures: one `ProviderError` per failure that reaches the user,
// with a fixed sentence, a kind and a small details object, and the
// classifiers that turn statuses, stream failures, transport failures and
// error bodies into it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "net/http_client.h"
#include "net/sse_reader.h"

namespace zarvo::providers {

enum class ProviderErrorKind : std::uint8_t {
  Offline = 0, Timeout, Cancelled, Authentication, RateLimited, InvalidRequest, Transport, Server, Unknown
};
enum class ErrorTransport : std::uint8_t { Http = 0, Stream, Request, Protocol };
enum class ErrorProvider : std::uint8_t { OpenAI = 0, Anthropic, Gemini, Groq, Custom, XAI, Other };

std::string_view provider_error_kind_json(ProviderErrorKind kind);
std::string_view provider_error_transport_json(ErrorTransport transport);
std::string_view provider_error_provider_json(ErrorProvider provider);

struct ProviderError {
  std::string message;                // the sentence shown to the user
  std::optional<json::Json> details;  // an object with "reason", sometimes more
  ProviderErrorKind kind = ProviderErrorKind::Unknown;
  // The HTTP status that refused the call, when one did.
  std::optional<int> status = std::nullopt;
  // How long the service asked to be left alone before the next request
  // (its Retry-After), when it said.
  std::optional<std::int64_t> retry_after_ms = std::nullopt;
  // The answer could not be read as an event stream at all (its format, its
  // content type, its encoding): the one failure a request without streaming
  // may not meet again.
  bool stream_format = false;
};

// The wait a refused answer asks for: "retry-after-ms" (milliseconds), else
// "Retry-After" in whole or decimal seconds; a date or anything else is
// none. Bounded to a day.
std::optional<std::int64_t> retry_after_ms_from_headers(const net::HttpHeaders& headers);
// Records the refusing status and the wait it asks for on `error`.
void note_refused_answer(ProviderError& error, int status, const net::HttpHeaders& headers);

ProviderError provider_rate_limited_error(std::string message);
ProviderError provider_invalid_request_error(std::string message);
ProviderError provider_authentication_error(std::string message);
ProviderError provider_server_error(std::string message);
ProviderError provider_timeout_error(std::string_view message);
ProviderError provider_transport_error(std::string_view message);

// Replaces the details by {"reason", and those of "type", "code", "param" given}.
void attach_error_details(ProviderError& error, const std::optional<std::string>& type,
                          const std::optional<std::string>& code, const std::optional<std::string>& param,
                          std::string_view reason);

// The OpenRouter host, as matched in URLs and bases.
inline constexpr std::string_view openrouter_host = "openrouter.ai";

ProviderError provider_error_from_status(int status, std::optional<std::string_view> body,
                                         std::optional<std::string_view> connection_id, bool is_openrouter);
// How the failure of an answer stopped at our own bound on its size begins.
inline constexpr std::string_view answer_too_large_prefix = "The provider's answer was too large and was stopped: ";

ProviderError provider_error_from_stream_error(const net::SseError& error);
ProviderError provider_error_from_transport_error(const net::HttpError& error, std::optional<std::string_view> url);
std::optional<ProviderError> provider_error_from_openai_body(int status, std::string_view body);

// True for hosts of the loopback and the private IPv4 ranges (the local test
// for connection failures).
bool is_local_host(std::string_view host);

// The user-facing sentence of a stream that ended before its final event.
inline constexpr std::string_view stream_ended_message = "The connection was interrupted. Please try again.";

}  // namespace zarvo::providers
