#include "api/runtime_assembly/tool_selection.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "json/record_value.h"
#include "logger/logger.h"
#include "util/text.h"

namespace zarvo::api {

std::map<std::string, PersistedAssistantMcpServerSetting> allowed_mcp_servers(const PersistedAssistant& assistant) {
  std::map<std::string, PersistedAssistantMcpServerSetting> allowed;
  for (const auto& setting : assistant.mcp_settings) {
    if (setting.enabled) allowed[setting.id] = setting;
  }
  return allowed;
}

std::optional<Tool> mcp_tool_definition(const McpToolInfo& tool,
                                        const std::map<std::string, PersistedAssistantMcpServerSetting>& allowed) {
  auto server = allowed.find(tool.server_id);
  if (server == allowed.end()) return std::nullopt;
  bool trusted = false;
  if (!server->second.tools.empty()) {
    auto entry = server->second.tools.find(tool.name);
    if (entry == server->second.tools.end() || !entry->second.enabled) return std::nullopt;
    trusted = entry->second.trusted;
  }
  Tool out;
  out.type = "function";
  out.function.name = tool.name;
  out.function.description = tool.description;
  out.function.parameters = tool.parameters ? *tool.parameters
                                            : json::Json{{"type", "object"},
                                                         {"properties", json::Json::object()},
                                                         {"additionalProperties", false}};
  out.server_id = tool.server_id;
  out.trusted = trusted;
  return out;
}

std::vector<Tool> select_turn_tools(const ToolSelectionInput& input, const McpToolLister& list_mcp_tools) {
  const auto& assistant = input.assistant;
  const auto* snippet = input.snippet;
  const auto& context = input.context;
  const auto& modes = context.modes;
  std::vector<Tool> tools;
  bool code_mode = context.sandbox_policy.code_mode_enabled();
  bool skip_to_files = false;

  if (code_mode && !modes.mcp) {
    skip_to_files = true;
  } else if (code_mode && is_native_tool_enabled(assistant, snippet, "execute", true)) {
    tools.push_back(node_sandbox_search_tools_tool());
    tools.push_back(node_sandbox_get_tools_tool());
    tools.push_back(node_sandbox_execute_tool());
    tools.push_back(bash_tool());
  } else if (!modes.mcp) {
    skip_to_files = true;
  } else if (list_mcp_tools) {
    // A failed listing leaves the MCP tools out; the other tools still follow.
    if (auto listed = list_mcp_tools()) {
      auto allowed = allowed_mcp_servers(assistant);
      for (const auto& info : *listed) {
        auto tool = mcp_tool_definition(info, allowed);
        if (!tool) continue;
        if (is_builtin_tool_name(tool->function.name)) {
          logger::log_warning(logger::LogType::MCP,
                              fmt::format("MCP tool {} of server {} dropped: the name is reserved for a built-in tool",
                                          tool->function.name, info.server_id));
          continue;
        }
        tools.push_back(std::move(*tool));
      }
    }
  }

  if (!skip_to_files) {
    if (is_native_tool_enabled(assistant, snippet, "zarvo_python_execute", false)) tools.push_back(python_execute_tool());
    if (is_native_tool_enabled(assistant, snippet, "zarvo_artifact_create", false)) {
      tools.push_back(artifact_create_tool(context.artifact_network_policy));
    }
    if (is_image_tool_enabled(assistant, snippet)) tools.push_back(image_generate_tool());
    switch (input.delegation_mode) {
      case DELEGATION_PARENT:
        tools.push_back(spawn_agent_tool());
        tools.push_back(respond_to_agent_tool());
        break;
      case DELEGATION_CHILD:
        tools.push_back(agent_message_tool());
        break;
      case DELEGATION_PARENT | DELEGATION_CHILD:
        tools.push_back(agent_message_tool());
        tools.push_back(spawn_agent_tool());
        tools.push_back(respond_to_agent_tool());
        break;
      default:
        break;
    }
  }

  bool has_sources = !context.documents.empty() || !context.linked_folders.empty();
  if ((modes.docs && has_sources) || !context.artifacts.empty()) {
    tools.push_back(fs_search_tool());
    tools.push_back(fs_read_tool());
    tools.push_back(fs_write_tool());
  }
  if (modes.memory) {
    tools.push_back(memory_recall_tool());
    tools.push_back(memory_manage_tool());
  }
  if (modes.history) {
    tools.push_back(history_search_tool());
    tools.push_back(history_read_tool());
  }
  tools = normalize_tool_catalog(std::move(tools));
  append_use_skill_tool(tools, input.skills);
  return tools;
}

namespace {

std::optional<bool> switch_of(const PersistedAssistant& a, const std::string& name) {
  auto it = a.native_tools.find(name);
  if (it == a.native_tools.end()) return std::nullopt;
  return it->second.enabled;
}

std::vector<std::string> target_tool_names(const PersistedAssistant& t) {
  std::vector<std::string> names;
  bool execute = switch_of(t, "execute").value_or(true);
  bool code_mode = t.sandbox_policy.code_mode_enabled();
  if (t.default_mcp) {
    if (code_mode && execute) {
      for (auto n : {"zarvo_node_sandbox_search_tools", "zarvo_node_sandbox_get_tools", "zarvo_node_sandbox_execute",
                     "zarvo_bash"}) {
        names.emplace_back(n);
      }
    } else {
      std::set<std::string> mcp;
      bool any_enabled = false;
      for (const auto& server : t.mcp_settings) {
        if (!server.enabled) continue;
        any_enabled = true;
        for (const auto& [tool, setting] : server.tools) {
          if (!setting.enabled) continue;
          auto trimmed = util::trim_unicode(tool);
          if (!trimmed.empty()) mcp.emplace(trimmed);
        }
      }
      if (mcp.empty() && any_enabled) names.emplace_back("direct_mcp_tools");
      names.insert(names.end(), mcp.begin(), mcp.end());
    }
    if (!t.native_tools.empty()) {
      if (switch_of(t, "zarvo_python_execute").value_or(false)) names.emplace_back("python_execute");
      if (switch_of(t, "zarvo_artifact_create").value_or(false)) names.emplace_back("artifact_create");
    }
    if (switch_of(t, "zarvo_image_generate").value_or(t.image_generation.enabled)) {
      names.emplace_back("zarvo_image_create_or_edit");
    }
  }
  bool sandbox_files = t.sandbox_policy.enabled && (!code_mode || !execute);
  if (t.default_docs || switch_of(t, "zarvo_artifact_create").value_or(false) || sandbox_files) {
    for (auto n : {"zarvo_fs_read", "zarvo_fs_list", "zarvo_fs_find", "zarvo_fs_search_content", "zarvo_fs_create",
                   "zarvo_fs_patch", "zarvo_fs_delete"}) {
      names.emplace_back(n);
    }
  }
  if (t.default_memory) {
    for (auto n : {"zarvo_memory_create", "zarvo_memory_update", "zarvo_memory_delete", "zarvo_memory_recall"}) {
      names.emplace_back(n);
    }
  }
  if (t.default_history) {
    names.emplace_back("zarvo_history_search");
    names.emplace_back("zarvo_history_read");
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

bool can_be_spawn_target(const PersistedAssistant& a) {
  auto it = a.native_tools_settings.find("zarvo_spawn_agent");
  if (it == a.native_tools_settings.end() || !it->second.is_object()) return true;
  auto flag = it->second.find("can_be_target");
  return flag == it->second.end() || !flag->is_boolean() || flag->get<bool>();
}

bool excluded_from_delegation(const PersistedAssistant& a) { return a.acp.enabled || !can_be_spawn_target(a); }

std::vector<RuntimeSubagentTarget> build_subagent_targets(const AssistantStore& assistants,
                                                          const PersistedAssistant& current, const ModeScope& modes) {
  std::vector<RuntimeSubagentTarget> targets;
  for (const auto& [key, t] : assistants) {
    if (t.uuid == current.uuid || excluded_from_delegation(t)) continue;
    RuntimeSubagentTarget target;
    target.assistant_id = t.uuid;
    target.assistant_name = t.name;
    target.assistant_description = t.description;
    target.target_kind = t.uuid == "zarvo" ? "assistant" : "agent";
    target.target_agent_id = t.uuid;
    target.tool_names = target_tool_names(t);
    if (modes.online) target.capability_tags.emplace_back("online");
    if (t.default_mcp) target.capability_tags.emplace_back("mcp");
    if (t.default_docs) target.capability_tags.emplace_back("docs");
    if (t.default_memory) target.capability_tags.emplace_back("memory");
    if (t.default_history) target.capability_tags.emplace_back("history");
    if (modes.image || t.image_generation.enabled) target.capability_tags.emplace_back("image");
    if (t.sandbox_policy.enabled) target.capability_tags.emplace_back("sandbox");
    targets.push_back(std::move(target));
  }
  auto sort_key = [](const RuntimeSubagentTarget& t) -> const std::string& {
    return t.assistant_name ? *t.assistant_name : t.assistant_id;
  };
  std::stable_sort(targets.begin(), targets.end(),
                   [&](const auto& a, const auto& b) { return sort_key(a) < sort_key(b); });
  return targets;
}

json::Json build_mcp_code_mode_summary(const SandboxPolicy& policy, const ModeScope& modes,
                                       const std::optional<McpCodeModeCatalog>& catalog) {
  if (!catalog) {
    return json::Json{{"enabled", false},
                      {"serverCount", 0},
                      {"toolCount", 0},
                      {"servers", json::Json::array()},
                      {"catalog", {{"servers", json::Json::array()}, {"tools", json::Json::array()}}}};
  }
  json::Json servers = json::Json::array();
  for (const auto& server : catalog->servers) {
    json::Json names = json::Json::array();
    for (const auto& tool : server.tools) names.push_back(tool.binding);
    servers.push_back({{"serverId", server.server_id}, {"serverName", server.server_label}, {"toolNames", names}});
  }
  return json::Json{
      {"enabled", modes.mcp && policy.code_mode_enabled() && !catalog->tools.empty()},
      {"serverCount", catalog->servers.size()},
      {"toolCount", catalog->tools.size()},
      {"servers", std::move(servers)},
      {"catalog", json::record_value(*catalog)},
  };
}

}  // namespace zarvo::api
