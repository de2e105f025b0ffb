#include "mcp/mcp_error.h"

#include <re2/re2.h>

#include "json/writer.h"

namespace zarvo::mcp {

namespace {

constexpr std::string_view kLayerNames[] = {"configuration", "transport", "auth",    "protocol",
                                            "service",       "tool",      "runtime", "unknown"};
constexpr std::string_view kKindNames[] = {"auth_required", "invalid_credentials", "insufficient_scope",
                                           "protocol_version_mismatch", "unknown"};

bool has(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// An HTTP status the text names as one ("status 401", "HTTP 401"). A bare
// number is not one: "took 1401 ms" or "401 rows" says nothing of HTTP.
std::optional<std::uint16_t> find_status(const std::string& lower) {
  static const RE2 pattern(R"((?:status(?: code)?[:=]?\s*|http\s*)([1-5]\d\d)\b)");
  std::string digits;
  if (RE2::PartialMatch(lower, pattern, &digits)) return static_cast<std::uint16_t>(std::stoi(digits));
  return std::nullopt;
}

void fill_texts(McpError& e) {
  switch (e.kind) {
    case McpErrorKind::AuthRequired:
      e.summary = "Authorization is required for this MCP server.";
      e.suggestion = "Run the OAuth flow again, or update the server credentials.";
      break;
    case McpErrorKind::InvalidCredentials:
      e.summary = "Stored MCP credentials were rejected by the server.";
      e.suggestion = "Run the OAuth flow again, or update the server credentials.";
      break;
    case McpErrorKind::InsufficientScope:
      e.summary = "MCP credentials do not have enough scope.";
      e.suggestion.reset();
      break;
    case McpErrorKind::ProtocolVersionMismatch:
      e.summary = "The server rejected the MCP protocol handshake due to a version mismatch.";
      e.suggestion = "Check which MCP protocol version the server supports, or override ZARVO_MCP_PROTOCOL_VERSION.";
      break;
    case McpErrorKind::Unknown:
      e.summary = e.message;
      e.suggestion.reset();
      break;
  }
  e.retryable = false;
  e.requires_reauth = e.kind == McpErrorKind::AuthRequired || e.kind == McpErrorKind::InvalidCredentials ||
                      e.kind == McpErrorKind::InsufficientScope;
}

}  // namespace

std::string token_type_or_bearer(std::optional<std::string> token_type) {
  return token_type ? std::move(*token_type) : std::string("Bearer");
}

McpError classify_mcp_error(std::string_view message, McpErrorContext context,
                            std::optional<std::uint16_t> http_status) {
  std::string lower(message);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto status = http_status ? http_status : find_status(lower);
  McpError e;
  e.message = std::string(message);
  e.raw = std::string(message);
  e.context = std::move(context);
  e.http_status = status;
  if (has(lower, {"protocol version"}) || (status == 400 && has(lower, {"initialize"}))) {
    e.kind = McpErrorKind::ProtocolVersionMismatch;
    e.layer = McpErrorLayer::Protocol;
  } else if (has(lower, {"invalid_token", "invalid token", "invalid_grant", "invalid grant"})) {
    e.kind = McpErrorKind::InvalidCredentials;
    e.layer = McpErrorLayer::Auth;
  } else if (status == 401 || has(lower, {"unauthorized", "www-authenticate", "authentication required",
                                          "not authenticated", "authrequired", "re-authenticate", "token expired",
                                          "missing token", "token required"})) {
    e.kind = McpErrorKind::AuthRequired;
    e.layer = McpErrorLayer::Auth;
  } else if (has(lower, {"insufficient scope"})) {
    e.kind = McpErrorKind::InsufficientScope;
    e.layer = McpErrorLayer::Auth;
  }
  fill_texts(e);
  return e;
}

json::Json mcp_error_to_json(const McpError& e) {
  // Built in declared key order through an ordered writer would be nicer; the
  // page reads it by key, and `Json` keeps keys sorted.
  json::Json out = json::Json::object();
  out["layer"] = kLayerNames[static_cast<int>(e.layer)];
  out["kind"] = kKindNames[static_cast<int>(e.kind)];
  out["message"] = e.message;
  out["summary"] = e.summary;
  if (e.suggestion) out["suggestion"] = *e.suggestion;
  if (e.context.server_id) out["server_id"] = *e.context.server_id;
  if (e.context.server_name) out["server_name"] = *e.context.server_name;
  if (e.context.operation) out["operation"] = *e.context.operation;
  if (e.context.tool_name) out["tool_name"] = *e.context.tool_name;
  if (e.context.request_id) out["request_id"] = *e.context.request_id;
  if (e.http_status) out["http_status"] = *e.http_status;
  out["retryable"] = e.retryable;
  out["requires_reauth"] = e.requires_reauth;
  out["delete_credentials_allowed"] = e.delete_credentials_allowed;
  out["raw"] = e.raw;
  return out;
}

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
