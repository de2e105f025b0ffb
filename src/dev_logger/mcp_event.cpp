#include "dev_logger/mcp_event.h"

namespace zarvo::mcp {

namespace {

constexpr std::array<std::string_view, 16> kVariantNames{"Connecting",       "Connected",
                                                         "Disconnected",     "Error",
                                                         "Reconnecting",     "ToolsDiscovered",
                                                         "ToolList",         "ToolCallStart",
                                                         "ToolCallComplete", "ToolCallError",
                                                         "ToolResult",       "PromptList",
                                                         "ResourceList",     "CapabilityNegotiation",
                                                         "TransportError",   "ServerLog"};

template <class T>
void put(json::Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

std::string_view mcp_event_type_variant_name(McpEventType type) {
  return kVariantNames[static_cast<std::size_t>(type)];
}

std::expected<json::Json, std::string> mcp_event_to_json(const McpEvent& event) {
  try {
    json::Json out = json::Json::object();
    out["server_id"] = event.server_id;
    out["server_name"] = event.server_name;
    out["event_type"] = json::enum_name(event.event_type);
    put(out, "transport", event.transport);
    put(out, "command", event.command);
    put(out, "args", event.args);
    put(out, "env_vars", event.env_vars);
    put(out, "working_dir", event.working_dir);
    put(out, "pid", event.pid);
    put(out, "exit_code", event.exit_code);
    put(out, "tool_name", event.tool_name);
    put(out, "tool_input", event.tool_input);
    put(out, "tool_output", event.tool_output);
    put(out, "tool_error", event.tool_error);
    put(out, "tools_discovered", event.tools_discovered);
    put(out, "capabilities", event.capabilities);
    put(out, "retry_attempt", event.retry_attempt);
    put(out, "retry_max", event.retry_max);
    put(out, "retry_delay_ms", event.retry_delay_ms);
    put(out, "error", event.error);
    put(out, "stderr", event.stderr_text);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zarvo::mcp
