#pragma once
// Reading, writing and validating the configured-server record.
#include <expected>
#include <string>

#include "json/json.h"
#include "mcp/mcp_plugin.h"

namespace zarvo::mcp {

// An object (members read by their exact keys, unknown keys skipped) or an
// array in the record's field order.
std::expected<MCPServer, std::string> mcp_server_from_json(const json::Json& value);

// The record's members in declared field order.
json::Json mcp_server_to_json(const MCPServer& server);
std::string mcp_server_to_json_text(const MCPServer& server);

// Whether the record may be stored or enabled: a known transport, a command
// for stdio, and an http(s) URL for the HTTP transports and whenever a URL is
// given at all (OAuth uses it for stdio servers too).
std::expected<void, std::string> validate_mcp_server(const MCPServer& server);

}  // namespace zarvo::mcp
