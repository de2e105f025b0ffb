/*
 * Completes a child run from the message it addressed to its parent. One write transaction checks
 * the claim, completes the tool execution, creates an assistant item from the message and closes
 * attempt, job and run with their events. The item is created before the closing steps because its
 * id goes into the job result, the run result and the run event. The finished run is published
 * only after the commit.
 */
#include "runtime/finalize/finalize_child_result.h"

#include <fmt/format.h>

#include "runtime/finalize/finalize_events.h"
#include "runtime/store/jobs.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/output_item_creation.h"
#include "util/time.h"

namespace zarvo::runtime::finalize {

namespace {
constexpr std::string_view LABEL = "runtime_execute_claimed_job_explicit_child_result";
// Written as the run's finishReason and as the outcome in the job result and the attempt and job
// events, so rows and events agree on how the run ended.
constexpr std::string_view OUTCOME = "child_result";
}  // namespace

// An error before the commit means the completion was not stored; an error from
// publish_completed_run arrives when the run is already stored as completed.
std::expected<FinalizeOutcome, std::string> runtime_execute_claimed_job_explicit_child_result(
    const ChildResultRequest& request) {
  const auto& job = request.job;
  const auto& run_id = request.run.id;
  const auto& execution = request.tool_execution;
  const auto now = util::now_rfc3339();
  // Stays empty when the execution has no start time or either time fails to parse, and the event
  // then carries a null durationMs rather than a misleading zero. A start 1250 ms before now gives
  // 1250.
  std::optional<std::int64_t> duration;
  if (execution.started_at) {
    auto started = util::parse_rfc3339_millis(*execution.started_at);
    auto ended = util::parse_rfc3339_millis(now);
    if (started && ended) duration = *ended - *started;
  }
  // Missing data becomes JSON null, so the tool outcome and the run result have a data key either
  // way.
  const json::Json data = request.data ? *request.data : json::Json();
  const json::Json outcome = {{"data", data},
                              {"delivered", true},
                              {"message", request.message},
                              {"messageType", "result"},
                              {"waitingForResponse", false}};

  auto connection = store::open_runtime_database();
  if (!connection) {
    return std::unexpected(fmt::format("failed to open runtime database: {}", connection.error().text()));
  }
  // Immediate, like the other finalizes: the guard read and the writes after
  // it see one state.
  auto transaction = store::begin_runtime_write_transaction(*connection, LABEL);
  if (!transaction) return std::unexpected(transaction.error().text());
  auto& db = transaction->connection();
  // Checked inside the transaction and ahead of the first write, so a worker that lost its claim
  // changes none of these rows.
  auto guard = finalize_guard_holds(db, job);
  if (!guard) return std::unexpected(guard.error());
  if (!*guard) return FinalizeOutcome::GuardLost;

  if (auto touched = store::touch_run_progress(db, run_id, now); !touched) {
    return std::unexpected(fmt::format("failed to update run progress for {}: {}", run_id, touched.error().text()));
  }
  if (auto done = store::mark_tool_execution_completed(db, execution.id, outcome, now, duration); !done) {
    return std::unexpected(
        fmt::format("failed to complete explicit-result tool execution {}: {}", execution.id, done.error().text()));
  }
  // Returns the error text on failure and nothing on success, so a value means the append failed.
  // `what` serves only to name the event in that text.
  auto append = [&](store::NewRuntimeEvent event, std::string_view what) -> std::optional<std::string> {
    if (auto appended = store::append_runtime_event(db, event); !appended) {
      return fmt::format("failed to append explicit-result {} event: {}", what, appended.error().text());
    }
    return std::nullopt;
  };
  if (auto failed = append(domain_event(store::aggregate::TOOL_EXECUTION, execution.id,
                                        store::event_type::TOOL_COMPLETED, now, run_id, job.job_id, job.attempt_id,
                                        {{"runId", run_id},
                                         {"callId", execution.call_id ? json::Json(*execution.call_id) : json::Json()},
                                         {"toolName", execution.tool_name},
                                         {"messageType", "result"},
                                         {"durationMs", duration ? json::Json(*duration) : json::Json()},
                                         {"status", "completed"}}),
                           store::event_type::TOOL_COMPLETED)) {
    return std::unexpected(*failed);
  }

  // The message is passed on as structured content, as plain text and as a provider payload with
  // the assistant role. The metadata given with them ties the item to the tool execution it came
  // from.
  const json::Json content = json::Json::array({{{"type", "text"}, {"text", request.message}}});
  const json::Json provider_payload = {{"content", content}, {"role", "assistant"}};
  auto created = streaming::create_output_item(
      db,
      streaming::NewMessageItem{run_id, "assistant", content, request.message, provider_payload, now,
                                json::Json{{"kind", "agent_message_result"}, {"toolExecutionId", execution.id}}},
      streaming::EventContext{job.job_id, job.attempt_id});
  if (!created) return std::unexpected(created.error());
  const std::string item_id = *created;
  // Both textPreview and result hold the whole message; it is not shortened here.
  const json::Json run_result = {{"finishReason", OUTCOME}, {"outputItemId", item_id}, {"textPreview", request.message},
                                 {"result", request.message}, {"data", data}};

  // The outer level reports a failed write; an empty inner optional becomes a null usage in the
  // attempt event.
  auto usage = record_attempt_usage(db, job.attempt_id, request.usage);
  if (!usage) return std::unexpected(usage.error());
  if (auto done = store::mark_attempt_completed(db, job.attempt_id, now); !done) {
    return std::unexpected(fmt::format("failed to complete attempt {}: {}", job.attempt_id, done.error().text()));
  }
  const json::Json job_result = {{"status", "completed"}, {"kind", job.kind}, {"outcome", OUTCOME},
                                 {"result", request.message}, {"outputItemId", item_id}};
  if (auto done = store::mark_job_completed(db, job.job_id, job_result, now); !done) {
    return std::unexpected(fmt::format("failed to complete job {}: {}", job.job_id, done.error().text()));
  }
  auto completed = store::mark_run_completed(db, run_id, run_result, item_id, now);
  if (!completed) {
    return std::unexpected(
        fmt::format("failed to complete run {} from child result: {}", run_id, completed.error().text()));
  }
  // The record as it stands after completion, kept for publishing; request.run was filled in by
  // the caller before these writes.
  const store::RunRecord run = completed->record;

  // Ordered attempt, job, run, after the tool event appended above. Each event is paired with its
  // type, which append puts in its error text.
  const std::pair<store::NewRuntimeEvent, std::string_view> events[] = {
      {domain_event(store::aggregate::ATTEMPT, job.attempt_id, store::event_type::ATTEMPT_COMPLETED, now, run_id,
                    job.job_id, job.attempt_id,
                    {{"jobId", job.job_id},
                     {"workerId", job.worker_id},
                     {"status", "completed"},
                     {"outcome", OUTCOME},
                     {"usage", *usage ? **usage : json::Json()}}),
       store::event_type::ATTEMPT_COMPLETED},
      {domain_event(store::aggregate::JOB, job.job_id, store::event_type::JOB_COMPLETED, now, run_id, job.job_id,
                    job.attempt_id,
                    {{"runId", run_id}, {"status", "completed"}, {"kind", job.kind}, {"outcome", OUTCOME}}),
       store::event_type::JOB_COMPLETED},
      {domain_event(store::aggregate::RUN, run_id, store::event_type::RUN_COMPLETED, now, run_id, job.job_id,
                    job.attempt_id,
                    {{"jobId", job.job_id},
                     {"attemptId", job.attempt_id},
                     {"status", "completed"},
                     {"finishReason", OUTCOME},
                     {"outputItemId", item_id},
                     {"textPreview", request.message}}),
       store::event_type::RUN_COMPLETED},
  };
  for (const auto& [event, what] : events) {
    if (auto failed = append(event, what)) return std::unexpected(*failed);
  }
  // `db` refers into the transaction that is moved away here, so no later statement may use it.
  if (auto committed = store::commit_runtime_transaction(std::move(*transaction)); !committed) {
    return std::unexpected(
        fmt::format("failed to commit explicit child result execution: {}", committed.error().text()));
  }
  // Waits for the commit, so whoever is told about the run can already read it as completed.
  if (auto failed = publish_completed_run(run, item_id, request.message)) return std::unexpected(*failed);
  return FinalizeOutcome::Finalized;
}

}  // namespace zarvo::runtime::finalize
