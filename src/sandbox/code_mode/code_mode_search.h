#pragma once
// Searching an assistant's code-mode catalogue for servers and bindings: a
// pure function of the catalogue and the input that only discovers, and
// always names the next step (loading exact bindings).
#include "commands/ai/code_mode_records.h"

namespace zarvo::sandbox {

commands::ai::McpCodeModeSearchResult search_code_mode_bindings(const commands::ai::McpCodeModeCatalog& catalog,
                                                                const commands::ai::McpCodeModeSearchInput& input);

}  // namespace zarvo::sandbox
