/*
 * Ends a run's waits, tool executions and jobs as cancelled, closes the run itself, and passes the
 * outcome to its parent. A CancelTexts value supplies the wording, and the rows changed are
 * gathered in a CancelledWork, which the later steps read to resolve dependencies and write
 * events. The database steps share the caller's connection and one timestamp and stop at the first
 * error, by which time earlier rows are already changed, so they belong in one transaction that
 * the caller abandons on failure. Telling the parent works without that connection and comes after
 * the commit.
 */
#include "runtime/scheduler/cancellation_steps.h"

#include <fmt/format.h>

#include "runtime/finalize/synthetic_tool_results.h"
#include "runtime/scheduler/child_runs.h"
#include "runtime/scheduler/run_dependants.h"
#include "runtime/store/jobs.h"
#include "runtime/store/json_values.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;
namespace st = store;

}  // namespace

Json cancellation_record(const std::string& reason) { return Json{{"code", "cancelled"}, {"message", reason}}; }

// One reason fills the stored record, the event reason and the tool error. The answer written for
// the model is a fixed sentence instead, so the user's own wording does not appear in the
// synthetic tool results.
CancelTexts user_cancel_texts(const std::string& reason) {
  return {cancellation_record(reason), Json(reason), reason,
          "Tool execution cancelled because the run was cancelled."};
}

// All rows are changed first and the events follow, grouped as waits, tools, then jobs. A run with
// nothing open passes through with empty lists and no events.
OpResult<CancelledWork> cancel_open_work(database::Connection& c, const st::RunRecord& run, const CancelTexts& texts,
                                         const std::string& now) {
  CancelledWork work;
  work.run = run;
  auto waits = st::cancel_pending_waits_for_run(c, run.id, texts.record, now);
  if (!waits) return std::unexpected(fmt::format("failed to cancel waits for run {}: {}", run.id, db_cause(waits)));
  work.waits = std::move(*waits);
  // The waits kept here serve twice: they yield the child runs to cascade to, and the loop below
  // resolves the dependencies recorded under their ids.
  work.joined_children = collect_cancel_cascade_targets(work.waits);
  auto tools = st::cancel_active_tool_executions(c, run.id, texts.tool_error, now);
  if (!tools) return std::unexpected(fmt::format("failed to cancel tools for run {}: {}", run.id, db_cause(tools)));
  work.tools = std::move(*tools);
  // Every tool call the model asked for gets an answer, so the conversation
  // stays well formed when it is shown or continued.
  auto answered = finalize::create_synthetic_tool_results(c, run.id, work.tools, texts.synthetic_result, now, {});
  if (!answered) return std::unexpected(answered.error());
  auto jobs = st::cancel_open_jobs_for_run(c, run.id, texts.record, now);
  if (!jobs) return std::unexpected(fmt::format("failed to cancel jobs for run {}: {}", run.id, db_cause(jobs)));
  // A dependency is a row of its own, found by its kind and the wait's id. Cancelling the wait
  // above leaves a separate step to settle it, and it gets the same record as the wait.
  for (const auto& wait : work.waits) {
    if (auto resolved = st::resolve_run_dependencies(c, st::DEPENDENCY_KIND_WAIT, wait.id, texts.record, now);
        !resolved) {
      return std::unexpected(
          fmt::format("failed to resolve cancelled wait dependency {}: {}", wait.id, db_cause(resolved)));
    }
    auto ok = append_event(c,
                           domain_event(st::event_type::WAIT_CANCELLED, st::aggregate::WAIT, wait.id, now, run.id,
                                        std::nullopt, std::nullopt,
                                        Json{{"reason", texts.event_reason}, {"runId", run.id}, {"status", "cancelled"}}),
                           "failed to append wait.cancelled event: ");
    if (!ok) return std::unexpected(ok.error());
  }
  for (const auto& tool : work.tools) {
    auto ok = append_event(c,
                           domain_event(st::event_type::TOOL_CANCELLED, st::aggregate::TOOL_EXECUTION, tool.id, now,
                                        run.id, std::nullopt, std::nullopt,
                                        Json{{"callId", st::optional_text_json(tool.call_id)},
                                             {"reason", texts.event_reason},
                                             {"runId", run.id},
                                             {"toolName", tool.tool_name}}),
                           "failed to append tool.cancelled event: ");
    if (!ok) return std::unexpected(ok.error());
  }
  // Cancelled jobs are used for these events and are not part of CancelledWork, so a caller that
  // needs them has to extend that struct.
  for (const auto& job : *jobs) {
    auto ok = append_event(c,
                           domain_event(st::event_type::JOB_CANCELLED, st::aggregate::JOB, job.id, now, run.id, job.id,
                                        std::nullopt,
                                        Json{{"reason", texts.event_reason}, {"runId", run.id}, {"status", "cancelled"}}),
                           "failed to append job.cancelled event: ");
    if (!ok) return std::unexpected(ok.error());
  }
  return work;
}

// The open work is closed before the run row changes, so the run.cancelled event comes after the
// events of its waits, tools and jobs.
OpResult<CancelledWork> finish_run_cancelled(database::Connection& c, const st::RunRecord& run,
                                             const std::string& reason, const std::string& now) {
  const auto texts = user_cancel_texts(reason);
  auto work = cancel_open_work(c, run, texts, now);
  if (!work) return work;
  auto cancelled = st::mark_run_cancelled(c, run.id, texts.record, now);
  if (!cancelled) return std::unexpected(fmt::format("failed to cancel run {}: {}", run.id, db_cause(cancelled)));
  // Until here work->run is the copy the caller passed in. The stored row replaces it, so the
  // returned record shows the cancelled state.
  work->run = cancelled->record;
  auto ok = append_event(c,
                         domain_event(st::event_type::RUN_CANCELLED, st::aggregate::RUN, run.id, now, run.id,
                                      std::nullopt, std::nullopt, Json{{"reason", reason}, {"status", "cancelled"}}),
                         "failed to append run.cancelled event: ");
  if (!ok) return std::unexpected(ok.error());
  return work;
}

// A run without a parent succeeds with nothing done. The payload comes from the record passed in,
// so pass the one returned by finish_run_cancelled: a copy loaded before the cancel may have no
// result yet, and the parent would then receive an empty object.
OpResult<void> tell_parent_of_cancellation(const st::RunRecord& run, const std::string& preview) {
  if (!run.parent_run_id) return {};
  auto envelope =
      child_run_outcome_envelope(run, child_status::CANCELLED, preview, run.result ? *run.result : Json::object());
  return runtime_delegation_finalize_child_run_completion(run, envelope);
}

}  // namespace zarvo::runtime::scheduler
