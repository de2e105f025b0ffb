#pragma once
// Which tools a run offers, which assistants it may delegate to, and the
// summary of its MCP code-mode catalogue.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime_assembly/prompt_context.h"
#include "api/runtime_assembly/settings_stores.h"
#include "api/runtime_assembly/tool_schemas.h"
#include "runtime/store/subagent_records.h"

namespace zarvo::api {

using runtime::store::RuntimeSubagentTarget;

// One tool listed by a connected MCP server.
struct McpToolInfo {
  std::string name;
  std::string description;
  std::optional<json::Json> parameters;
  std::optional<json::Json> output_schema;
  std::string server_id;
  std::optional<json::Json> meta{};  // the listing's "_meta"
};

// Lists the tools of every connected MCP server; asked only when a run offers
// MCP tools directly.
using McpToolLister = std::function<std::expected<std::vector<McpToolInfo>, std::string>()>;

// Delegation mode bits.
inline constexpr int DELEGATION_PARENT = 1;
inline constexpr int DELEGATION_CHILD = 2;

struct ToolSelectionInput {
  const PersistedAssistant& assistant;
  const PersistedSnippet* snippet = nullptr;
  const TurnPromptContext& context;
  int delegation_mode = 0;
  const SkillCatalog& skills;
};

// The ordered tool list of a run: selected, de-duplicated, sorted, and the
// skill tool last. An MCP tool named like a built-in tool is dropped (and
// logged): built-in names are reserved.
std::vector<Tool> select_turn_tools(const ToolSelectionInput& input, const McpToolLister& list_mcp_tools);

// The definition of a listed MCP tool, or nothing when the assistant does not
// offer its server or the tool.
std::optional<Tool> mcp_tool_definition(const McpToolInfo& tool,
                                        const std::map<std::string, PersistedAssistantMcpServerSetting>& allowed);
std::map<std::string, PersistedAssistantMcpServerSetting> allowed_mcp_servers(const PersistedAssistant& assistant);

// The `can_be_target` setting of the assistant's `zarvo_spawn_agent` tool
// (yes unless it is the boolean false).
bool can_be_spawn_target(const PersistedAssistant& assistant);
// Kept out of the delegation targets and refused as a spawn target: an
// assistant run by an outside agent, or one that may not be a target.
bool excluded_from_delegation(const PersistedAssistant& assistant);

std::vector<RuntimeSubagentTarget> build_subagent_targets(const AssistantStore& assistants,
                                                          const PersistedAssistant& current, const ModeScope& modes);

json::Json build_mcp_code_mode_summary(const SandboxPolicy& policy, const ModeScope& modes,
                                       const std::optional<McpCodeModeCatalog>& catalog);

}  // namespace zarvo::api
