#pragma once
// The built-in tools offered to a model: their definitions with exact names,
// descriptions and argument schemas, the two JSON forms of a definition, the
// normalisation of a run's tool list and the tool switch lookup.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime_assembly/settings_stores.h"
#include "commands/agent/providers/provider_records.h"
#include "json/json.h"
#include "runtime/store/skill_catalog_records.h"

namespace zarvo::api {

using providers::Tool;

inline constexpr std::string_view BUILTIN_SERVER_ID = "zarvo";

// The mode of the artifact tool's iframe network and its allowed hosts.
struct ArtifactNetworkPolicy {
  std::string mode = "off";
  std::vector<std::string> allowed_hosts;
};

// The six switches of a run, in this order.
struct ModeScope {
  bool online = false;
  bool mcp = false;
  bool docs = false;
  bool memory = false;
  bool history = false;
  bool image = false;
};

// One catalogue entry with the id of the source it came from.
struct SkillCatalogEntry {
  runtime::store::RuntimeSkillCatalogEntry entry;
  std::string source_id;
};

// The skills a run may load with `zarvo_use_skill`, sorted by command name and id.
struct SkillCatalog {
  std::vector<SkillCatalogEntry> skills;
  bool enabled() const { return !skills.empty(); }
};

Tool build_tool_definition(std::string_view name, std::string_view description, json::Json parameters);

Tool bash_tool();
Tool image_generate_tool();
Tool spawn_agent_tool();
Tool python_execute_tool();
Tool agent_message_tool();
Tool fs_read_tool();
Tool artifact_create_tool(const ArtifactNetworkPolicy& policy);
Tool fs_write_tool();
Tool fs_search_tool();
Tool node_sandbox_execute_tool();
Tool node_sandbox_get_tools_tool();
Tool node_sandbox_search_tools_tool();
Tool respond_to_agent_tool();
Tool memory_manage_tool();
Tool memory_recall_tool();
Tool history_search_tool();
Tool history_read_tool();
Tool use_skill_tool(const SkillCatalog& catalog);

// True for every name the built-in tools use (delegation and skill tools
// included); no other producer may offer a tool under one of these names.
bool is_builtin_tool_name(std::string_view name);

std::string artifact_network_policy_text(const ArtifactNetworkPolicy& policy);

// The switch of `tool`: the skill run's table first, then the assistant's,
// then `fallback`.
bool is_native_tool_enabled(const PersistedAssistant& assistant, const PersistedSnippet* snippet,
                            std::string_view tool, bool fallback);
bool is_image_tool_enabled(const PersistedAssistant& assistant, const PersistedSnippet* snippet);

// The form of the "tools" array: "function", "server_id", "trusted", "type".
json::Json tool_definition_json(const Tool& tool);
// First of each name kept, then sorted by server id and name.
std::vector<Tool> normalize_tool_catalog(std::vector<Tool> tools);
// Appends `zarvo_use_skill` unless the catalogue is empty or the name is taken.
void append_use_skill_tool(std::vector<Tool>& tools, const SkillCatalog& catalog);
json::Json mode_scope_json(const ModeScope& scope);

// One line of at most `limit` characters: white space collapsed, cut with "...".
std::optional<std::string> compact_text(const std::optional<std::string>& text, std::size_t limit);

}  // namespace zarvo::api
