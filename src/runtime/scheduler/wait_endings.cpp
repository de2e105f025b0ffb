// Waits that end without an answer: the user's cancellation, expiry, and the
// waits a thread deletion cancelled under other threads' runs.
#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "logger/logger.h"
#include "runtime/finalize/synthetic_tool_results.h"
#include "runtime/scheduler/item_backoff.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/scheduler/wait_operations.h"
#include "runtime/scheduler/wait_steps.h"
#include "runtime/store/jobs.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"
#include "runtime/scheduler/runtime_frame.h"
#include "util/text.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;
namespace st = store;

// What one wait's ending changed, and what to do once it is committed.
struct Ending {
  // Begins as the row loaded in the transaction and is replaced by the updated row if the run is
  // ended there.
  st::RunRecord run;  // as it stands after the transaction
  // The waits whose projections are refreshed afterwards. An expiry puts its own wait here first;
  // a cancellation starts empty, because the sweep over the run's pending waits adds the target
  // with the others.
  std::vector<std::string> wait_ids;
  // Set only when this transaction itself closed a running attempt, so a worker is not signalled
  // for an attempt that had already ended.
  std::optional<std::string> attempt_to_stop;
  std::optional<std::string> joined_child;
  // Stays false when the run was already in a terminal status. An expiry reads it to decide
  // whether to report a failed run and tell the parent.
  bool run_changed = false;
  // Collected inside the transaction but acted on after it, because a call to another server
  // cannot be rolled back.
  std::vector<DownstreamCall> downstream{};
};

// Guards both hook slots below. Like them it is allocated once and never deleted, so a thread
// still running during static destruction does not meet a destroyed object.
std::mutex& hooks_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
ChildOutcomeHandler& child_outcome_handler() {
  static auto* handler = new ChildOutcomeHandler;
  return *handler;
}
DownstreamCanceller& downstream_canceller() {
  static auto* canceller = new DownstreamCanceller;
  return *canceller;
}

// The calls of the cancelled executions that a server may still be running,
// sorted by call id.
std::vector<DownstreamCall> cancellable_calls(const std::vector<st::ToolExecutionRecord>& executions) {
  std::vector<DownstreamCall> calls;
  for (const auto& execution : executions) {
    // An execution without an external call id is passed over, since there is no id to cancel it
    // by, and so is one from a domain other than these two.
    if (!execution.external_call_id || (execution.domain != "native" && execution.domain != "mcp")) continue;
    calls.push_back({execution.domain, *execution.external_call_id, execution.tool_name});
  }
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.call_id < b.call_id; });
  return calls;
}

// Tells the parent of a child run how the child ended; a failure is logged,
// the child's end being committed already.
void hand_to_parent(std::string_view operation, const st::RunRecord& run, std::string_view status,
                    std::string_view text, const Json& payload) {
  if (!run.parent_run_id) return;
  ChildOutcomeHandler handler;
  {
    // The handler is copied under the lock and called outside it. Calling it with the lock held
    // would block the setters meanwhile, and a handler that itself set a hook would deadlock.
    std::lock_guard lock(hooks_mutex());
    handler = child_outcome_handler();
  }
  if (!handler) return;
  if (auto handed = handler(run, status, text, payload); !handed) {
    logger::log_warning(logger::LogType::System, fmt::format("Handing child run {} to its parent after {} failed: {}",
                                                             run.id, operation, handed.error()));
  }
}

// The texts that differ between the user's cancellation and an expiry.
struct EndingTexts {
  // On expiry this carries a different code from the record of the expired wait, so a sibling that
  // was swept up can be told from the wait that caused it.
  Json sibling_record;      // the cancelled waits, tools and jobs
  std::string tool_error;   // error text of the cancelled tool executions
  std::string tool_result;  // text of the synthetic tool results
  // This text and the next are put before an id and a colon by the formatting code, so they end
  // without punctuation; the event text after them is passed on whole and brings its own ": ".
  std::string waits_failure;
  std::string sibling_dependency_failure;
  std::string sibling_event_failure;
};

// The delegation waits whose joined child run ends with the wait.
std::optional<std::string> joined_child_of(const st::RunWaitRecord& wait) {
  // These checks must pass before the payload is searched and the target used; a wait that fails
  // one simply has no joined child.
  if (wait.kind != st::wait_kind::CHILD_RUN || !wait.target_run_id || !wait.request_payload.is_object()) {
    return std::nullopt;
  }
  auto policy = wait.request_payload.find("policyKey");
  if (policy == wait.request_payload.end() || !policy->is_string()) return std::nullopt;
  const auto& key = policy->get_ref<const std::string&>();
  // Under any other policy key the child is not tied to the wait, and it runs on when the wait
  // ends.
  if (key != "child_run.thread" && key != "child_run.inline") return std::nullopt;
  return wait.target_run_id;
}

// Cancels the run's other pending waits, its active tool executions (with
// synthetic results for their calls) and its open jobs, one event each, and
// closes a running attempt so that the worker's late finalize finds no claim.
OpResult<void> end_run_dependents(database::Connection& c, const st::RunRecord& run, const EndingTexts& texts,
                                  std::string_view attempt_status, std::string_view attempt_event,
                                  const Json& attempt_error, const std::string& now, Ending& ending) {
  const auto& record = texts.sibling_record;
  // Takes in each wait still pending at this moment. A cancellation relies on that to end its
  // target wait too; an expiry must have marked its own wait expired beforehand.
  auto waits = st::cancel_pending_waits_for_run(c, run.id, record, now);
  if (!waits) return std::unexpected(fmt::format("{} {}: {}", texts.waits_failure, run.id, db_cause(waits)));
  auto tools = st::cancel_active_tool_executions(c, run.id, texts.tool_error, now);
  if (!tools) return std::unexpected(fmt::format("failed to cancel tools for run {}: {}", run.id, db_cause(tools)));
  // Needs the records returned by the cancellation just above, so that each result belongs to an
  // execution which that step ended.
  auto synthetic = finalize::create_synthetic_tool_results(c, run.id, *tools, texts.tool_result, now, {});
  if (!synthetic) return std::unexpected(synthetic.error());
  auto jobs = st::cancel_open_jobs_for_run(c, run.id, record, now);
  if (!jobs) return std::unexpected(fmt::format("failed to cancel jobs for run {}: {}", run.id, db_cause(jobs)));
  ending.downstream = cancellable_calls(*tools);
  // Called on the spot, so its result is the function's own. An early return of {} therefore means
  // success with nothing more to do, such as for a run that has no attempt.
  return [&]() -> OpResult<void> {
    for (const auto& wait : *waits) {
      // Whatever depends on the wait is released with the same record, so it does not go on
      // waiting for an answer that will not come.
      if (auto resolved = st::resolve_run_dependencies(c, st::DEPENDENCY_KIND_WAIT, wait.id, record, now);
          !resolved) {
        return std::unexpected(fmt::format("{} {}: {}", texts.sibling_dependency_failure, wait.id, db_cause(resolved)));
      }
      auto ok = append_event(c,
                             domain_event(st::event_type::WAIT_CANCELLED, st::aggregate::WAIT, wait.id, now, run.id,
                                          std::nullopt, std::nullopt,
                                          Json{{"reason", record}, {"runId", run.id}, {"status", "cancelled"}}),
                             texts.sibling_event_failure);
      if (!ok) return ok;
      // Noted only after the dependency and the event have gone through. An error on the way
      // returns from the whole function, and the ending is then not used.
      ending.wait_ids.push_back(wait.id);
    }
    for (const auto& tool : *tools) {
      auto ok = append_event(c,
                             domain_event(st::event_type::TOOL_CANCELLED, st::aggregate::TOOL_EXECUTION, tool.id, now,
                                          run.id, std::nullopt, std::nullopt,
                                          Json{{"callId", nullable(tool.call_id)},
                                               {"reason", record},
                                               {"runId", run.id},
                                               {"toolName", tool.tool_name}}),
                             "failed to append tool.cancelled event: ");
      if (!ok) return ok;
    }
    for (const auto& job : *jobs) {
      auto ok = append_event(c,
                             domain_event(st::event_type::JOB_CANCELLED, st::aggregate::JOB, job.id, now, run.id,
                                          job.id, std::nullopt,
                                          Json{{"reason", record}, {"runId", run.id}, {"status", "cancelled"}}),
                             "failed to append job.cancelled event: ");
      if (!ok) return ok;
    }
    if (!run.latest_attempt_id) return {};
    auto attempt = st::get_run_attempt(c, *run.latest_attempt_id);
    if (!attempt) {
      return std::unexpected(fmt::format("failed to load attempt {}: {}", *run.latest_attempt_id, db_cause(attempt)));
    }
    // An attempt that is not running keeps its status and error; no event is appended and no
    // worker is signalled.
    if (attempt->status != st::attempt_status::RUNNING) return {};
    // CANCELLED selects the cancelling update and any other value the failing one. The event name
    // arrives separately, so a caller must pass a status and an event that match.
    auto closed = attempt_status == st::attempt_status::CANCELLED
                      ? st::mark_attempt_cancelled(c, attempt->id, attempt_error, now)
                      : st::mark_attempt_failed(c, attempt->id, attempt_error, now);
    if (!closed) return std::unexpected(fmt::format("failed to end attempt {}: {}", attempt->id, db_cause(closed)));
    ending.attempt_to_stop = attempt->id;
    return append_event(c,
                        domain_event(attempt_event, st::aggregate::ATTEMPT, attempt->id, now, run.id, attempt->job_id,
                                     attempt->id, Json{{"error", attempt_error}, {"jobId", attempt->job_id}}),
                        fmt::format("failed to append {} event: ", attempt_event));
  }();
}

// After the commit: the worker's token, the joined child, the projections.
void after_ending(std::string_view operation, const Ending& ending, std::string_view child_reason,
                  const ProjectionSink& sink) {
  // Comes after the transaction so that a worker stopped by the token finds its attempt already
  // closed and does not write an outcome of its own.
  if (ending.attempt_to_stop) attempt_tokens().cancel(*ending.attempt_to_stop);
  if (!ending.downstream.empty()) {
    DownstreamCanceller canceller;
    {
      // Copied under the lock and called without it, as with the parent's handler. With no hook
      // installed the downstream calls are left alone.
      std::lock_guard lock(hooks_mutex());
      canceller = downstream_canceller();
    }
    if (canceller) canceller(ending.downstream);
  }
  if (ending.joined_child) {
    // The parent's ending is already committed and cannot be taken back, so a failure here is
    // logged and the projections below are still sent.
    if (auto cancelled = cancel_run(*ending.joined_child, std::string(child_reason)); !cancelled) {
      logger::log_warning(logger::LogType::System, fmt::format("Cancelling joined child run {} after {} failed: {}",
                                                               *ending.joined_child, operation, cancelled.error()));
    }
  }
  // The run is always refreshed, its thread only if it has one, and the waits are those ended in
  // the transaction.
  ProjectionTargets targets;
  if (ending.run.thread_id) targets.thread_ids.push_back(*ending.run.thread_id);
  targets.run_ids.push_back(ending.run.id);
  targets.wait_ids = ending.wait_ids;
  sink(operation, targets);
}

// Kept for the life of the process, so a wait that failed in one pass can be stepped over in the
// next.
ItemBackoff& expiry_backoff() {
  static auto* backoff = new ItemBackoff;
  return *backoff;
}

// The run id is absent when the wait expired under a run that had already ended, so such a run is
// not reported as failed.
struct ExpiredWait {
  std::string wait_id;
  std::optional<std::string> failed_run_id;
};

// One wait's expiry in its own transaction; none when it is no longer pending.
OpResult<std::optional<ExpiredWait>> expire_pending_wait(const std::string& wait_id, const std::string& now,
                                                         const ProjectionSink& sink) {
  auto ending = run_in_frame(
      "runtime_expire_pending_waits", "runtime_expire_pending_waits",
      [&](database::Connection& c) -> OpResult<std::optional<Ending>> {
        auto wait = st::get_run_wait(c, wait_id);
        if (!wait) return std::unexpected(fmt::format("failed to load runtime wait {}: {}", wait_id, db_cause(wait)));
        // The list was read on an earlier connection, so the wait may have been answered or
        // cancelled since. That is no error: the empty result ends the work before anything is
        // written.
        if (wait->status != st::wait_status::PENDING) return std::optional<Ending>();
        auto run = st::get_run(c, wait->run_id);
        if (!run) return std::unexpected(fmt::format("failed to load runtime run {}: {}", wait->run_id, db_cause(run)));
        // The same record becomes the outcome of the wait, its dependencies, the attempt and the
        // run. The wait's own description, where there is one, serves as the message.
        Json expiry{{"code", "wait_expired"},
                    {"message", wait->description.value_or("Blocking wait expired.")},
                    {"waitId", wait->id},
                    {"waitKind", wait->kind}};
        EndingTexts texts{Json{{"code", "run_failed_due_wait_expired"},
                               {"message", "Run failed because a blocking wait expired."},
                               {"waitId", wait->id}},
                          "Run failed because a blocking wait expired.",
                          "Tool execution cancelled because a blocking wait expired.",
                          "failed to cancel sibling waits for run",
                          "failed to resolve cancelled sibling wait dependency",
                          "failed to append sibling wait.cancelled event: "};
        // Must come before the dependents are ended: that step cancels the run's pending waits,
        // and this one would end up cancelled instead of expired.
        if (auto expired = st::mark_wait_expired(c, wait->id, expiry, now); !expired) {
          return std::unexpected(fmt::format("failed to expire runtime wait {}: {}", wait->id, db_cause(expired)));
        }
        if (auto released = st::resolve_run_dependencies(c, st::DEPENDENCY_KIND_WAIT, wait->id, expiry, now);
            !released) {
          return std::unexpected(fmt::format("failed to resolve runtime dependencies for expired wait {}: {}",
                                             wait->id, db_cause(released)));
        }
        // The wait is listed by hand because the sibling sweep no longer finds it pending, and its
        // projection would otherwise not be refreshed.
        Ending ending{*run, {wait->id}, std::nullopt, joined_child_of(*wait), false};
        auto ok = append_event(c,
                               domain_event(st::event_type::WAIT_EXPIRED, st::aggregate::WAIT, wait->id, now, run->id,
                                            std::nullopt, std::nullopt,
                                            Json{{"reason", expiry}, {"runId", run->id}, {"status", "expired"}}),
                               "failed to append wait.expired event: ");
        if (!ok) return std::unexpected(ok.error());
        ok = end_run_dependents(c, *run, texts, st::attempt_status::FAILED, st::event_type::ATTEMPT_FAILED, expiry,
                                now, ending);
        if (!ok) return std::unexpected(ok.error());
        // A run that has already ended keeps its status and error, though its wait still expires
        // and its leftover tools and jobs are still closed.
        if (!is_terminal_run_status(run->status)) {
          auto failed = st::mark_run_failed(c, run->id, expiry, now);
          if (!failed) {
            return std::unexpected(fmt::format("failed to fail run {} after wait expiry: {}", run->id, db_cause(failed)));
          }
          ending.run = failed->record;
          ending.run_changed = true;
          ok = append_event(c,
                            domain_event(st::event_type::RUN_FAILED, st::aggregate::RUN, run->id, now, run->id,
                                         std::nullopt, std::nullopt,
                                         Json{{"error", expiry}, {"status", "failed"}, {"waitId", wait->id}}),
                            "failed to append run.failed event: ");
          if (!ok) return std::unexpected(ok.error());
        }
        return std::optional<Ending>(std::move(ending));
      });
  if (!ending) return std::unexpected(ending.error());
  if (!*ending) return std::optional<ExpiredWait>();
  const auto& ended = **ending;
  after_ending("runtime_expire_pending_waits", ended,
               "Joined child run cancelled because the parent child-run wait expired.", sink);
  std::optional<std::string> failed_run;
  if (ended.run_changed) {
    failed_run = ended.run.id;
    // The conditional produces a temporary, a copy of the error or an empty object, and binding it
    // to a const reference keeps it alive to the end of this block.
    const Json& error = ended.run.error ? *ended.run.error : Json::object();
    hand_to_parent("runtime_expire_pending_waits", ended.run, "failed", error.value("message", ""), error);
  }
  return std::optional<ExpiredWait>(ExpiredWait{wait_id, failed_run});
}

}  // namespace

// Replaces the previous handler; an empty one switches the hand-over off. A call already under way
// finishes with the copy it took.
void set_child_outcome_handler(ChildOutcomeHandler handler) {
  std::lock_guard lock(hooks_mutex());
  child_outcome_handler() = std::move(handler);
}

void set_downstream_canceller(DownstreamCanceller canceller) {
  std::lock_guard lock(hooks_mutex());
  downstream_canceller() = std::move(canceller);
}

// Looks up the current emitters at each call and not when the sink is made, so a sink created
// early still uses emitters installed later.
ProjectionSink scheduler_projection_sink() {
  return [](std::string_view operation, const ProjectionTargets& targets) {
    projection_sink(current_projection_emitters())(operation, targets);
  };
}

// The returned sink owns its emitters. It sends threads, then runs, then waits, and gives up at
// the first failure: if thread t1 fails, run r1 of the same call is not sent.
ProjectionSink projection_sink(ProjectionEmitters emitters) {
  return [emitters = std::move(emitters)](std::string_view operation, const ProjectionTargets& targets) {
    auto emitted = [&](const std::function<OpResult<void>(const std::string&)>& emit, const std::string& id) {
      // An emitter that is not set counts as done, so leaving out the thread emitter does not keep
      // the runs and waits from being sent.
      if (!emit) return true;
      auto done = emit(id);
      if (done) return true;
      logger::log_warning(logger::LogType::System,
                          fmt::format("Projection update after {} failed: {}", operation, done.error()));
      return false;
    };
    for (const auto& id : targets.thread_ids) {
      if (!emitted(emitters.thread, id)) return;
    }
    for (const auto& id : targets.run_ids) {
      if (!emitted(emitters.run_and_ancestors, id)) return;
    }
    for (const auto& id : targets.wait_ids) {
      if (!emitted(emitters.wait, id)) return;
    }
  };
}

OpResult<CancelWaitResult> cancel_wait(const CancelWaitInput& input, const ProjectionSink& sink) {
  // Trimming serves this check only; the id is then used exactly as given, surrounding spaces
  // included.
  if (util::trim_unicode(input.wait_id).empty()) return std::unexpected(std::string("waitId must not be empty"));
  const auto& wait_id = input.wait_id;
  // The default applies only when no reason was passed; an empty string is kept as it is.
  std::string reason = input.reason.value_or("Wait cancelled by user.");
  Json record{{"code", "wait_cancelled"}, {"message", reason}, {"waitId", wait_id}};
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  auto ending = run_in_frame(
      "runtime_cancel_wait", "runtime_cancel_wait", [&](database::Connection& c) -> OpResult<Ending> {
        auto wait = st::get_run_wait(c, wait_id);
        if (!wait) return std::unexpected(fmt::format("failed to load runtime wait {}: {}", wait_id, db_cause(wait)));
        // A wait that has already ended is an error here, with its status in the text, because the
        // caller asked for this very wait. The expiry pass skips such a wait silently.
        if (wait->status != st::wait_status::PENDING) {
          return std::unexpected(
              fmt::format("wait {} is not pending; current status is {}", wait_id, wait->status));
        }
        auto run = st::get_run(c, wait->run_id);
        if (!run) return std::unexpected(fmt::format("failed to load runtime run {}: {}", wait->run_id, db_cause(run)));
        // One record serves the target and its siblings, since a single sweep cancels them all,
        // and the reason doubles as the error text of the tools.
        EndingTexts texts{record,
                          reason,
                          "Tool execution cancelled by user.",
                          "failed to cancel waits for run",
                          "failed to resolve cancelled wait dependency",
                          "failed to append wait.cancelled event: "};
        Ending ending{*run, {}, std::nullopt, joined_child_of(*wait), false};
        auto ok = end_run_dependents(c, *run, texts, st::attempt_status::CANCELLED, st::event_type::ATTEMPT_CANCELLED,
                                     record, now, ending);
        if (!ok) return std::unexpected(ok.error());
        // A run that has already ended is not overwritten; only its leftover waits, tools and jobs
        // are closed.
        if (!is_terminal_run_status(run->status)) {
          auto cancelled = st::mark_run_cancelled(c, run->id, record, now);
          if (!cancelled) {
            return std::unexpected(fmt::format("failed to cancel run {}: {}", run->id, db_cause(cancelled)));
          }
          ending.run = cancelled->record;
          ending.run_changed = true;
          ok = append_event(c,
                            domain_event(st::event_type::RUN_CANCELLED, st::aggregate::RUN, run->id, now, run->id,
                                         std::nullopt, std::nullopt,
                                         Json{{"reason", record}, {"status", "cancelled"}, {"waitId", wait_id}}),
                            "failed to append run.cancelled event: ");
          if (!ok) return std::unexpected(ok.error());
        }
        return ending;
      });
  if (!ending) return std::unexpected(ending.error());
  // Runs only when the transaction returned an ending, so a failed cancellation stops no worker,
  // no child run and no downstream call.
  after_ending("runtime_cancel_wait", *ending, "Joined child run cancelled because the parent wait was cancelled.",
               sink);
  hand_to_parent("runtime_cancel_wait", ending->run, "cancelled", reason,
                 ending->run.result ? *ending->run.result : Json::object());
  // The run's status is the one it has after the transaction, so a run that had ended earlier is
  // returned with its old status beside the cancelled wait.
  return CancelWaitResult{wait_id, ending->run.id, std::string(st::wait_status::CANCELLED), ending->run.status};
}

OpResult<ExpirePendingWaitsResult> expire_pending_waits(const ExpirePendingWaitsInput& input,
                                                        const ProjectionSink& sink) {
  // An absent limit gives 50, 0 gives 1 and 1000 gives 500.
  auto limit = std::clamp<std::int64_t>(input.limit.value_or(50), 1, 500);
  // Read once, so the whole pass judges expiry and stamps its changes by the same moment, however
  // long the waits take.
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  auto& backoff = expiry_backoff();
  std::vector<st::RunWaitRecord> listed;
  {
    // The connection is released at the end of this block, before the loop opens a separate
    // transaction for each wait.
    auto connection = frame_connection();
    if (!connection) return std::unexpected(connection.error());
    // Waits in back-off still come first in the list: ask for enough to fill
    // the batch past them.
    auto expired = st::list_expired_pending_waits(**connection, now, std::min<std::int64_t>(limit * 4, 2000));
    if (!expired) return std::unexpected("failed to list expired runtime waits: " + db_cause(expired));
    listed = std::move(*expired);
  }
  ExpirePendingWaitsResult result;
  std::int64_t tried = 0;
  for (const auto& wait : listed) {
    // Counts the waits attempted, not those listed: one in back-off costs nothing, while one found
    // to be no longer pending uses up a place.
    if (tried >= limit) break;
    if (backoff.should_skip(wait.id)) continue;
    ++tried;
    auto expired = expire_pending_wait(wait.id, now, sink);
    if (!expired) {
      // The pass ends here with the wait's error: an answer listing only the
      // waits that did expire would pass the failed one off as not due. Its
      // back-off lets the next pass get past it to the waits behind it.
      backoff.failed(wait.id);
      return std::unexpected(expired.error());
    }
    // Also reached when the wait was no longer pending, since it then needs no further retries.
    backoff.succeeded(wait.id);
    // If w1 and w2 of the same run are both listed, expiring w1 cancels w2 as its sibling. At its
    // turn w2 is no longer pending, so the result names w1 alone and the run once.
    if (!*expired) continue;
    result.expired_wait_ids.push_back((*expired)->wait_id);
    if ((*expired)->failed_run_id) result.failed_run_ids.push_back(*(*expired)->failed_run_id);
  }
  result.expired_count = static_cast<std::int64_t>(result.expired_wait_ids.size());
  return result;
}

// Works on the caller's connection and opens no transaction of its own, so its changes stand or
// fall with the caller's. The waits passed in should already be cancelled, as their stored
// resolution goes into the job.
OpResult<std::vector<st::RunRecord>> release_runs_of_cancelled_waits(database::Connection& c,
                                                                   const std::vector<st::RunWaitRecord>& waits,
                                                                   const std::string& now) {
  std::vector<st::RunRecord> queued;
  std::set<std::string> seen;
  for (const auto& wait : waits) {
    // Each run is considered once, however many of its waits are listed. The first of them
    // supplies the wait id and payload of the resume plan.
    if (!seen.insert(wait.run_id).second) continue;
    auto run = st::get_run(c, wait.run_id);
    if (!run) return std::unexpected(fmt::format("failed to load runtime run {}: {}", wait.run_id, db_cause(run)));
    // Only a waiting run can be resumed; one that is running or has ended is left as it is.
    if (run->status != st::run_status::WAITING) continue;
    // A run still blocked on something that may yet answer stays waiting.
    ResumePlan plan;
    // The resumed job learns that its wait was cancelled and with what resolution, or null if none
    // was stored.
    plan.job_payload = Json{{"action", "cancelled"},
                            {"payload", wait.resolution_payload.value_or(Json(nullptr))},
                            {"waitId", wait.id}};
    plan.job_reason = Json{{"kind", "wait_target_deleted"}, {"waitId", wait.id}};
    plan.run_queued_payload = Json{{"reason", "wait_target_deleted"}, {"status", "pending"}, {"waitId", wait.id}};
    auto job = resume_after_wait(c, *run, wait.id, plan, now);
    if (!job) return std::unexpected(job.error());
    // An empty job means the run was not queued, so it is left out of the list returned to the
    // caller.
    if (*job) queued.push_back(std::move(*run));
  }
  return queued;
}

}  // namespace zarvo::runtime::scheduler
