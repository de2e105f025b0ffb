#pragma once
// Which server owns a tool call and whether the call waits for the user.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view UNKNOWN_TOOL_SERVER = "unknown";

// The built-in tool that runs a name as the model gave it; legacy names map to
// their successors, other names come back unchanged.
std::string_view canonical_tool_name(std::string_view name);

// Looks up a tool's owning server by name; none when no server has it.
using ToolServerLookup = std::function<std::optional<std::string>(std::string_view tool_name)>;

// The server of a call: the name itself, then its canonical name, else "unknown".
std::string resolve_tool_server_id(const ToolServerLookup& lookup, std::string_view tool_name);

// Whether a built-in tool may run unasked: all of them, except file writes
// whose "path" does not lie in one of the trusted write folders (compared by
// whole path pieces; ".." never counts as inside) and sandbox code that loads
// MCP bindings.
bool builtin_call_auto_approved(std::string_view tool_name, const json::Json& args,
                                const std::vector<std::string>& trusted_write_folders);

// A call of a tool whose server is unknown never runs unasked.
bool tool_call_needs_approval(std::string_view server_id, bool auto_approved);

}  // namespace zarvo::runtime::executor
