#pragma once
// The configuration object of a run: one assistant's stored settings turned
// into its tools, instructions, token estimate, model settings, keys and
// delegation targets, checked for the snapshot's required keys.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime_assembly/mentioned_paths.h"
#include "api/runtime_assembly/prompt_context.h"
#include "api/runtime_assembly/run_model.h"
#include "api/runtime_assembly/settings_stores.h"
#include "api/runtime_assembly/skills.h"
#include "api/runtime_assembly/tool_selection.h"
#include "api/runtime_assembly/turn_instructions.h"

namespace zarvo::api {

// Finds the skills of a run; the default reads the skill folders and the
// linked folders of the application database.
using SkillCollector = std::function<std::vector<SkillDocument>(const SnippetStore&)>;

struct TurnAssemblyInput {
  std::filesystem::path data_dir;
  const std::vector<RuntimeMentionedPath>& mentioned_paths;
  RunSettings run_settings;
  std::optional<std::string> system;
  const PersistedAssistant& assistant;
  const AssistantStore& assistants;
  const SnippetStore& snippets;
  const ResolvedModel& model;
  const PersistedSnippet* snippet = nullptr;
  const PersistedCustomConnection* connection = nullptr;
  const std::optional<PersistedUser>& user;
  const TurnPromptContext& context;
  bool child_run = false;
  McpToolLister list_mcp_tools{};  // empty: no MCP server is connected
  SkillCollector collect_skills{};  // empty: the default collector
  LocalClock clock = LocalClock::system();
};

std::expected<json::Json, std::string> assemble_turn_runtime(const TurnAssemblyInput& input);

// The key of the run's provider: the saved key of its provider kind, or for
// "custom" the connection's Authorization header.
std::optional<std::string> resolve_turn_api_key(const ResolvedModel& model, const PersistedCustomConnection* connection,
                                                const std::optional<PersistedUser>& user);
std::vector<std::string> trusted_write_folders(const PersistedAssistant& assistant);

}  // namespace zarvo::api
