#pragma once
// The structured MCP failure the page receives, with the classification of
// free failure texts. This holds the kinds that OAuth validation can meet;
// the connection code adds its own producers on the same record.
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::mcp {

enum class McpErrorLayer { Configuration, Transport, Auth, Protocol, Service, Tool, Runtime, Unknown };
enum class McpErrorKind { AuthRequired, InvalidCredentials, InsufficientScope, ProtocolVersionMismatch, Unknown };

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
  std::optional<std::uint16_t> http_status;
  bool retryable = false;
  bool requires_reauth = false;
  bool delete_credentials_allowed = false;
  std::string raw;
};

// The stored token type, or "Bearer" when none is stored.
std::string token_type_or_bearer(std::optional<std::string> token_type);

// `http_status` is the status of the answer that failed, as the transport
// read it; without one, only a status the text names as such ("status 401",
// "HTTP 401") counts.
McpError classify_mcp_error(std::string_view message, McpErrorContext context,
                            std::optional<std::uint16_t> http_status = std::nullopt);

json::Json mcp_error_to_json(const McpError& error);

// The same object as text, its keys in the record's field order.
std::string mcp_error_text(const json::Json& error_json);

}  // namespace zarvo::mcp
