#include "runtime/executor/tool_approval.h"

#include <array>
#include <utility>

namespace zarvo::runtime::executor {

std::string_view canonical_tool_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kLegacy{{
      {"zarvo_fs_list", "zarvo_fs_search"},
      {"zarvo_fs_find", "zarvo_fs_search"},
      {"zarvo_fs_search_content", "zarvo_fs_search"},
      {"zarvo_fs_create", "zarvo_fs_write"},
      {"zarvo_fs_patch", "zarvo_fs_write"},
      {"zarvo_fs_delete", "zarvo_fs_write"},
      {"zarvo_memory_create", "zarvo_memory_manage"},
      {"zarvo_memory_update", "zarvo_memory_manage"},
      {"zarvo_memory_delete", "zarvo_memory_manage"},
      {"zarvo_image_create_or_edit", "zarvo_image_generate"},
      {"zarvo_agent_spawn", "spawn_agent"},
      {"zarvo_agent_manage", "manage_agent"},
      {"zarvo_agent_send_parent_message", "agent_message"},
      {"zarvo_node_sandbox_execute", "execute"},
      {"zarvo_node_sandbox_get_tools", "get_tools"},
      {"zarvo_node_sandbox_search_tools", "search_tools"},
  }};
  for (const auto& [legacy, current] : kLegacy) {
    if (legacy == name) return current;
  }
  return name;
}

std::string resolve_tool_server_id(const ToolServerLookup& lookup, std::string_view tool_name) {
  if (auto server = lookup(tool_name)) return *server;
  auto canonical = canonical_tool_name(tool_name);
  if (canonical != tool_name) {
    if (auto server = lookup(canonical)) return *server;
  }
  return std::string(UNKNOWN_TOOL_SERVER);
}

bool tool_call_needs_approval(std::string_view server_id, bool auto_approved) {
  return server_id == UNKNOWN_TOOL_SERVER || !auto_approved;
}

}  // namespace zarvo::runtime::executor
