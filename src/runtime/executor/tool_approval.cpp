#include "runtime/executor/tool_approval.h"

#include <array>
#include <algorithm>
#include <utility>

#include "runtime/executor/attachment_paths.h"
#include "util/text.h"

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

namespace {

bool write_inside_trusted_folder(const json::Json& args, const std::vector<std::string>& trusted) {
  if (!args.is_object()) return false;
  auto path = args.find("path");
  if (path == args.end() || !path->is_string()) return false;
  const auto target = split_path_pieces(util::trim_unicode(path->get_ref<const std::string&>()));
  if (target.empty() || std::find(target.begin(), target.end(), "..") != target.end()) return false;
  for (const auto& folder : trusted) {
    const auto root = split_path_pieces(util::trim_unicode(folder));
    if (root.empty() || root.size() >= target.size()) continue;
    if (std::find(root.begin(), root.end(), "..") != root.end()) continue;
    if (std::equal(root.begin(), root.end(), target.begin())) return true;
  }
  return false;
}

bool loads_mcp_bindings(const json::Json& args) {
  if (!args.is_object()) return false;
  for (const char* key : {"loadedTools", "loaded_tools"}) {
    auto it = args.find(key);
    if (it != args.end() && it->is_array() && !it->empty()) return true;
  }
  return false;
}

}  // namespace

bool builtin_call_auto_approved(std::string_view tool_name, const json::Json& args,
                                const std::vector<std::string>& trusted_write_folders) {
  const auto canonical = canonical_tool_name(tool_name);
  if (canonical == "zarvo_fs_write") return write_inside_trusted_folder(args, trusted_write_folders);
  if (canonical == "execute" || canonical == "zarvo_bash") return !loads_mcp_bindings(args);
  return true;
}

bool tool_call_needs_approval(std::string_view server_id, bool auto_approved) {
  return server_id == UNKNOWN_TOOL_SERVER || !auto_approved;
}

}  // namespace zarvo::runtime::executor
