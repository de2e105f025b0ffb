#pragma once
// A server's prompts and resources, asked of the server every time (only the
// last resource listings are kept beside the connection).
#include <expected>
#include <string>

#include "framework/app_handle.h"
#include "json/json.h"
#include "mcp/mcp_connection.h"

namespace zarvo::mcp {

inline constexpr auto kResourceRequestTimeout = std::chrono::seconds(10);

// Every prompt of the server, all pages under `ZARVO_MCP_PROMPTS_TIMEOUT_SECS`.
std::expected<json::Json, std::string> list_server_prompts(McpConnections& table, const std::string& server_id);
// "prompts/get" under `ZARVO_MCP_GET_PROMPT_TIMEOUT_SECS`; `arguments` null for none.
std::expected<json::Json, std::string> get_mcp_prompt(McpConnections& table, const std::string& server_id,
                                                      const std::string& name, const json::Json& arguments);
// Lists the prompts again and tells the page ("mcp_event_prompts_list_changed").
void refresh_server_prompts(const framework::AppHandle* app, const std::string& server_id);

std::expected<json::Json, std::string> list_mcp_resources(McpConnections& table, const std::string& server_id);
std::expected<json::Json, std::string> list_mcp_resource_templates(McpConnections& table, const std::string& server_id);
std::expected<json::Json, std::string> read_mcp_resource(McpConnections& table, const std::string& server_id,
                                                         const std::string& uri);
// "resources/subscribe" or, with `subscribe` false, "resources/unsubscribe".
std::expected<void, std::string> subscribe_mcp_resource(McpConnections& table, const std::string& server_id,
                                                        const std::string& uri, bool subscribe);

// Whole seconds from the environment: an optional "+" and digits, else 10.
std::chrono::seconds mcp_timeout_from_env(const char* variable);

}  // namespace zarvo::mcp
