#pragma once
// The one webhook call of a remote-action turn, recorded as a tool execution
// of the run ("remote_action" domain) so that the page shows it like any
// other tool call: opened "running" before the call, closed "completed" with
// the reply or "failed" with the failure text. Each step is one transaction
// (the run touched, the row written, one event) followed by the projections.
#include <expected>
#include <optional>
#include <string>

#include "json/json.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/remote_action_records.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view REMOTE_ACTION_DEFAULT_TOOL_NAME = "Remote Action";

std::expected<store::ToolExecutionRecord, std::string> runtime_executor_create_remote_action_tool(
    const scheduler::ClaimedJob& job, const store::RunRecord& run, const store::RuntimeRemoteActionConfig& config,
    const json::Json& payload);

std::expected<store::ToolExecutionRecord, std::string> runtime_executor_complete_remote_action_tool(
    const scheduler::ClaimedJob& job, const store::RunRecord& run, const store::ToolExecutionRecord& execution,
    const json::Json& outcome);

std::expected<store::ToolExecutionRecord, std::string> runtime_executor_fail_remote_action_tool(
    const scheduler::ClaimedJob& job, const store::RunRecord& run, const store::ToolExecutionRecord& execution,
    const std::string& message, const std::optional<json::Json>& outcome);

}  // namespace zarvo::runtime::executor
