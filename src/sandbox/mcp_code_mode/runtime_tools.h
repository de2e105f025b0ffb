#pragma once
// Which catalogue bindings a list of requested tool names stands for: each
// name is tried against the bindings' runtime names, then their bindings,
// remote names and members (trimmed, lower-cased); the first kind of name
// that matches decides.
#include <string>
#include <vector>

#include "commands/ai/code_mode_records.h"

namespace zarvo::sandbox {

commands::ai::McpCodeModeBindingResolution resolve_code_mode_bindings(
    const commands::ai::McpCodeModeCatalog& catalog, const std::vector<std::string>& requested_names);

}  // namespace zarvo::sandbox
