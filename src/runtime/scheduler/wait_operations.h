#pragma once
// Waits and tool executions as the page and the HTTP API drive them: create,
// resolve, answer, cancel and expire waits; start, complete, fail and suspend
// tool executions. Each operation is one frame: the clock read once, one
// IMMEDIATE transaction under the operation's name, one event per changed
// row, the commit, then attempt tokens, projections and waking the lanes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::scheduler {

// ---- inputs (declaration order is the order of the array form) ----

struct CreateWaitInput {
  std::string run_id;
  std::string kind;
  std::optional<std::string> description;
  std::string target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> target_run_id;
  json::Json request_payload;
  std::optional<std::string> call_id;
  std::optional<std::string> source_tool_execution_id;
  std::optional<std::string> expires_at;
};

struct ResolveWaitInput {
  std::string wait_id;
  std::string action;
  std::optional<json::Json> payload;
};

struct SubmitWaitReplyInput {
  std::string wait_id;
  std::string text;
  std::optional<json::Json> content_json;
  std::optional<std::string> client_token;
};

struct CancelWaitInput {
  std::string wait_id;
  std::optional<std::string> reason;
};

struct ExpirePendingWaitsInput {
  std::optional<std::int64_t> limit;
};

struct StartToolExecutionInput {
  std::string run_id;
  std::int64_t turn = 0;
  std::optional<std::string> call_id;
  std::string domain;
  std::string tool_name;
  std::optional<json::Json> args_json;
};

struct CompleteToolExecutionInput {
  std::string tool_execution_id;
  std::optional<json::Json> outcome_json;
};

struct FailToolExecutionInput {
  std::string tool_execution_id;
  std::string error_text;
  std::optional<json::Json> outcome_json;
};

struct WaitToolExecutionInput {
  std::string tool_execution_id;
  std::string kind;
  std::optional<std::string> description;
  std::string target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> target_run_id;
  json::Json request_payload;
  std::optional<std::string> call_id;
  std::optional<std::string> expires_at;
};

// ---- results ----

struct CreateWaitResult {
  std::string wait_id;
  std::string run_id;
  std::string status;
};

// `resumed_job_id` is none when the run was not queued: it still waits on
// another of its waits, or a job of it is still open.
struct ResolveWaitResult {
  std::string wait_id;
  std::string run_id;
  std::string status;
  std::optional<std::string> resumed_job_id;
};

struct SubmitWaitReplyResult {
  std::string wait_id;
  std::string run_id;
  std::string status;
  std::optional<std::string> resumed_job_id;
  std::string user_output_item_id;
};

struct CancelWaitResult {
  std::string wait_id;
  std::string run_id;
  std::string status;
  std::string run_status;
};

struct ExpirePendingWaitsResult {
  std::int64_t expired_count = 0;
  std::vector<std::string> expired_wait_ids;
  std::vector<std::string> failed_run_ids;
};

struct ToolExecutionResult {
  std::string tool_execution_id;
  std::string run_id;
  std::string status;
};

struct WaitToolExecutionResult {
  std::string tool_execution_id;
  std::string run_id;
  std::string wait_id;
  std::string status;
};

// ---- projections after a commit ----

// What a committed operation changed, in the order the page is told: the
// threads, then each run with its ancestors, then the waits.
struct ProjectionTargets {
  std::vector<std::string> thread_ids;
  std::vector<std::string> run_ids;
  std::vector<std::string> wait_ids;
};

// Sends the projections of one committed operation. It reports nothing: a
// failure is logged, since the change stands and a caller that saw an error
// would send its request again.
using ProjectionSink = std::function<void(std::string_view operation, const ProjectionTargets&)>;

// A sink over the given emitters: threads, then runs, then waits, stopping
// at the first failure, which is logged.
ProjectionSink projection_sink(ProjectionEmitters emitters);
// The sink of the scheduler's own emitters (see `set_projection_emitters`).
ProjectionSink scheduler_projection_sink();

// ---- what other layers do after a wait ends ----

// Hands the end of a child run to its parent (the delegation layer installs
// it): status "failed" or "cancelled", a short text and the run's record.
using ChildOutcomeHandler = std::function<OpResult<void>(const store::RunRecord& run, std::string_view status,
                                                         std::string_view text, const json::Json& payload)>;
void set_child_outcome_handler(ChildOutcomeHandler handler);

// A tool call that the runtime will no longer wait for, in the domain that
// runs it ("native" or "mcp").
struct DownstreamCall {
  std::string domain;
  std::string call_id;  // the external call id
  std::string tool_name;
};
// Stops calls still running in their servers (the tool layer installs it).
using DownstreamCanceller = std::function<void(const std::vector<DownstreamCall>& calls)>;
void set_downstream_canceller(DownstreamCanceller canceller);

// ---- operations ----


OpResult<CreateWaitResult> create_wait(const CreateWaitInput& input, const ProjectionSink& sink);
OpResult<ResolveWaitResult> resolve_wait(const ResolveWaitInput& input, const ProjectionSink& sink);
OpResult<SubmitWaitReplyResult> submit_wait_reply(const SubmitWaitReplyInput& input, const ProjectionSink& sink);

OpResult<ToolExecutionResult> start_tool_execution(const StartToolExecutionInput& input, const ProjectionSink& sink);
OpResult<ToolExecutionResult> complete_tool_execution(const CompleteToolExecutionInput& input,
                                                      const ProjectionSink& sink);
OpResult<ToolExecutionResult> fail_tool_execution(const FailToolExecutionInput& input, const ProjectionSink& sink);
OpResult<WaitToolExecutionResult> wait_tool_execution(const WaitToolExecutionInput& input,
                                                      const ProjectionSink& sink);

// Cancels the wait and the whole run it belongs to (every pending wait, the
// active tool executions, the open jobs, a running attempt).
OpResult<CancelWaitResult> cancel_wait(const CancelWaitInput& input, const ProjectionSink& sink);

// One pass over the pending waits whose expiry has passed: each expired in a
// transaction of its own, failing its run. A wait whose step fails ends the
// pass with its error (the waits expired before it stay expired) and is left
// alone for a growing back-off, so later passes reach the waits behind it.
OpResult<ExpirePendingWaitsResult> expire_pending_waits(const ExpirePendingWaitsInput& input,
                                                        const ProjectionSink& sink);

// Inside a thread deletion's transaction: the runs of other threads whose
// waits on the deleted runs were cancelled. A run left waiting on nothing is
// queued to resume (the executor reads the cancelled wait); one still waiting
// on other waits stays as it is. Returns the runs it queued (as loaded).
OpResult<std::vector<store::RunRecord>> release_runs_of_cancelled_waits(database::Connection& connection,
                                                                   const std::vector<store::RunWaitRecord>& waits,
                                                                   const std::string& now);

}  // namespace zarvo::runtime::scheduler
