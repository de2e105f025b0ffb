#pragma once
// Loading code-mode bindings: resolving the names the model asks for against
// the catalogue, the result that hands it their TypeScript contract, and the
// two guards of a later execution (the names must have been loaded by an
// earlier get-tools call of the conversation; the loaded ones are marked
// executable for that execution).
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/ai/code_mode_records.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::sandbox {

struct CodeModeBindingResolution {
  std::vector<commands::ai::McpCodeModeToolBinding> matches;  // each binding once, in match order
  std::vector<commands::ai::McpCodeModeToolMatch> ambiguous;
  std::vector<std::string> missing;  // trimmed
};

// Each name, trimmed and compared without letter case, against the bindings'
// runtimeName, binding, remoteName and member in that order: the first field
// with any match decides.
CodeModeBindingResolution resolve_code_mode_bindings(const commands::ai::McpCodeModeCatalog& catalog,
                                                     const std::vector<std::string>& names);

commands::ai::McpCodeModeGetToolsResult run_sandbox_get_tools_tool(const commands::ai::McpCodeModeCatalog& catalog,
                                                                   const commands::ai::McpCodeModeGetToolsInput& input);

// The catalogue with the requested bindings executable and the counts redone;
// "Unknown loaded tool names: …" or "Ambiguous loaded tool names, use exact
// bindings: …".
std::expected<commands::ai::McpCodeModeCatalog, std::string> mark_loaded_code_mode_bindings(
    commands::ai::McpCodeModeCatalog catalog, const std::vector<std::string>& requested);

std::set<std::string> catalog_binding_names(const commands::ai::McpCodeModeCatalog& catalog);

// The requested names (trimmed) that no completed get-tools call before the
// current execution loaded while they are still in the catalogue.
std::vector<std::string> find_unloaded_tool_names(const std::vector<runtime::store::ToolExecutionRecord>& executions,
                                                  const std::string& current_execution_id,
                                                  const std::vector<std::string>& requested,
                                                  const std::set<std::string>& catalog_names);
// The same read from the runtime database (blocking).
std::expected<std::vector<std::string>, std::string> load_unloaded_tool_names(
    const std::string& current_execution_id, const std::vector<std::string>& requested,
    const std::set<std::string>& catalog_names);

}  // namespace zarvo::sandbox
