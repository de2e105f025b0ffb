#pragma once
// The MCP bindings a code-mode "get_tools" call loaded, kept as a context
// item of the run's thread so that later turns can call them again.
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "json/json.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::store {

// Writes (or refreshes) the thread's "mcp_binding_contract" item when the
// execution is a "get_tools" call that did not fail, its run has a thread and
// its outcome lists loaded tools; true when a row was written.
DbResult<bool> build_loaded_code_mode_bindings(Connection& connection, const RunRecord& run,
                                               const ToolExecutionRecord& execution, const json::Json& outcome,
                                               const std::optional<std::string>& source_output_item_id,
                                               std::string_view now);

}  // namespace zarvo::runtime::store
