/*
 * Exposes scheduler operations as commands that share one path. A handler reads its record,
 * returns the reader's failure if that did not work, and otherwise passes a lambda to
 * on_blocking_pool. The lambda calls the scheduler and turns the result into JSON text, which goes
 * back to the caller as raw JSON, while a scheduler error becomes a failed command. The handlers
 * keep no state between calls, and they become reachable once register_scheduler_control_commands
 * has bound them to their names.
 */
#include "commands/runtime/run_control/scheduler_control_commands.h"

#include "commands/conversations/app_db_job.h"
#include "commands/runtime/run_control_inputs.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "runtime/scheduler/resume_retry.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/scheduler/stuck_cancelling_reaper.h"

namespace zarvo::commands::runtime::run_control {
namespace {

namespace sched = zarvo::runtime::scheduler;
using framework::CommandResult;
using framework::Invocation;

// The scheduler writes and waits on the database: off the command's thread.
template <class F>
CommandResult on_blocking_pool(Invocation& call, F fn) {
  // The result is used on the next line, so this call waits for fn to finish. An error here may
  // come from fn or from running it, and both are reported the same way.
  auto text = conversations::run_blocking(*call.app, std::move(fn));
  if (!text) return framework::fail(text.error());
  // fn must return text that is already complete JSON, because it is wrapped as raw JSON and not
  // encoded again as a string.
  return framework::RawJson{std::move(*text)};
}

CommandResult claim_next_job_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<ClaimNextJobInput>("input");
  // The reader has to be tested before input is used: after a failed read its contents mean
  // nothing, and no scheduler work may start from them.
  if (!a) return a.failure();
  // The input is captured by value, so the lambda owns its data while it runs on another thread
  // and does not depend on the handler's locals.
  return on_blocking_pool(call, [input]() -> sched::OpResult<std::string> {
    auto claimed = sched::claim_next_job(sched::ClaimNextJobInput{input.worker_id, input.lease_ms, input.queue});
    if (!claimed) return std::unexpected(claimed.error());
    // There are two layers to unwrap: the outer one holds an error, the inner one is empty when no
    // job was claimed. An empty claim is a success and answers the JSON literal null, so a worker
    // can tell an idle queue from a failure.
    return *claimed ? sched::to_json_text(**claimed) : std::string("null");
  });
}

CommandResult heartbeat_attempt_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<HeartbeatAttemptInput>("input");
  if (!a) return a.failure();
  return on_blocking_pool(call, [input]() -> sched::OpResult<std::string> {
    auto beat =
        sched::heartbeat_attempt(sched::HeartbeatAttemptInput{input.attempt_id, input.worker_id, input.lease_ms});
    if (!beat) return std::unexpected(beat.error());
    return sched::to_json_text(*beat);
  });
}

CommandResult cancel_run_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<CancelRunInput>("input");
  if (!a) return a.failure();
  return on_blocking_pool(call, [input]() -> sched::OpResult<std::string> {
    auto cancelled = sched::cancel_run(input.run_id, input.reason);
    if (!cancelled) return std::unexpected(cancelled.error());
    return sched::to_json_text(*cancelled);
  });
}

CommandResult reclaim_expired_jobs_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<ReclaimExpiredJobsInput>("input");
  if (!a) return a.failure();
  return on_blocking_pool(call, [input]() -> sched::OpResult<std::string> {
    auto reclaimed = sched::reclaim_expired_jobs(input.queue, input.limit);
    if (!reclaimed) return std::unexpected(reclaimed.error());
    // The count is taken from the job ids, not the run ids: two reclaimed jobs give reclaimedCount
    // 2 even if the run list has another length. The ordered type keeps the keys in the order
    // written here.
    nlohmann::ordered_json out{{"reclaimedCount", reclaimed->job_ids.size()},
                               {"reclaimedJobIds", reclaimed->job_ids},
                               {"reclaimedRunIds", reclaimed->run_ids}};
    return out.dump();
  });
}

CommandResult resume_thread_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<ResumeThreadInput>("input");
  if (!a) return a.failure();
  return on_blocking_pool(call, [input]() -> sched::OpResult<std::string> {
    auto resumed = sched::runtime_resume_thread(input.thread_id);
    if (!resumed) return std::unexpected(resumed.error());
    return sched::to_json_text(*resumed);
  });
}

CommandResult retry_run_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<RetryRunInput>("input");
  if (!a) return a.failure();
  return on_blocking_pool(call, [input]() -> sched::OpResult<std::string> {
    auto retried = sched::runtime_retry_run(input.run_id, input.mode);
    if (!retried) return std::unexpected(retried.error());
    return sched::to_json_text(*retried);
  });
}

CommandResult reap_stuck_cancelling_runs_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<ReapStuckCancellingRunsInput>("input");
  if (!a) return a.failure();
  return on_blocking_pool(call, [input]() -> sched::OpResult<std::string> {
    // The caller chooses the limit and the threshold, but the backoff comes from the scheduler
    // itself. The limit is passed before the threshold, which is easy to swap by mistake.
    auto reaped = sched::runtime_reap_stuck_cancelling_runs(sched::reaper_backoff(), input.limit,
                                                             input.stuck_threshold_ms);
    if (!reaped) return std::unexpected(reaped.error());
    return sched::to_json_text(*reaped);
  });
}

}  // namespace

// The handlers have internal linkage, so this function is the way in from other files. The strings
// are what callers send, and renaming one breaks them without a compile error.
void register_scheduler_control_commands(framework::CommandRouter& router) {
  router.set_handler("runtime_claim_next_job", claim_next_job_command);
  router.set_handler("runtime_heartbeat_attempt", heartbeat_attempt_command);
  router.set_handler("runtime_cancel_run", cancel_run_command);
  router.set_handler("runtime_reclaim_expired_jobs", reclaim_expired_jobs_command);
  router.set_handler("runtime_resume_thread", resume_thread_command);
  router.set_handler("runtime_retry_run", retry_run_command);
  router.set_handler("runtime_reap_stuck_cancelling_runs", reap_stuck_cancelling_runs_command);
}

}  // namespace zarvo::commands::runtime::run_control
