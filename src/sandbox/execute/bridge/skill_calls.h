#pragma once
// The skill functions that sandboxed code calls through the bridge and the
// host serves: "search" lists the execution's trusted skill packages, "get"
// returns one skill's instructions, "read_file" one of its package files.
// Skill scripts run inside the sandbox and are refused here.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/ai/code_mode_records.h"
#include "json/json.h"
#include "sandbox/execute/bridge/bridge_protocol.h"

namespace zarvo::sandbox {

using SkillPackages = std::vector<commands::ai::McpCodeModeSkillPackage>;

std::optional<std::string> skill_lookup_key(const json::Json& args);
std::string normalize_skill_key(std::string_view key);
const commands::ai::McpCodeModeSkillPackage* find_code_mode_skill(const SkillPackages& packages, std::string_view key);

json::Json search_code_mode_skills(const SkillPackages& packages, const json::Json& args);
std::expected<json::Json, std::string> get_code_mode_skill(const SkillPackages& packages, const json::Json& args);
// `app_data_dir` absent: "Failed to resolve app data dir: {}" with `app_data_error`.
std::expected<json::Json, std::string> read_code_mode_skill_file(const SkillPackages& packages, const json::Json& args,
                                                                 const std::optional<std::filesystem::path>& app_data_dir,
                                                                 const std::string& app_data_error);
std::expected<std::string, std::string> validate_skill_file_path(std::string_view path);

McpBridgeResponse handle_skill_bridge_call(const McpBridgeCall& call, const commands::ai::McpCodeModeToolBinding& binding,
                                           const commands::ai::McpCodeModeSkillTool& skill,
                                           const SkillPackages& packages,
                                           const std::optional<std::filesystem::path>& app_data_dir,
                                           const std::string& app_data_error);

}  // namespace zarvo::sandbox
