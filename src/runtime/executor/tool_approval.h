#pragma once
// Which server owns a tool call and whether the call waits for the user, as
// the job runner asks it: the names and rules are the tool executor's.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/core/app_adapters/tool_names.h"

namespace zarvo::runtime::executor {

using commands::agent::core::canonical_tool_name;
using commands::agent::core::resolve_legacy_tool_name;
using commands::agent::core::UNKNOWN_TOOL_SERVER;

// Looks up a tool's owning server by name; none when no server has it.
using ToolServerLookup = std::function<std::optional<std::string>(std::string_view tool_name)>;

// The server of a call, "unknown" when the lookup knows none.
std::string resolve_tool_server_id(const ToolServerLookup& lookup, std::string_view tool_name);

// Whether the loop asks the user before running the call: never for a tool
// no server owns (the executor answers it at once); otherwise unless
// auto-approved (for sandbox code: unless its bindings may all run).
bool tool_call_needs_approval(std::string_view server_id, bool auto_approved);

}  // namespace zarvo::runtime::executor
