#pragma once
// The structured MCP failure the page receives: where it arose, what kind it
// is, the protocol details found, what the page may do next, and the texts
// shown to the user. Free failure texts are classified by ordered substring
// rules; structured failures (JSON-RPC errors, HTTP statuses, challenges)
// are mapped directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace zarvo::mcp {

enum class McpErrorLayer { Configuration, Transport, Auth, Protocol, Service, Tool, Runtime, Unknown };
enum class McpErrorKind {
  AuthRequired,
  InvalidCredentials,
  InsufficientScope,
  OAuthDiscoveryFailed,
  ProtocolVersionMismatch,
  MethodNotFound,
  InvalidParams,
  InvalidRequest,
  ResourceNotFound,
  UrlElicitationRequired,
  ToolError,
  SessionExpired,
  TransportClosed,
  UnexpectedResponse,
  BadContentType,
  DecodeError,
  Timeout,
  Cancelled,
  Network,
  RateLimited,
  ServerError,
  Configuration,
  RuntimeMissing,
  NotFound,
  Forbidden,
  Unknown,
};

std::string_view mcp_error_layer_name(McpErrorLayer layer);
std::string_view mcp_error_kind_name(McpErrorKind kind);

struct McpErrorContext {
  std::optional<std::string> server_id;
  std::optional<std::string> server_name;
  std::optional<std::string> operation;
  std::optional<std::string> tool_name;
  std::optional<std::string> request_id;
};

struct McpError {
  McpErrorLayer layer = McpErrorLayer::Unknown;
  McpErrorKind kind = McpErrorKind::Unknown;
  std::string message;
  std::string summary;
  std::optional<std::string> suggestion;
  McpErrorContext context;
  std::optional<std::int32_t> protocol_code;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> required_scope;
  std::optional<std::string> www_authenticate;
  std::optional<std::string> sent_protocol_version;
  std::optional<std::string> expected_protocol_version;
  bool retryable = false;
  bool requires_reauth = false;
  bool delete_credentials_allowed = false;
  std::string raw;
  std::optional<json::Json> data;
  std::optional<json::Json> meta;
};

// The stored token type, or "Bearer" when none is stored.
std::string token_type_or_bearer(std::optional<std::string> token_type);

McpError new_mcp_error(McpErrorLayer layer, McpErrorKind kind, std::string message, std::string raw,
                       McpErrorContext context);
// Summary and suggestion from the kind, and the two flags that follow it.
void fill_mcp_error_texts(McpError& error);

// `http_status` is the status of the answer that failed, as the transport
// read it. Without one, only a status the text names as such counts
// ("status 401", "HTTP 401", "status(401"): a bare number says nothing of
// HTTP ("took 1401 ms").
McpError classify_mcp_error(std::string_view message, McpErrorContext context,
                            std::optional<std::uint16_t> http_status = std::nullopt);
// A failed tool result: classified, in the tool layer, "tool_error" when
// nothing more specific matched.
McpError mcp_error_from_tool_failure(std::string_view message, std::optional<json::Json> meta, McpErrorContext context);
// A JSON-RPC error answer of the server.
McpError mcp_error_from_jsonrpc_error(std::int32_t code, std::string_view message, const json::Json& data,
                                      McpErrorContext context);
// Reads the challenge header in `www_authenticate`: rejected tokens and the
// scope asked for.
void apply_www_authenticate(McpError& error);
// The scope a challenge header asks for ("scope=...", quoted or bare).
std::optional<std::string> scope_from_www_authenticate(std::string_view value);

std::optional<std::uint16_t> extract_http_status(std::string_view lower);
std::pair<std::optional<std::string>, std::optional<std::string>> extract_protocol_versions(std::string_view text);
void detect_invalid_credentials(McpError& error);

json::Json mcp_error_to_json(const McpError& error);

// The same object as text, its keys in the record's field order.
std::string mcp_error_text(const json::Json& error_json);

}  // namespace zarvo::mcp
