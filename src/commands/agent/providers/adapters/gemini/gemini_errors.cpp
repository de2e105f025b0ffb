/*
 * Turns a Gemini error body into a ProviderError, and logs such errors. parse_error_body finds the
 * JSON, parse_gemini_api_error lifts its "error" object into plain fields, and
 * classify_gemini_error picks the kind of error from these and the status. The first two return
 * nullopt when they find nothing usable, which leaves the caller to fall back on the status alone.
 */
#include "commands/agent/providers/adapters/gemini/gemini_errors.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/gemini/gemini_output.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "util/text.h"

namespace zarvo::providers::gemini {

using dev_logger::DevLogLevel;

// Gives the number and its phrase, such as "404 Not Found", or the bare number when no phrase is
// known.
std::string status_text(int status) {
  auto reason = net::standard_reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Tries the whole body as JSON, then as an event stream. In "event: error\r\ndata: {...}\r\n" the
// first line is passed over and the object after "data:" is parsed.
std::optional<Json> parse_error_body(std::string_view body) {
  if (auto parsed = providers::parse_peer_json(body)) return std::move(*parsed);
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Lines are split at \n, so a CRLF stream leaves a \r behind.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 5 && line.starts_with("data:")) {
      auto parsed = providers::parse_peer_json(util::trim_unicode(line.substr(5)));
      if (parsed) return std::move(*parsed);
      // The first data line decides; later ones are not tried when it fails to parse.
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<GeminiApiError> parse_gemini_api_error(const Json& value) {
  const Json* error = json::find_present(value, "error");
  if (!error) return std::nullopt;
  GeminiApiError out;
  const std::string* message = find_string(*error, "message");
  out.message = message ? *message : std::string(unknown_gemini_error);
  if (const Json* code = find_member(*error, "code")) {
    // Codes are kept as text, so 429 and "429" end up equal. is_number_integer() is also true for
    // unsigned values, hence the second test. Fractions and unsigned values above INT64_MAX leave
    // the code unset.
    if (code->is_number_integer() && !code->is_number_unsigned()) out.code = std::to_string(code->get<std::int64_t>());
    else if (code->is_number_unsigned() && code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      out.code = std::to_string(code->get<std::uint64_t>());
    else if (code->is_string()) out.code = code->get<std::string>();
  }
  if (const std::string* status = find_string(*error, "status")) out.status = *status;
  if (const Json* details = find_member(*error, "details")) out.details = *details;
  return out;
}

// A nonzero status decides the kind of error, and the code is then only recorded in the details.
// With status 0 the code decides: "rate_limit_exceeded" gives a rate-limit error, and an unknown
// or missing code a server error.
ProviderError classify_gemini_error(std::uint16_t status, const GeminiApiError& error) {
  ProviderError result;
  if (status != 0) {
    result = provider_error_from_status(status, error.message, std::nullopt, false);
  } else {
    const std::string code = error.code.value_or("");
    if (code == "invalid_request") result = provider_invalid_request_error(error.message);
    else if (code == "unauthenticated" || code == "authentication_error")
      result = provider_authentication_error(error.message);
    else if (code == "rate_limit_exceeded") result = provider_rate_limited_error(error.message);
    else result = provider_server_error(error.message);
  }
  if (!result.details) result.details = Json::object();
  // Details that already exist as an object are extended, with these keys overwritten. Details of
  // another kind are left as they are.
  if (result.details->is_object()) {
    auto& d = *result.details;
    d["provider"] = "gemini";
    if (error.code) d["code"] = *error.code;
    if (error.status) d["error_status"] = *error.status;
    if (error.details) d["details"] = *error.details;
  }
  return result;
}

void log_gemini_fallback_error(std::string_view request_id, int status, const Json& request_body,
                               std::string_view response_body) {
  // From the request only roles and tool names are logged, not message contents. Entries without a
  // string value are skipped, so the lists can be shorter than the arrays.
  std::vector<std::string> tool_names, roles;
  if (const Json* tools = find_member(request_body, "tools"); tools && tools->is_array())
    for (const auto& t : *tools)
      if (const std::string* n = find_string(t, "name")) tool_names.push_back(*n);
  if (const Json* input = find_member(request_body, "input"); input && input->is_array())
    for (const auto& t : *input)
      if (const std::string* r = find_string(t, "role")) roles.push_back(*r);
  log_provider(DevLogLevel::Error,
               fmt::format("[Gemini] Fallback error response req={} status={} input_roles={} tool_names={} body={}",
                           request_id, status_text(status), debug_text_list(roles), debug_text_list(tool_names),
                           truncate_preview(response_body, 6000)));
  auto parsed = parse_error_body(response_body);
  auto error = parsed ? parse_gemini_api_error(*parsed) : std::nullopt;
  if (error)
    log_provider(DevLogLevel::Error,
                 fmt::format("[Gemini] Parsed fallback error req={} status={} error_status={} message={} details={}",
                             request_id, status_text(status), error->status.value_or("<missing>"), error->message,
                             truncate_preview(json_text_or_null(error->details), 4000)));
}

}  // namespace zarvo::providers::gemini
