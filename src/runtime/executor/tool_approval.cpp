#include "runtime/executor/tool_approval.h"

namespace zarvo::runtime::executor {

std::string resolve_tool_server_id(const ToolServerLookup& lookup, std::string_view tool_name) {
  if (lookup) {
    if (auto server = lookup(tool_name)) return *server;
  }
  return std::string(UNKNOWN_TOOL_SERVER);
}

bool tool_call_needs_approval(std::string_view server_id, std::string_view tool_name, bool auto_approved) {
  if (server_id == UNKNOWN_TOOL_SERVER) return false;
  if (server_id == commands::agent::core::BUILTIN_TOOL_SERVER &&
      (tool_name == "execute" || tool_name == "zarvo_bash" || tool_name == "zarvo_node_sandbox_execute")) {
    return false;
  }
  return !auto_approved;
}

}  // namespace zarvo::runtime::executor
