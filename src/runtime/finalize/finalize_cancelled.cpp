/*
 * Closes a claimed job whose run was cancelled, in two stages. Inside one write transaction it
 * checks the claim, salvages streamed output, cancels open tool executions and waits, marks
 * attempt, job and run cancelled and appends the matching events. After the commit it passes the
 * same executions to the installed canceller, refreshes the projections and hands a child run's
 * outcome to its parent. The canceller sits in a process-wide slot behind a mutex, so one thread
 * can install it while others finish jobs.
 */
#include "runtime/finalize/finalize_cancelled.h"

#include <fmt/format.h>

#include <mutex>

#include "runtime/finalize/finalize_events.h"
#include "runtime/finalize/journal_replay.h"
#include "runtime/finalize/synthetic_tool_results.h"
#include "runtime/store/jobs.h"
#include "runtime/store/run_waits.h"
#include "util/time.h"

namespace zarvo::runtime::finalize {

namespace {

// Built on first use, so installing a canceller during start-up does not depend on the
// initialisation order of other files.
std::mutex& canceller_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Empty until set_downstream_canceller fills it; read or write it only with canceller_mutex held.
DownstreamCanceller& canceller_slot() {
  static DownstreamCanceller canceller;
  return canceller;
}

}  // namespace

// Replaces the earlier canceller. An empty function turns the downstream step off, since the
// slot's content is tested before it is called.
void set_downstream_canceller(DownstreamCanceller canceller) {
  std::lock_guard lock(canceller_mutex());
  canceller_slot() = std::move(canceller);
}

// An error returned before the commit means the cancel was not stored. One returned after it comes
// from a projection or the hand-over to the parent, with the cancelled state already in the
// database.
std::expected<FinalizeOutcome, std::string> runtime_execute_claimed_job_cancelled(const CancelRequest& request) {
  const auto& job = request.job;
  const auto now = util::now_rfc3339();
  const json::Json reason = {{"code", "cancelled"}, {"message", request.reason}};

  auto connection = store::open_runtime_database();
  if (!connection) return std::unexpected(connection.error().text());
  // Rows still waiting to be coalesced must be in the table the replay reads.
  (void)streaming::drain_streaming_journal(job.attempt_id);
  auto transaction = store::begin_runtime_write_transaction(*connection, "runtime_execute_claimed_job_cancelled");
  if (!transaction) return std::unexpected(transaction.error().text());
  auto& db = transaction->connection();

  // Read inside the write transaction, so the claim it confirms and the writes that rely on it
  // belong together.
  auto guard = finalize_guard_holds(db, job);
  if (!guard) return std::unexpected(guard.error());
  if (!*guard) return FinalizeOutcome::GuardLost;

  if (auto salvaged = salvage_streaming_journal(db, request.run_id, job.job_id, job.attempt_id, now, false); !salvaged) {
    return std::unexpected(salvaged.error());
  }
  // The returned records drive the synthetic results, the tool events and the downstream cancel,
  // so all three cover the same set of executions.
  auto cancelled = store::cancel_active_tool_executions(db, request.run_id, request.reason, now);
  if (!cancelled) {
    return std::unexpected(
        fmt::format("failed to cancel pending tools for run {}: {}", request.run_id, cancelled.error().text()));
  }
  if (auto synthetic = create_synthetic_tool_results(db, request.run_id, *cancelled, RUN_CANCELLED_TOOL_MESSAGE, now,
                                                     {job.job_id, job.attempt_id});
      !synthetic) {
    return std::unexpected(synthetic.error());
  }
  // A wait the run opened before the cancel would otherwise stay pending on a
  // finished run and hold the thread's next interaction behind it.
  if (auto waits = store::cancel_pending_waits_for_run(db, request.run_id, reason, now); !waits) {
    return std::unexpected(
        fmt::format("failed to cancel pending waits for run {}: {}", request.run_id, waits.error().text()));
  }
  // An optional inside an expected: the outer level reports a failed write, while an empty inner
  // one puts a null usage in the attempt event.
  auto usage = record_attempt_usage(db, job.attempt_id, request.usage);
  if (!usage) return std::unexpected(usage.error());
  if (auto marked = store::mark_attempt_cancelled(db, job.attempt_id, reason, now); !marked) {
    return std::unexpected(fmt::format("failed to cancel attempt {}: {}", job.attempt_id, marked.error().text()));
  }
  if (auto marked = store::mark_job_cancelled(db, job.job_id, reason, now); !marked) {
    return std::unexpected(fmt::format("failed to cancel job {}: {}", job.job_id, marked.error().text()));
  }
  // The returned record supplies the thread, parent and result needed after the commit.
  auto run = store::mark_run_cancelled(db, request.run_id, reason, now);
  if (!run) return std::unexpected(fmt::format("failed to cancel run {}: {}", request.run_id, run.error().text()));

  // Collected first, then appended in this order: one event for each cancelled tool, then attempt,
  // job and run. Two cancelled tools give five events.
  std::vector<store::NewRuntimeEvent> events;
  for (const auto& execution : *cancelled) {
    events.push_back(domain_event(store::aggregate::TOOL_EXECUTION, execution.id, store::event_type::TOOL_CANCELLED,
                                  now, request.run_id, job.job_id, job.attempt_id,
                                  {{"callId", execution.call_id ? json::Json(*execution.call_id) : json::Json()},
                                   {"reason", reason},
                                   {"runId", request.run_id},
                                   {"status", "cancelled"},
                                   {"toolName", execution.tool_name}}));
  }
  events.push_back(domain_event(store::aggregate::ATTEMPT, job.attempt_id, store::event_type::ATTEMPT_CANCELLED, now,
                                request.run_id, job.job_id, job.attempt_id,
                                {{"jobId", job.job_id},
                                 {"reason", reason},
                                 {"status", "cancelled"},
                                 {"usage", *usage ? **usage : json::Json()},
                                 {"workerId", job.worker_id}}));
  events.push_back(domain_event(store::aggregate::JOB, job.job_id, store::event_type::JOB_CANCELLED, now, request.run_id,
                                job.job_id, job.attempt_id,
                                {{"kind", job.kind}, {"reason", reason}, {"runId", request.run_id},
                                 {"status", "cancelled"}}));
  events.push_back(domain_event(store::aggregate::RUN, request.run_id, store::event_type::RUN_CANCELLED, now,
                                request.run_id, job.job_id, job.attempt_id,
                                {{"attemptId", job.attempt_id}, {"jobId", job.job_id}, {"reason", reason},
                                 {"status", "cancelled"}}));
  for (const auto& event : events) {
    if (auto appended = store::append_runtime_event(db, event); !appended) {
      return std::unexpected(fmt::format("failed to append {} runtime event: {}", event.type, appended.error().text()));
    }
  }
  if (auto committed = store::commit_runtime_transaction(std::move(*transaction)); !committed) {
    return std::unexpected(fmt::format("failed to commit cancelled runtime execution: {}", committed.error().text()));
  }

  // Copied under the lock but called outside it, so a slow canceller does not hold up other
  // finishing jobs, and one that installs a replacement does not deadlock on the mutex.
  DownstreamCanceller canceller;
  {
    std::lock_guard lock(canceller_mutex());
    canceller = canceller_slot();
  }
  if (canceller) canceller(*cancelled);
  const auto& final_run = run->record;
  const auto& emitters = streaming::projection_emitters();
  // A run without a thread, or an emitter that is not set, is skipped. An emitter's returned value
  // is the error text, so a value here means failure.
  if (final_run.thread_id && emitters.emit_thread) {
    if (auto failed = emitters.emit_thread(*final_run.thread_id)) return std::unexpected(*failed);
  }
  if (emitters.emit_run) {
    if (auto failed = emitters.emit_run(final_run.id)) return std::unexpected(*failed);
  }
  // Only a run with a parent reports back. Unknown assistant fields become JSON null, and a run
  // without a result sends an empty object as payload.
  if (final_run.parent_run_id) {
    auto id = run_assistant_id(final_run);
    auto name = run_assistant_name(final_run);
    const json::Json envelope = {{"assistantId", id ? json::Json(*id) : json::Json()},
                                 {"assistantName", name ? json::Json(*name) : json::Json()},
                                 {"childRunId", final_run.id},
                                 {"payload", final_run.result ? *final_run.result : json::Json::object()},
                                 {"status", "cancelled"},
                                 {"textPreview", request.reason}};
    if (auto failed = hand_child_result(final_run, envelope)) return std::unexpected(*failed);
  }
  return FinalizeOutcome::Finalized;
}

}  // namespace zarvo::runtime::finalize
