/*
 * Turns a failed Anthropic call into a ProviderError and, on the HTTP routes, a text for the user
 * as well. An error object is classified by its type alone. An HTTP reply is first split by
 * parse_anthropic_error_body into the type and message that anthropic_error_from_body takes, and a
 * reply with nothing but a status goes through anthropic_error_from_status. On both HTTP routes
 * the kind comes from the status, and only a 400 with a body lets the type and message change it.
 * The text is chosen separately from the kind, so changing one does not change the other.
 */
#include "commands/agent/providers/adapters/anthropic/anthropic_errors.h"
#include "commands/agent/providers/json_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/anthropic/anthropic_request.h"
#include "util/text.h"

namespace zarvo::providers::anthropic {

using json::Json;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A 400 is the client's fault unless Anthropic says it is about the account:
// a context that is too long or a bad parameter must not read as a key or
// billing problem.
bool names_account_problem(const std::optional<std::string>& type, std::string_view message) {
  // These types settle the matter without looking at the message. Any other type, or none, leaves
  // the decision to the words below.
  if (type && (*type == "billing_error" || *type == "permission_error" || *type == "authentication_error" ||
               *type == "invalid_api_key"))
    return true;
  // The message is lower-cased first so that "Credit balance is too low" matches as well. With
  // type "invalid_request_error" that message still gives true, and the 400 becomes an
  // authentication error.
  auto lower = util::to_lower_unicode(message);
  return contains(lower, "credit") || contains(lower, "balance") || contains(lower, "billing") ||
         contains(lower, "permission");
}

// Server and any kind not named in the switch end in the default branch, so a new enum value
// becomes a server error until it gets its own case.
ProviderError error_of_kind(ProviderErrorKind kind, std::string text) {
  switch (kind) {
    case ProviderErrorKind::Authentication: return provider_authentication_error(std::move(text));
    case ProviderErrorKind::InvalidRequest: return provider_invalid_request_error(std::move(text));
    case ProviderErrorKind::RateLimited: return provider_rate_limited_error(std::move(text));
    case ProviderErrorKind::Timeout: return provider_timeout_error(text);
    default: return provider_server_error(std::move(text));
  }
}

// A 402 counts as Authentication, so an unpaid account is classed with a bad key. A 400 would come
// out as Server here, which is why both callers decide the kind of a 400 themselves.
ProviderErrorKind kind_of_status(std::uint16_t status) {
  if (status == 401 || status == 402 || status == 403) return ProviderErrorKind::Authentication;
  if (status == 404) return ProviderErrorKind::InvalidRequest;
  if (status == 429) return ProviderErrorKind::RateLimited;
  return ProviderErrorKind::Server;
}

}  // namespace

// Used where an error object is the only evidence and no status takes part. A type not listed here
// becomes a server error with its message unchanged.
ProviderError anthropic_error_from_type(std::string_view type, std::string message) {
  if (type == "billing_error" || type == "permission_error" || type == "authentication_error")
    return provider_authentication_error(std::move(message));
  if (type == "timeout_error") return provider_timeout_error(message);
  if (type == "not_found_error" || type == "invalid_request_error")
    return provider_invalid_request_error(std::move(message));
  if (type == "rate_limit_error") return provider_rate_limited_error(std::move(message));
  // This is the one type whose message gets a prefix; the others pass Anthropic's wording through
  // as it came.
  if (type == "overloaded_error") return provider_server_error(fmt::format("Service temporarily overloaded: {}", message));
  return provider_server_error(std::move(message));
}

ProviderError anthropic_error_from_object(const Json& value) {
  // The value is the inner error object, so it is wrapped under "error" again to fit the record of
  // a whole error reply. If that read fails, the value is dumped into the message so that its
  // content still reaches the user.
  auto read = json::read<AnthropicErrorResponse>(Json{{"error", value}});
  if (read) return anthropic_error_from_type(read->error.type, std::move(read->error.message));
  return provider_server_error("Anthropic API error: " + json::dump(value));
}

std::pair<std::string, ProviderError> anthropic_error_from_body(std::uint16_t status,
                                                                const std::optional<std::string>& type,
                                                                const std::string& message, std::string_view model) {
  // Stays unset when the type is absent or not in the list below, and the status then picks the
  // text. For example, "not_found_error" with a 404 is not listed, so the user reads "Model '...'
  // not found".
  std::optional<std::string> text;
  if (type) {
    const auto& t = *type;
    if (t == "billing_error" || t == "permission_error") text = fmt::format("Account issue: {}", message);
    else if (t == "rate_limit_error") text = fmt::format("Rate limited: {}", message);
    else if (t == "overloaded_error") text = "Anthropic servers are overloaded. Please try again in a moment";
    else if (t == "invalid_api_key")
      text = "Invalid API key. Please check your Anthropic API key in Settings → Connections";
    else if (t == "authentication_error") text = fmt::format("Authentication failed: {}", message);
    else if (t == "invalid_request_error")
      text = (contains(message, "credit") || contains(message, "balance")) ? fmt::format("Billing issue: {}", message)
                                                                           : fmt::format("Invalid request: {}", message);
  }
  if (!text) {
    switch (status) {
      case 400: text = fmt::format("Bad request: {}", message); break;
      case 401: text = fmt::format("Authentication failed: {}", message); break;
      case 402: text = fmt::format("Payment required: {}", message); break;
      case 403: text = fmt::format("Access denied: {}", message); break;
      case 404: text = fmt::format("Model '{}' not found", model); break;
      case 429: text = fmt::format("Rate limited: {}", message); break;
      // A 503 gives "Anthropic server error: ..." while a status outside the 5xx range, such as
      // 418, shows the message alone.
      default:
        text = (status >= 500 && status <= 599) ? fmt::format("Anthropic server error: {}", message) : message;
    }
  }
  // The kind ignores the text chosen above. A 400 with "invalid_request_error" and "prompt is too
  // long" gives the text "Invalid request: prompt is too long" and the kind InvalidRequest.
  ProviderErrorKind kind = kind_of_status(status);
  if (status == 400)
    kind = names_account_problem(type, message) ? ProviderErrorKind::Authentication : ProviderErrorKind::InvalidRequest;
  // The text is set on every path by now, because the status switch has a default. The pair and
  // the error carry the same words.
  return {*text, error_of_kind(kind, *text)};
}

std::pair<std::string, ProviderError> anthropic_error_from_status(std::uint16_t status, std::string_view model) {
  std::string text;
  // Without a body nothing says the account is at fault, so a 400 is an
  // invalid request; the text still names the usual cause.
  ProviderErrorKind kind = status == 400 ? ProviderErrorKind::InvalidRequest : kind_of_status(status);
  switch (status) {
    case 400:
      text = fmt::format(
          "Request failed (400). This is usually a billing issue - please check your Anthropic credit balance at {}",
          anthropic_console_host);
      break;
    case 401: text = "Invalid or expired Anthropic API key. Please check your API key in Settings → Connections"; break;
    case 402:
      text = fmt::format("Insufficient credits. Please add credits to your Anthropic account at {}",
                         anthropic_console_host);
      break;
    case 403: text = "Access forbidden. Your API key may lack permissions or your account may have billing issues"; break;
    case 404: text = fmt::format("Model '{}' not found. Check if this is a valid Anthropic model ID", model); break;
    case 429: text = "Rate limited by Anthropic. Please wait a moment before retrying"; break;
    // Statuses without their own case still get a text: 502 reads as a service error, and 418 as
    // "Anthropic request failed with HTTP 418".
    default:
      text = (status >= 500 && status <= 599) ? "Anthropic service error. Please try again in a moment"
                                              : fmt::format("Anthropic request failed with HTTP {}", status);
  }
  return {text, error_of_kind(kind, text)};
}

std::pair<std::optional<std::string>, std::string> parse_anthropic_error_body(int status, std::string_view text) {
  auto parsed = providers::parse_peer_json(text);
  // A body that does not parse, such as a proxy's HTML page, becomes the message as it stands,
  // without a type. An empty body gives, for 502, "HTTP 502 error (no body)".
  if (!parsed) {
    if (!text.empty()) return {std::nullopt, std::string(text)};
    return {std::nullopt, fmt::format("HTTP {} error (no body)", status)};
  }
  // Starts at the root and moves to the "error" member if there is one, so wrapped and bare error
  // objects are both read. The pointer refers into parsed, which must outlive it.
  const Json* error = &*parsed;
  if (parsed->is_object())
    if (auto it = parsed->find("error"); it != parsed->end()) error = &*it;
  std::optional<std::string> type;
  // Type and message are read independently, and this fallback remains when the message is missing
  // or not a string. A 400 with only a type gives that type and "HTTP 400 error".
  std::string message = fmt::format("HTTP {} error", status);
  if (error->is_object()) {
    if (auto t = error->find("type"); t != error->end() && t->is_string()) type = t->get<std::string>();
    if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
  }
  return {type, message};
}

}  // namespace zarvo::providers::anthropic
