#pragma once
// Suspending a run on a tool approval wait: the tool execution waits, a wait
// for the user and its blocking dependency are created, the run waits and the
// attempt and job are handed off as completed, in one transaction. The pause
// only happens while the run is still running and this worker still holds the
// job's claim: a cancel or a reclaim that landed first wins.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "json/json.h"
#include "database/sqlite.h"
#include "runtime/store/runtime_events.h"
#include "json/record.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/tool_executions.h"
#include "runtime/scheduler/scheduler_operations.h"

namespace zarvo::runtime::executor {

enum class PauseOutcome {
  Paused,
  // The run was no longer running (a cancel came first) or the claim was
  // lost; nothing was written.
  Cancelled,
};

struct ToolWaitRequest {
  std::string wait_id;
  std::string kind;           // "tool_approval" or "memory_approval"
  std::string description;
  json::Json request_payload;  // title, message, toolName, serverId, args, approvalType, mcpBindings
};

// The wait a tool call of `tool_name` on `server_id` with `args` asks for.
ToolWaitRequest build_tool_wait_request(std::string_view tool_name, std::string_view server_id, const json::Json& args);

// The model's question to the user ("request_user_input").
struct RequestUserInputToolArgs {
  std::string question;
  std::optional<std::string> reason;
  std::optional<json::Json> data;
};
std::expected<RequestUserInputToolArgs, std::string> parse_request_user_input_args(
    const store::ToolExecutionRecord& execution);
// A "human_reply" wait: the trimmed question, described by the reason when
// it says something. Fails on a blank question.
std::expected<ToolWaitRequest, std::string> build_user_input_wait_request(std::string_view tool_name,
                                                                          const RequestUserInputToolArgs& args);
// Suspends the run until the user answers the question.
// Each pause writes `usage`, the attempt's token usage so far, to the attempt
// it closes.
std::expected<PauseOutcome, std::string> runtime_executor_pause_for_user_input(
    const scheduler::ClaimedJob& job, const store::ToolExecutionRecord& execution, const RequestUserInputToolArgs& args,
    const std::optional<store::AttemptTokenUsage>& usage = std::nullopt);

// Suspends the run until the user has reviewed the sandbox writes that
// `result` left pending; the result is kept on the waiting execution. Fails
// without writing when nothing is pending.
std::expected<PauseOutcome, std::string> runtime_executor_pause_for_sandbox_write_back(
    const scheduler::ClaimedJob& job, const store::ToolExecutionRecord& execution, const json::Json& result,
    const std::optional<store::AttemptTokenUsage>& usage = std::nullopt);

// Inside a pause: the attempt (its usage recorded) and the job end as
// completed with the outcome "waiting", with their events; resolving the wait
// queues the next job. `adjust_event` may add to each event.
database::DbResult<void> hand_off_attempt_for_wait(
    database::Connection& db, const scheduler::ClaimedJob& job, const std::string& wait_id,
    const std::optional<store::AttemptTokenUsage>& usage, const std::string& now,
    const std::function<void(store::NewRuntimeEvent&)>& adjust_event = {});

std::expected<PauseOutcome, std::string> runtime_executor_pause_for_tool_wait(const scheduler::ClaimedJob& job,
                                                                             std::string_view tool_execution_id,
                                                                             std::string_view server_id,
                                                                             const std::optional<store::AttemptTokenUsage>& usage = std::nullopt);

}  // namespace zarvo::runtime::executor

namespace zarvo::json {

template <>
struct Record<runtime::executor::RequestUserInputToolArgs> {
  using T = runtime::executor::RequestUserInputToolArgs;
  static constexpr auto layout = record<T>("RequestUserInputToolArgs", field("question", &T::question),
                                           field("reason", &T::reason).defaulted(),
                                           field("data", &T::data).defaulted());
};

}  // namespace zarvo::json
