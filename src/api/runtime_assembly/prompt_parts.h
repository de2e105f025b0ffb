#pragma once
// The token estimate of a run's per-turn prompt material and tool schemas.
#include <optional>
#include <string>
#include <vector>

#include "api/runtime_assembly/tool_schemas.h"
#include "json/json.h"

namespace zarvo::api {

std::optional<std::string> render_stable_context_part(const json::Json& part);
std::optional<std::string> render_current_user_prefix_part(const json::Json& part);
std::optional<std::string> render_developer_note(const json::Json& note);

// The runtime prompt text the estimate counts.
std::string render_runtime_prompt(const json::Json& prompt_assembly);
// {"runtimePromptChars", "runtimePromptTokens", "toolCount", "toolSchemaChars", "toolSchemaTokens"}.
json::Json build_prompt_parts(const json::Json& prompt_assembly, const std::vector<Tool>& tools);

}  // namespace zarvo::api
