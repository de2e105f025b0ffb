#pragma once
// The instruction material of a run ("promptAssembly"): the expanded system
// text, stable context parts, developer notes, current-user prefix parts and
// the catalogues of documents, linked folders and artifacts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime_assembly/mentioned_paths.h"
#include "api/runtime_assembly/prompt_context.h"
#include "api/runtime_assembly/run_model.h"
#include "api/runtime_assembly/settings_stores.h"
#include "api/runtime_assembly/tool_selection.h"

namespace zarvo::api {

// The local clock and time zone the texts are written with; tests fix them.
struct LocalClock {
  std::chrono::system_clock::time_point now;
  std::string time_zone;  // IANA name; empty when it cannot be read
  static LocalClock system();
};

struct TurnInstructionsInput {
  const std::vector<RuntimeMentionedPath>& mentioned_paths;
  const PersistedAssistant& assistant;
  const PersistedSnippet* snippet = nullptr;
  std::optional<std::string> system;  // replaces the assistant's prompt, even when empty
  std::optional<std::string> user_name;
  const TurnPromptContext& context;
  const std::vector<Tool>& tools;
  const json::Json& code_mode_summary;
  const std::optional<ImageBackend>& image_backend;
  const SkillCatalog& skills;
  const std::vector<RuntimeSubagentTarget>& targets;
  bool child_run = false;
};

json::Json build_turn_instructions(const TurnInstructionsInput& input, const LocalClock& clock);

std::string expand_prompt_placeholders(std::string_view text, std::string_view ai_name,
                                       const std::optional<std::string>& user_name, const LocalClock& clock);
std::string escape_xml_text(std::string_view text);
std::string format_skill_catalog_line(const runtime::store::RuntimeSkillCatalogEntry& entry);
std::string format_subagent_target_line(const RuntimeSubagentTarget& target);

}  // namespace zarvo::api
