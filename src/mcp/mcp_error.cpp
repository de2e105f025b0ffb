/*
 * Turns MCP failures into one McpError record and writes that record out as JSON. Free text goes
 * through classify_mcp_error: it is lowered, searched for an HTTP status, matched against ordered
 * rules, then refined with protocol versions and signs of a rejected token. JSON-RPC errors skip
 * the text rules and are mapped by their code. The summary, the suggestion and two flags derive
 * from the kind and a few detail fields, so code that changes one of those must call
 * fill_mcp_error_texts again. mcp_error_to_json builds the object, and mcp_error_text prints such
 * an object in a fixed key order.
 */
#include "mcp/mcp_error.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "json/writer.h"

namespace zarvo::mcp {

using json::Json;
using K = McpErrorKind;
using L = McpErrorLayer;

namespace {

// Indexed by the numeric value of McpErrorLayer, so a new layer needs its name at the same
// position here.
constexpr std::string_view kLayerNames[] = {"configuration", "transport", "auth",    "protocol",
                                            "service",       "tool",      "runtime", "unknown"};
constexpr std::string_view kKindNames[] = {
    "auth_required",     "invalid_credentials", "insufficient_scope", "o_auth_discovery_failed",
    "protocol_version_mismatch", "method_not_found", "invalid_params", "invalid_request",
    "resource_not_found", "url_elicitation_required", "tool_error", "session_expired",
    "transport_closed",  "unexpected_response", "bad_content_type", "decode_error",
    "timeout",           "cancelled",           "network",          "rate_limited",
    "server_error",      "configuration",       "runtime_missing",  "not_found",
    "forbidden",         "unknown"};
// Catches a missing or surplus name as long as Unknown stays the last enumerator. Only the count
// is compared: two swapped names would still compile.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(K::Unknown) + 1);

// The search is case-sensitive and the needles are in lower case, so callers pass text that went
// through lower_of. A hit inside a longer word counts: "rate limit" matches "rate limited".
bool has(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// Bytes change one for one, so an offset found in the lowered copy is also valid in the original.
// extract_protocol_versions and scope_from_www_authenticate rely on this to cut their results out
// in the original case.
std::string lower_of(std::string_view text) {
  std::string lower(text);
  // A plain char may be negative for non-ASCII bytes, and std::tolower is undefined for such
  // values; hence the cast.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The result is a view into `s` and must not outlive the text behind it. Text of nothing but
// spaces gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// No kind sets both flags: the three credential kinds ask for a new sign-in through reauth_kind
// and are not retryable. Cancelled and Forbidden set neither.
bool retryable_kind(K kind) {
  return kind == K::SessionExpired || kind == K::TransportClosed || kind == K::Timeout || kind == K::Network ||
         kind == K::RateLimited || kind == K::ServerError;
}
bool reauth_kind(K kind) { return kind == K::AuthRequired || kind == K::InvalidCredentials || kind == K::InsufficientScope; }

// The ordered rules: the first that matches gives kind and layer.
std::pair<K, L> classify_kind(const std::string& t, std::optional<std::uint16_t> status) {
  // False when no status is known, so the rules then rest on the text alone.
  auto is = [&](int code) { return status && *status == code; };
  if (has(t, {"protocol version"})) return {K::ProtocolVersionMismatch, L::Protocol};
  // A 400 alone says too little and falls through to the text rules below. Together with
  // "initialize" it counts as a refused handshake.
  if (has(t, {"initialize"}) && is(400)) return {K::ProtocolVersionMismatch, L::Protocol};
  // Stands before the 401 rule, so a 401 whose text says invalid_token gives InvalidCredentials
  // and not AuthRequired.
  if (has(t, {"invalid_token", "invalid token", "invalid_grant", "invalid grant"})) return {K::InvalidCredentials, L::Auth};
  if (has(t, {"unauthorized", "www-authenticate", "authentication required", "not authenticated", "authrequired",
              "re-authenticate", "token expired", "missing token", "token required"}) ||
      is(401))
    return {K::AuthRequired, L::Auth};
  // Stands before the 403 rule, so a 403 that mentions insufficient scope keeps the more exact
  // kind.
  if (has(t, {"insufficient scope"})) return {K::InsufficientScope, L::Auth};
  if (has(t, {"forbidden"}) || is(403)) return {K::Forbidden, L::Auth};
  if (has(t, {"rate limit"}) || is(429)) return {K::RateLimited, L::Transport};
  if ((has(t, {"oauth"}) && has(t, {"no authorization support"})) ||
      has(t, {"no authorization support detected", "noauthorizationsupport"}))
    return {K::OAuthDiscoveryFailed, L::Auth};
  // With a 404 the text rules below are not reached. "Session not found" with 404 is
  // SessionExpired, which is retryable; the same text without a status reaches the "not found"
  // rule and becomes NotFound.
  if (is(404)) return {has(t, {"session"}) ? K::SessionExpired : K::NotFound, L::Transport};
  // Has to precede the plain "not found" rule, which would also match "method not found".
  if (has(t, {"method not found", "-32601"})) return {K::MethodNotFound, L::Protocol};
  if (has(t, {"not found"})) return {K::NotFound, L::Transport};
  if (has(t, {"invalid params", "-32602"})) return {K::InvalidParams, L::Protocol};
  if (has(t, {"invalid request", "-32600"})) return {K::InvalidRequest, L::Protocol};
  if (has(t, {"cancelled", "canceled"})) return {K::Cancelled, L::Transport};
  // Stands before the network rule, so "network timeout" is a Timeout.
  if (has(t, {"timeout", "timed out"})) return {K::Timeout, L::Transport};
  if (has(t, {"connection refused", "econnrefused", "unreachable", "dns", "enotfound", "network", "tls", "certificate"}))
    return {K::Network, L::Transport};
  if (has(t, {"content type", "content-type"})) return {K::BadContentType, L::Protocol};
  // Broad words such as "json" and "parse" come late so that the more exact rules go first. They
  // still precede the 5xx rule: a 500 with the text "failed to parse" is a DecodeError.
  if (has(t, {"deserialize", "decode", "json", "parse"})) return {K::DecodeError, L::Protocol};
  if (has(t, {"internal server error", "server error"}) || (status && *status >= 500 && *status <= 599))
    return {K::ServerError, L::Transport};
  if (has(t, {"runtime", "command executable"})) return {K::RuntimeMissing, L::Runtime};
  // Unknown has two effects later: the summary repeats the message, and
  // mcp_error_from_tool_failure turns the kind into ToolError.
  return {K::Unknown, L::Transport};
}

}  // namespace

// The value is used directly as an index, so it must be a declared enumerator; the same holds for
// mcp_error_kind_name.
std::string_view mcp_error_layer_name(McpErrorLayer layer) { return kLayerNames[static_cast<int>(layer)]; }
std::string_view mcp_error_kind_name(McpErrorKind kind) { return kKindNames[static_cast<int>(kind)]; }

// Only an absent value gives "Bearer"; an empty string is returned as it is.
std::string token_type_or_bearer(std::optional<std::string> token_type) {
  return token_type ? std::move(*token_type) : std::string("Bearer");
}

// The texts are filled while required_scope and the protocol versions are still unset. A caller
// that sets them afterwards has to fill the texts again, as classify_mcp_error does for the
// versions.
McpError new_mcp_error(McpErrorLayer layer, McpErrorKind kind, std::string message, std::string raw,
                       McpErrorContext context) {
  McpError e;
  e.layer = layer;
  e.kind = kind;
  e.message = std::move(message);
  e.raw = std::move(raw);
  e.context = std::move(context);
  fill_mcp_error_texts(e);
  return e;
}

// Can be called again after each change: it rewrites the summary, the suggestion and both flags
// from the current kind and details. Kind, layer, raw and delete_credentials_allowed are left
// alone.
void fill_mcp_error_texts(McpError& e) {
  // The name used in the sentences: the tool first, then the operation, then a neutral phrase.
  // With the tool "search", a timeout reads "The MCP request timed out while running search."
  const std::string subject = e.context.tool_name ? *e.context.tool_name
                              : e.context.operation ? *e.context.operation
                                                    : std::string("MCP request");
  // Assigned after the switch even when no case has set it, so a suggestion from an earlier kind
  // does not survive a refill.
  std::optional<std::string> suggestion;
  const std::string reauth = "Run the OAuth flow again, or update the server credentials.";
  const std::string endpoint = "Confirm the URL points to an MCP endpoint, not a generic web page or API route.";
  switch (e.kind) {
    case K::AuthRequired:
      e.summary = "Authorization is required for this MCP server.";
      suggestion = reauth;
      break;
    case K::InvalidCredentials:
      e.summary = "Stored MCP credentials were rejected by the server.";
      suggestion = reauth;
      break;
    case K::InsufficientScope:
      // apply_www_authenticate takes this scope from the challenge header. Without it there is
      // nothing to name, and no suggestion is given.
      if (e.required_scope) {
        e.summary = "MCP credentials need additional scope: " + *e.required_scope + ".";
        suggestion = "Re-authorize the server and grant the requested scope: " + *e.required_scope + ".";
      } else {
        e.summary = "MCP credentials do not have enough scope.";
      }
      break;
    case K::OAuthDiscoveryFailed:
      e.summary = "The server does not advertise a usable OAuth flow.";
      suggestion = "The server must publish OAuth protected-resource or authorization-server metadata.";
      break;
    case K::ProtocolVersionMismatch: {
      // The branches cover each combination of known and unknown versions.
      // extract_protocol_versions yields both, only the sent one, or neither.
      const auto& sent = e.sent_protocol_version;
      const auto& expected = e.expected_protocol_version;
      if (!sent && !expected)
        e.summary = "The server rejected the MCP protocol handshake due to a version mismatch.";
      else if (!sent)
        e.summary = "Protocol version mismatch: The server expects version " + *expected + ".";
      else if (!expected)
        e.summary = "Protocol version mismatch: Zarvo sent version " + *sent + " but the server does not support it.";
      else
        e.summary = "Protocol version mismatch: Zarvo sent version " + *sent + " but the server expects " + *expected + "." +
                    (expected->empty() ? "" : " Please check if the server supports the current MCP protocol version.");
      suggestion = expected ? "Update the MCP server to a compatible version, or set ZARVO_MCP_PROTOCOL_VERSION to the expected version."
                            : "Check which MCP protocol version the server supports, or override ZARVO_MCP_PROTOCOL_VERSION.";
      break;
    }
    case K::MethodNotFound: e.summary = "The MCP server does not support " + subject + "."; break;
    case K::InvalidParams:
    case K::InvalidRequest: e.summary = "The MCP server rejected the request for " + subject + "."; break;
    case K::ResourceNotFound:
    case K::NotFound: e.summary = "The MCP endpoint or resource was not found."; break;
    case K::UrlElicitationRequired: e.summary = "The server requires URL elicitation that Zarvo cannot satisfy yet."; break;
    case K::ToolError: e.summary = "The MCP tool \"" + subject + "\" reported an error."; break;
    case K::SessionExpired:
      e.summary = "The MCP session expired and must reconnect.";
      suggestion = "Reconnect the server so Zarvo can negotiate a fresh MCP session.";
      break;
    case K::TransportClosed: e.summary = "The MCP transport closed unexpectedly."; break;
    case K::UnexpectedResponse: e.summary = "The MCP server returned an unexpected response."; break;
    case K::BadContentType:
      e.summary = "The MCP server returned an unsupported response type.";
      suggestion = endpoint;
      break;
    case K::DecodeError:
      e.summary = "Zarvo could not parse the MCP response.";
      suggestion = endpoint;
      break;
    case K::Timeout: e.summary = "The MCP request timed out while running " + subject + "."; break;
    case K::Cancelled: e.summary = "The MCP request was cancelled."; break;
    case K::Network:
      e.summary = "Zarvo could not reach the MCP server.";
      suggestion = "Check the server URL, network connection, and whether the server is running.";
      break;
    case K::RateLimited:
      e.summary = "The MCP server rate-limited the request.";
      suggestion = "Wait and retry after the server limit resets.";
      break;
    case K::ServerError: e.summary = "The MCP server returned an internal error."; break;
    case K::Configuration: e.summary = "The MCP server configuration is invalid."; break;
    case K::RuntimeMissing:
      e.summary = "The runtime binary for this MCP server was not found.";
      suggestion = "Install the configured runtime or set an absolute command path in the MCP server settings.";
      break;
    case K::Forbidden: e.summary = "The MCP server refused access."; break;
    case K::Unknown: e.summary = e.message; break;
  }
  e.suggestion = std::move(suggestion);
  // Recomputed along with the texts, so a kind changed later, for example by
  // detect_invalid_credentials, does not keep the flags of the old one.
  e.retryable = retryable_kind(e.kind);
  e.requires_reauth = reauth_kind(e.kind);
}

// `lower` must already be in lower case. Codes are tried in list order, not in text order: a text
// with both "status 500" and "http 401" gives 401. A code outside the list is not found.
std::optional<std::uint16_t> extract_http_status(std::string_view lower) {
  static constexpr std::array<std::uint16_t, 13> kCodes = {400, 401, 403, 404, 405, 408, 409, 410, 429, 500, 502, 503, 504};
  for (auto code : kCodes) {
    const auto digits = std::to_string(code);
    for (const char* prefix : {"status(", "http ", "status ", "status: "})
      if (lower.find(prefix + digits) != std::string_view::npos) return code;
  }
  return std::nullopt;
}

// "Unsupported MCP protocol version: 2024-11-05. Expected 2025-03-26." gives both dates. Without
// the opening phrase, or without a dot after it, both results are empty; without an "expected"
// part only the second is.
std::pair<std::optional<std::string>, std::optional<std::string>> extract_protocol_versions(std::string_view text) {
  const std::string lower = lower_of(text);
  constexpr std::string_view kPrefix = "unsupported mcp protocol version:";
  const auto at = lower.find(kPrefix);
  if (at == std::string::npos) return {};
  const std::string_view rest = text.substr(at + kPrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return {};
  std::optional<std::string> sent = std::string(trim(rest.substr(0, dot)));
  std::optional<std::string> expected;
  // Searched from the phrase onward, so an earlier "expected" in the message is ignored. The 8
  // skips the word itself; the version then runs to the next space, comma or dot.
  if (const auto e = lower.find("expected", at); e != std::string::npos) {
    std::string_view after = text.substr(e + 8);
    while (!after.empty() && is_space(after.front())) after.remove_prefix(1);
    std::size_t end = 0;
    while (end < after.size() && !is_space(after[end]) && after[end] != ',' && after[end] != '.') ++end;
    if (end > 0) expected = std::string(after.substr(0, end));
  }
  return {std::move(sent), std::move(expected)};
}

// Searches raw and changes nothing without a match. Only an invalid grant, OAuth's error for a
// refused grant or refresh token, permits deleting the credentials; an invalid token alone does
// not. The layer stays as it was.
void detect_invalid_credentials(McpError& e) {
  const std::string lower = lower_of(e.raw);
  if (!has(lower, {"invalid_token", "invalid token", "invalid_grant", "invalid grant"})) return;
  e.kind = K::InvalidCredentials;
  e.delete_credentials_allowed = has(lower, {"invalid_grant", "invalid grant"});
  fill_mcp_error_texts(e);
}

McpError classify_mcp_error(std::string_view message, McpErrorContext context, std::optional<std::uint16_t> http_status) {
  const std::string lower = lower_of(message);
  const auto status = http_status ? http_status : extract_http_status(lower);
  const auto [kind, layer] = classify_kind(lower, status);
  McpError e = new_mcp_error(layer, kind, std::string(message), std::string(message), std::move(context));
  e.http_status = status;
  if (kind == K::ProtocolVersionMismatch) {
    std::tie(e.sent_protocol_version, e.expected_protocol_version) = extract_protocol_versions(message);
    // new_mcp_error wrote the summary before the versions were known, so it is written again.
    fill_mcp_error_texts(e);
  }
  // Runs last and can override the rules: "initialize failed: invalid_token" with status 400 first
  // matches the handshake rule and ends as InvalidCredentials.
  detect_invalid_credentials(e);
  return e;
}

// The layer becomes Tool whatever the rules chose, but a specific kind survives. "Request timed
// out" stays a retryable Timeout, while "boom" matches no rule and becomes ToolError, which is not
// retryable.
McpError mcp_error_from_tool_failure(std::string_view message, std::optional<json::Json> meta, McpErrorContext context) {
  McpError e = classify_mcp_error(message, std::move(context));
  e.layer = L::Tool;
  if (e.kind == K::Unknown) {
    e.kind = K::ToolError;
    fill_mcp_error_texts(e);
  }
  e.meta = std::move(meta);
  return e;
}

// The code alone picks the kind, so a word such as "timeout" in the message has no influence. An
// unlisted code gives Unknown, with the message as summary. The first five codes are JSON-RPC's
// own, the last two MCP's.
McpError mcp_error_from_jsonrpc_error(std::int32_t code, std::string_view message, const json::Json& data,
                                      McpErrorContext context) {
  K kind = K::Unknown;
  switch (code) {
    case -32700: kind = K::DecodeError; break;
    case -32603: kind = K::ServerError; break;
    case -32602: kind = K::InvalidParams; break;
    case -32601: kind = K::MethodNotFound; break;
    case -32600: kind = K::InvalidRequest; break;
    case -32042: kind = K::UrlElicitationRequired; break;
    case -32002: kind = K::ResourceNotFound; break;
    default: break;
  }
  // Code -32602 with the message "bad" gives "-32602: bad"; data that is not null follows in
  // parentheses. Since detect_invalid_credentials searches raw, it would see words in the data
  // too.
  std::string raw = fmt::format("{}: {}", code, message);
  if (!data.is_null()) raw.append("(").append(json::dump(data)).append(")");
  McpError e = new_mcp_error(L::Protocol, kind, std::string(message), std::move(raw), std::move(context));
  e.protocol_code = code;
  if (!data.is_null()) e.data = data;
  return e;
}

// Does nothing without a header. A header that mentions no rejected token or grant leaves the kind
// as it was.
void apply_www_authenticate(McpError& e) {
  if (!e.www_authenticate) return;
  const std::string lower = lower_of(*e.www_authenticate);
  if (has(lower, {"invalid_token", "invalid token", "invalid_grant", "invalid grant"})) {
    e.kind = K::InvalidCredentials;
    e.delete_credentials_allowed = has(lower, {"invalid_grant", "invalid grant"});
  }
  // A scope that is already set wins over the one in the header.
  if (!e.required_scope) e.required_scope = scope_from_www_authenticate(*e.www_authenticate);
  // Needed even when the kind has not changed: an InsufficientScope summary can now name the scope
  // just found.
  fill_mcp_error_texts(e);
}

// A quoted value may hold several scopes: scope="files:read files:write" gives both, with the
// space between them. The bare form scope=files:read, error=x gives "files:read".
std::optional<std::string> scope_from_www_authenticate(std::string_view value) {
  const auto at = lower_of(value).find("scope=");
  if (at == std::string::npos) return std::nullopt;
  // The 6 is the length of "scope=". The value is cut from the original text because OAuth scopes
  // are case-sensitive.
  std::string_view rest = value.substr(at + 6);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    // Without a closing quote, find returns npos and substr takes all the rest.
    return std::string(rest.substr(0, rest.find('"')));
  }
  // A bare value ends at the first comma or space; if nothing stands before it, there is no scope.
  std::string_view scope = rest.substr(0, rest.find_first_of(", "));
  if (scope.empty()) return std::nullopt;
  while (scope.starts_with('"')) scope.remove_prefix(1);
  while (scope.ends_with('"')) scope.remove_suffix(1);
  return std::string(scope);
}

// Unset optional fields are left out rather than written as null; the flags, raw and the other
// plain fields are written even when empty or false.
json::Json mcp_error_to_json(const McpError& e) {
  // `Json` keeps keys sorted; `mcp_error_text` writes the field order.
  Json out = Json::object();
  out["layer"] = mcp_error_layer_name(e.layer);
  out["kind"] = mcp_error_kind_name(e.kind);
  out["message"] = e.message;
  out["summary"] = e.summary;
  if (e.suggestion) out["suggestion"] = *e.suggestion;
  if (e.context.server_id) out["server_id"] = *e.context.server_id;
  if (e.context.server_name) out["server_name"] = *e.context.server_name;
  if (e.context.operation) out["operation"] = *e.context.operation;
  if (e.context.tool_name) out["tool_name"] = *e.context.tool_name;
  if (e.context.request_id) out["request_id"] = *e.context.request_id;
  if (e.protocol_code) out["protocol_code"] = *e.protocol_code;
  if (e.http_status) out["http_status"] = *e.http_status;
  if (e.required_scope) out["required_scope"] = *e.required_scope;
  if (e.www_authenticate) out["www_authenticate"] = *e.www_authenticate;
  if (e.sent_protocol_version) out["sent_protocol_version"] = *e.sent_protocol_version;
  if (e.expected_protocol_version) out["expected_protocol_version"] = *e.expected_protocol_version;
  out["retryable"] = e.retryable;
  out["requires_reauth"] = e.requires_reauth;
  out["delete_credentials_allowed"] = e.delete_credentials_allowed;
  out["raw"] = e.raw;
  if (e.data) out["data"] = *e.data;
  if (e.meta) out["meta"] = *e.meta;
  return out;
}

// The order of the list is the order of the output. Keys absent from the object are skipped, and a
// key absent from the list is dropped, so a field added to mcp_error_to_json must be added here
// too.
std::string mcp_error_text(const json::Json& e) {
  json::JsonWriter w;
  w.begin_object();
  for (const char* key : {"layer", "kind", "message", "summary", "suggestion", "server_id", "server_name",
                          "operation", "tool_name", "request_id", "protocol_code", "http_status", "required_scope",
                          "www_authenticate", "sent_protocol_version", "expected_protocol_version", "retryable",
                          "requires_reauth", "delete_credentials_allowed", "raw", "data", "meta"}) {
    if (auto it = e.find(key); it != e.end()) w.key(key).value(*it);
  }
  w.end_object();
  return std::move(w).str();
}

}  // namespace zarvo::mcp
