/*
 * Names the server that owns a tool call and derives from it whether the user must approve the
 * call first.
 */
#include "runtime/executor/tool_approval.h"

namespace zarvo::runtime::executor {

std::string resolve_tool_server_id(const ToolServerLookup& lookup, std::string_view tool_name) {
  // Calling an empty std::function throws, so having no lookup counts as finding no owner.
  if (lookup) {
    if (auto server = lookup(tool_name)) return *server;
  }
  return std::string(UNKNOWN_TOOL_SERVER);
}

bool tool_call_needs_approval(std::string_view server_id, bool auto_approved) {
  return server_id != UNKNOWN_TOOL_SERVER && !auto_approved;
}

}  // namespace zarvo::runtime::executor
