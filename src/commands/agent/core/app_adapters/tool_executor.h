#pragma once
// The one door through which a run hands a model's tool call to the system.
// Three routes by server id: "unknown" answers at once with the deferred-tool
// hint, "zarvo" runs a built-in tool under a native call id, any other id
// calls that MCP server. Every problem becomes a result with the error flag
// set; the call itself never fails.
#include <expected>
#include <string>

#include "commands/agent/core/app_adapters/tool_call_records.h"

namespace zarvo::commands::agent::core {

// Runs the call on the calling thread. `run_token` is the run's own: when it
// fires the built-in call's token fires too and an MCP call is cancelled on
// its server. May be null.
NativeToolResult execute_tool_call(const AppToolExecutor& executor, NativeToolCall call, const ToolCallContext& context,
                                   const framework::CancellationToken* run_token);

// Stores the native or external call id on the call's row, so that a cancel
// of the run can reach the call.
std::expected<void, std::string> persist_external_call_id(const std::string& tool_execution_id,
                                                          const std::string& external_call_id);

// The error flag of an MCP result: its "isError" when present (true only as
// the boolean true), else its "is_error" by the same rule, else false.
bool mcp_result_is_error(const json::Json& result);

}  // namespace zarvo::commands::agent::core
