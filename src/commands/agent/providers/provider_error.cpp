/*
 * Turns each kind of provider failure into a ProviderError with a fixed or provider-supplied
 * sentence, a kind and usually a details object. Statuses go through error_of_status, refused
 * streams end in that same path, transport failures are sorted by their flags and cause text, and
 * OpenAI-style bodies are read for message, type and code. The body reader returns nothing when it
 * finds no usable text, which leaves the wording to the caller. The response headers' wait is
 * added separately by note_refused_answer. No state is kept between calls; some paths also write
 * diagnostics to standard error.
 */
#include "commands/agent/providers/provider_error.h"
#include "commands/agent/providers/json_access.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "commands/agent/providers/provider_records.h"
#include "net/url.h"
#include "util/text.h"

namespace zarvo::providers {

namespace {

// Console diagnostics go to standard error: standard output carries the
// headless bridge's protocol.
void console(std::string_view line) { fmt::print(stderr, "{}\n", line); }

// The "reason" is the kind's own name, so details and kind agree. Errors that need another reason
// build their details themselves, as fair_use_error does.
ProviderError make_error(std::string message, ProviderErrorKind kind) {
  json::Json details = json::Json::object();
  details["reason"] = std::string(provider_error_kind_json(kind));
  ProviderError error;
  error.message = std::move(message);
  error.details = std::move(details);
  error.kind = kind;
  return error;
}

// A non-negative decimal number of `unit` milliseconds ("3", "1.5"), at most
// a day; none for anything else.
std::optional<std::int64_t> wait_millis(std::string_view text, double unit) {
  auto value = util::trim_unicode(text);
  // The length cap bounds the digits, so the double below stays finite.
  if (value.empty() || value.size() > 32) return std::nullopt;
  double number = 0;
  // Zero while the whole part is read; after the point it is the place value of the next digit.
  // "1.5" gives 1, then 5 * 0.1, so 1.5, which is 1500 ms with a unit of 1000.
  double scale = 0;
  bool digit = false;
  for (char c : value) {
    if (c >= '0' && c <= '9') {
      digit = true;
      if (scale == 0) number = number * 10 + (c - '0');
      else {
        number += (c - '0') * scale;
        scale /= 10;
      }
    } else if (c == '.' && scale == 0) {
      // A second point finds scale already set and falls to the rejecting branch, as do signs,
      // letters and therefore HTTP dates.
      scale = 0.1;
    } else {
      return std::nullopt;
    }
  }
  // Rejects a lone "."; ".5" and "3." are accepted.
  if (!digit) return std::nullopt;
  constexpr double DAY_MS = 24.0 * 60 * 60 * 1000;
  // The bound is applied before the cast, so a huge number cannot leave the range of int64.
  // Fractions of a millisecond are cut off.
  return static_cast<std::int64_t>(std::min(number * unit, DAY_MS));
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
  // 0x7F.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The kind is RateLimited, but the reason is specific, so this case can be told from an ordinary
// 429 through the details.
ProviderError fair_use_error(std::string_view connection_id) {
  ProviderError error{"Fair usage limit reached for Unlimited plan", json::Json::object(),
                      ProviderErrorKind::RateLimited};
  (*error.details)["reason"] = "unlimited_plan_fair_use";
  (*error.details)["connection_id"] = std::string(connection_id);
  return error;
}

}  // namespace

// The enumerator's number is the index into the list, with no range check. Names must stay in the
// order of the enum, Offline at 0 to Unknown at 8; a new enumerator needs its name at the same
// position.
std::string_view provider_error_kind_json(ProviderErrorKind kind) {
  static constexpr std::array<std::string_view, 9> names{"offline",         "timeout",   "cancelled",
                                                         "authentication",  "rate_limited", "invalid_request",
                                                         "transport",       "server",    "unknown"};
  return names[static_cast<std::size_t>(kind)];
}

// Indexed by enumerator like the kind names, so both orders must change together.
std::string_view provider_error_transport_json(ErrorTransport transport) {
  static constexpr std::array<std::string_view, 4> names{"http", "stream", "request", "protocol"};
  return names[static_cast<std::size_t>(transport)];
}

// Same indexing rule. Every capital starts a new word here, so OpenAI is written "open_a_i" and
// XAI "x_a_i".
std::string_view provider_error_provider_json(ErrorProvider provider) {
  static constexpr std::array<std::string_view, 7> names{"open_a_i", "anthropic", "gemini", "groq",
                                                         "custom",   "x_a_i",     "other"};
  return names[static_cast<std::size_t>(provider)];
}

// This and the next five functions differ only in the kind they fix; the details follow from it,
// for example {"reason": "rate_limited"}.
ProviderError provider_rate_limited_error(std::string message) {
  return make_error(std::move(message), ProviderErrorKind::RateLimited);
}
ProviderError provider_invalid_request_error(std::string message) {
  return make_error(std::move(message), ProviderErrorKind::InvalidRequest);
}
ProviderError provider_authentication_error(std::string message) {
  return make_error(std::move(message), ProviderErrorKind::Authentication);
}
ProviderError provider_server_error(std::string message) {
  return make_error(std::move(message), ProviderErrorKind::Server);
}
ProviderError provider_timeout_error(std::string_view message) {
  return make_error(std::string(message), ProviderErrorKind::Timeout);
}
ProviderError provider_transport_error(std::string_view message) {
  return make_error(std::string(message), ProviderErrorKind::Transport);
}

void attach_error_details(ProviderError& error, const std::optional<std::string>& type,
                          const std::optional<std::string>& code, const std::optional<std::string>& param,
                          std::string_view reason) {
  // Starts from an empty object, so earlier members such as "connection_id" are lost. Absent
  // values leave their key out instead of writing null.
  json::Json details = json::Json::object();
  details["reason"] = std::string(reason);
  if (type) details["type"] = *type;
  if (code) details["code"] = *code;
  if (param) details["param"] = *param;
  error.details = std::move(details);
}

std::optional<std::int64_t> retry_after_ms_from_headers(const net::HttpHeaders& headers) {
  if (auto ms = net::find_header(headers, "retry-after-ms")) {
    // A millisecond header that does not parse falls through to the seconds header: "abc" there
    // with "retry-after: 2" gives 2000.
    if (auto wait = wait_millis(*ms, 1)) return wait;
  }
  if (auto seconds = net::find_header(headers, "retry-after")) return wait_millis(*seconds, 1000);
  return std::nullopt;
}

// Overwrites both fields, so headers without a usable wait clear one set earlier.
void note_refused_answer(ProviderError& error, int status, const net::HttpHeaders& headers) {
  error.status = status;
  error.retry_after_ms = retry_after_ms_from_headers(headers);
}

namespace {

// The exact codes 401, 429 and 403 are tested before the 400 to 499 range, which would otherwise
// report them as invalid requests. Setting error.status is left to the caller.
ProviderError error_of_status(int status, std::optional<std::string_view> body,
                              std::optional<std::string_view> connection_id, bool is_openrouter) {
  if (status == 401) return provider_authentication_error("Invalid API key. Check your credentials and try again.");
  if (status == 429) {
    return provider_rate_limited_error(
        "The provider is rate limiting requests. Please wait a moment and try again.");
  }
  if (status == 403) {
    bool unlimited = connection_id && *connection_id == unlimited_plan_connection_id;
    // Without the OpenRouter flag, the body has to prove the fair-use case: both phrases must
    // appear, in any letter case.
    if (body && unlimited) {
      auto text = lower(*body);
      if (contains(text, "limit exceeded") && contains(text, "openrouter")) return fair_use_error(*connection_id);
    }
    // With the flag set, the plan's connection id is enough, whatever the body says. In both
    // branches `unlimited` implies that connection_id holds a value.
    if (is_openrouter && unlimited) {
      console("[Custom][OpenRouter] Detected 403 for Unlimited plan connection - treating as fair use limit");
      return fair_use_error(*connection_id);
    }
    if (is_openrouter) {
      return provider_authentication_error(
          "OpenRouter denied the request. Check your API key, credits, and model access.");
    }
    return provider_authentication_error("Access denied. Check your API key permissions and billing status.");
  }
  if (status >= 400 && status <= 499) {
    return provider_invalid_request_error(
        "The provider rejected the request. Please review the prompt or settings and try again.");
  }
  if (status >= 500 && status <= 599) {
    return provider_server_error("The AI service is currently unavailable. Please try again later.");
  }
  // Reached by statuses outside 400 to 599, such as an unexpected redirect. It carries no details.
  return ProviderError{"An unexpected error occurred. Please try again.", std::nullopt, ProviderErrorKind::Unknown};
}

}  // namespace

// Sets the status in one place for every branch. No headers are passed in, so the requested wait
// stays empty until note_refused_answer runs.
ProviderError provider_error_from_status(int status, std::optional<std::string_view> body,
                                         std::optional<std::string_view> connection_id, bool is_openrouter) {
  auto error = error_of_status(status, body, connection_id, is_openrouter);
  error.status = status;
  return error;
}

namespace {

// Our own bound on the answer, not the connection, ended it: asking again as
// it stands would meet it again.
ProviderError answer_too_large(const net::HttpError& error) {
  return ProviderError{fmt::format("{}{}.", answer_too_large_prefix, error.message), std::nullopt,
                       ProviderErrorKind::Unknown};
}

}  // namespace

// Every kind except InvalidStatusCode returns from the switch; only a refused request goes on to
// the diagnostics and the status classification.
ProviderError provider_error_from_stream_error(const net::SseError& error) {
  using K = net::SseErrorKind;
  // Sets stream_format, which separates an answer that could not be read as a stream from a broken
  // connection. Plain transport failures, a bad last event id and an early end leave it false.
  auto unreadable = [](std::string_view message) {
    auto e = provider_transport_error(message);
    e.stream_format = true;
    return e;
  };
  switch (error.kind) {
    case K::InvalidUtf8: return unreadable("The provider returned an invalid response. Please try again.");
    case K::Parser: return unreadable("The provider returned data in an unexpected format. Please try again.");
    case K::Transport:
      // Checked ahead of the general sentence, since hitting the size bound arrives as a transport
      // failure too.
      if (error.transport && error.transport->past_size_bound) return answer_too_large(*error.transport);
      return provider_transport_error("The streaming connection failed. Please try again.");
    case K::InvalidContentType: return unreadable("The connection returned an unsupported format. Please try again.");
    case K::InvalidLastEventId:
      return provider_transport_error("The streaming connection could not be maintained. Please try again.");
    case K::StreamEnded: return provider_transport_error(stream_ended_message);
    case K::InvalidStatusCode: break;
  }
  // A reason sent by the server wins over the standard phrase for the status; if both are empty,
  // "Unknown" is printed.
  auto reason = error.reason.empty() ? net::standard_reason_phrase(error.status) : std::string_view(error.reason);
  console(fmt::format("🔴 [ERROR_RESPONSE] HTTP {} {} from URL: {}", error.status,
                      reason.empty() ? std::string_view("Unknown") : reason, error.url));
  std::string headers = "{";
  for (std::size_t i = 0; i < error.headers.size(); ++i) {
    if (i) headers += ", ";
    headers += fmt::format("\"{}\": \"{}\"", error.headers[i].name, error.headers[i].value);
  }
  headers += "}";
  console("🔴 [ERROR_HEADERS] Response headers: " + headers);
  bool openrouter = contains(error.url, openrouter_host);
  if (openrouter) {
    console("🔴 [OPENROUTER_ERROR] Detected OpenRouter API error");
    console("🔴 [OPENROUTER_INFO] This is likely an authentication, billing, or permissions issue");
    console("🔴 [OPENROUTER_INFO] Check your OpenRouter dashboard at https://openrouter.ai/settings/keys");
    if (error.status == 403) {
      console("🔴 [OPENROUTER_403] Common causes:");
      console("🔴   - Invalid or expired API key");
      console("🔴   - Insufficient credits/balance");
      console("🔴   - Model access restricted for your tier");
      console("🔴   - Fair usage limit exceeded (for Unlimited plan)");
    }
  }
  if (auto length = net::find_header(error.headers, "content-length")) {
    console(fmt::format("🔴 [ERROR_INFO] Content-Length: {}", *length));
  }
  // Neither body nor connection id is available here, so the fair-use branches cannot be taken and
  // an OpenRouter 403 becomes an authentication error.
  auto refused = provider_error_from_status(error.status, std::nullopt, std::nullopt, openrouter);
  // Adds the wait from the response headers, which the classifier above never sees.
  note_refused_answer(refused, error.status, error.headers);
  return refused;
}

bool is_local_host(std::string_view host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  if (host.starts_with("10.")) return true;
  if (host.size() >= 8 && host.starts_with("192.168.")) return true;
  if (host.size() >= 7 && host.starts_with("172.")) {
    auto rest = host.substr(4);
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    auto number = rest.substr(0, dot);
    // Comparing as text matches numeric order only because the length is fixed at two; this also
    // excludes "5" and "100".
    return number.size() == 2 && number >= "16" && number <= "31";
  }
  return false;
}

// The tests run from the most specific outcome to the most general, so the size bound and the
// timeout flag are settled before the cause text is looked at.
ProviderError provider_error_from_transport_error(const net::HttpError& error, std::optional<std::string_view> url) {
  if (error.past_size_bound) return answer_too_large(error);
  if (error.is_timeout()) return provider_timeout_error("The request timed out. Please try again.");
  if (error.is_connect() || error.is_request()) {
    const std::string& cause = error.cause;
    console("  Source message: " + cause);
    // The caller's URL takes precedence over the one in the error. With neither, the host counts
    // as not local.
    std::optional<std::string> host;
    if (url) host = net::url_host(*url);
    else if (error.url) host = net::url_host(*error.url);
    bool local = host && is_local_host(*host);
    console(fmt::format("  Is local URL: {}", local ? "true" : "false"));
    // Local hosts return before the offline hints are tried, so a stopped local server is never
    // reported as a missing internet connection.
    if (local) {
      if (contains(cause, "connection refused")) {
        return provider_transport_error("Unable to connect to the local server. Make sure it's running and accessible.");
      }
      return provider_transport_error("Unable to reach the language model. Please try again.");
    }
    // Phrases are matched in lower case exactly as written. They come before the refused and
    // timed-out tests, so a cause naming both a "dns error" and "timed out" is reported as
    // Offline.
    for (auto hint : {"offline", "network is unreachable", "dns error", "failed to lookup address", "name resolution",
                      "no internet"}) {
      if (contains(cause, hint)) {
        return make_error("You appear to be offline. Please check your internet connection.",
                          ProviderErrorKind::Offline);
      }
    }
    // A "timed out" found only in the cause text yields the Transport kind; the Timeout kind comes
    // from is_timeout() above.
    if (contains(cause, "connection refused") || contains(cause, "socket is not connected") ||
        contains(cause, "timed out")) {
      return provider_transport_error("Unable to reach the server. Please check your connection and try again.");
    }
    return provider_transport_error("Unable to reach the language model. Please try again.");
  }
  return provider_transport_error("Something went wrong while connecting to the provider. Please try again.");
}

// Reads an error object in the OpenAI shape and returns none when the body is not JSON, has no
// object to read or offers no usable text. The status only steers the classification; it is not
// stored on the result, nor is any wait.
std::optional<ProviderError> provider_error_from_openai_body(int status, std::string_view body) {
  auto parsed = providers::parse_peer_json(body);
  if (!parsed) return std::nullopt;
  // Members are read from a nested "error" if there is one, otherwise from the top level. An
  // "error" that is a plain string fails the object test below and gives none.
  const json::Json* object = &*parsed;
  if (parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end()) object = &*it;
  }
  if (!object->is_object()) return std::nullopt;
  auto text_member = [&](std::string_view key) -> std::optional<std::string> {
    auto it = object->find(key);
    // Values that are not strings count as absent, so a numeric "code" is ignored.
    if (it == object->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto message = text_member("message");
  auto type = text_member("type");
  auto code = text_member("code");
  if (!message || util::trim_unicode(*message).empty()) {
    // A success status whose body is an error object says no more than its
    // type or code; a refusal without a message is worded from its status.
    const auto& named = code ? code : type;
    // The code is preferred over the type. Status 200 with {"error": {"code": "server_error"}}
    // becomes "Provider returned an error: server_error"; the same body under status 500 gives
    // none.
    if (status < 200 || status > 299 || !named || util::trim_unicode(*named).empty()) return std::nullopt;
    message = fmt::format("Provider returned an error: {}", *named);
  }
  auto param = text_member("param");
  // Exact, case-sensitive match against a list; an absent value matches nothing.
  auto is = [](const std::optional<std::string>& v, std::initializer_list<std::string_view> names) {
    if (!v) return false;
    for (auto n : names)
      if (*v == n) return true;
    return false;
  };
  ProviderErrorKind kind;
  // The order of this chain decides conflicts. Credential and billing codes come first, so
  // "insufficient_quota" under status 429 is Authentication, not RateLimited.
  if (is(code, {"invalid_api_key", "invalid_api_token", "insufficient_quota", "insufficient_permissions",
                "billing_hard_limit_reached"})) {
    kind = ProviderErrorKind::Authentication;
  } else if (is(type, {"permission_denied_error", "authentication_error"})) {
    kind = ProviderErrorKind::Authentication;
  } else if (status == 401 || status == 403) {
    // Also outranks the rate-limit test: 403 with "rate_limit_exceeded" stays Authentication.
    kind = ProviderErrorKind::Authentication;
  } else if (is(code, {"rate_limit_exceeded"}) || status == 429 || is(type, {"rate_limit_error"})) {
    // Code or type can mark a rate limit without a 429, as with "rate_limit_exceeded" under status
    // 400.
    kind = ProviderErrorKind::RateLimited;
  } else if ((status >= 500 && status <= 599) || is(code, {"server_error"})) {
    // Placed before the 4xx range so that the code "server_error" wins even under status 400.
    kind = ProviderErrorKind::Server;
  } else if (status >= 400 && status <= 499) {
    kind = ProviderErrorKind::InvalidRequest;
  } else if (is(type, {"conflict_error", "not_found_error", "invalid_request_error"})) {
    // Matters only for statuses outside 400 to 599, such as an error object delivered with status
    // 200.
    kind = ProviderErrorKind::InvalidRequest;
  } else {
    kind = ProviderErrorKind::Unknown;
  }
  ProviderError error{std::move(*message), std::nullopt, kind};
  // An unclassified error gets the reason "openai_error" in place of "unknown", which tells where
  // it came from; classified ones use the name of their kind.
  attach_error_details(error, type, code, param,
                       kind == ProviderErrorKind::Unknown ? std::string_view("openai_error")
                                                          : provider_error_kind_json(kind));
  return error;
}

}  // namespace zarvo::providers
