#pragma once
// The MCP log record: one event in the life of a server connection, as the
// developer log shows it in its metadata.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/record.h"

namespace zarvo::mcp {

enum class McpEventType {
  Connecting,
  Connected,
  Disconnected,
  Error,
  Reconnecting,
  ToolsDiscovered,
  ToolList,
  ToolCallStart,
  ToolCallComplete,
  ToolCallError,
  ToolResult,
  PromptList,
  ResourceList,
  CapabilityNegotiation,
  TransportError,
  ServerLog,
};

// The camel-case name that log titles show ("ToolCallStart"); the JSON text is
// the snake-case name of `json::EnumNames` ("tool_call_start").
std::string_view mcp_event_type_variant_name(McpEventType type);

struct McpEvent {
  std::string server_id;
  std::string server_name;
  McpEventType event_type = McpEventType::Connecting;
  std::optional<std::string> transport;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env_vars;
  std::optional<std::string> working_dir;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> tool_name;
  std::optional<json::Json> tool_input;
  std::optional<json::Json> tool_output;
  std::optional<std::string> tool_error;
  std::optional<std::vector<std::string>> tools_discovered;
  std::optional<json::Json> capabilities;
  std::optional<std::uint64_t> retry_attempt;
  std::optional<std::uint64_t> retry_max;
  std::optional<std::uint64_t> retry_delay_ms;
  std::optional<std::string> error;
  std::optional<std::string> stderr_text;  // "stderr"
};

// The record as a JSON object, one member per field; an empty optional field
// has no member.
std::expected<json::Json, std::string> mcp_event_to_json(const McpEvent& event);

}  // namespace zarvo::mcp

template <>
struct zarvo::json::EnumNames<zarvo::mcp::McpEventType> {
  static constexpr std::array<std::string_view, 16> names{"connecting",         "connected",
                                                          "disconnected",       "error",
                                                          "reconnecting",       "tools_discovered",
                                                          "tool_list",          "tool_call_start",
                                                          "tool_call_complete", "tool_call_error",
                                                          "tool_result",        "prompt_list",
                                                          "resource_list",      "capability_negotiation",
                                                          "transport_error",    "server_log"};
};
