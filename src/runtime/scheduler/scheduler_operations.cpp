/*
 * Moves jobs, attempts and runs through claiming, heartbeats, cancellation, lease reclaim and
 * startup recovery. An operation reads the clock once, changes the rows and appends their events
 * in one transaction, and signals tokens, lanes, parents and the page after the commit. A claim
 * creates an attempt whose lease the heartbeats push forward; once the lease has run out, reclaim
 * ends the attempt and queues the job again, while recovery pauses the queued and claimed jobs it
 * finds. A run found in "cancelling" is neither requeued nor paused by these two: they finish its
 * cancellation.
 */
#include "runtime/scheduler/scheduler_operations.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "logger/logger.h"
#include "runtime/finalize/journal_replay.h"
#include "runtime/scheduler/cancellation_steps.h"
#include "runtime/scheduler/item_backoff.h"
#include "runtime/scheduler/run_dependants.h"
#include "runtime/store/jobs.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"
#include "runtime/scheduler/runtime_frame.h"
#include "util/time.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;
namespace st = store;


OpResult<void> append(database::Connection& c, const st::NewRuntimeEvent& event, std::string_view prefix) {
  return append_event(c, event, prefix);
}

// The id whose views are refreshed: the run's thread, or its conversation when it has no thread.
std::string thread_key(const st::RunRecord& run) { return run.thread_id.value_or(run.conversation_id); }


// Shared by the reclaim calls of the whole process and keyed by job id, so a job that failed in
// one batch is remembered by the next.
ItemBackoff& reclaim_backoff() {
  static auto* backoff = new ItemBackoff;
  return *backoff;
}

// Handed to the store as the error of an attempt ended from outside, by reclaim or by recovery.
Json lease_error(std::string_view code, std::string_view message) {
  return Json{{"code", code}, {"message", message}};
}

// A parent waiting on a child whose cancellation reclaim or recovery
// finished would otherwise wait for its wait to expire.
void tell_parents_of_finished_cancellations(const std::vector<st::RunRecord>& runs) {
  for (const auto& run : runs) {
    // A missing result, or one that is not an object, yields an empty message; the check comes
    // first because a lookup by key needs an object.
    auto message = run.result && run.result->is_object() ? run.result->value("message", std::string()) : std::string();
    // A parent that cannot be told is logged and the loop goes on, so it does not keep the other
    // parents waiting.
    if (auto told = tell_parent_of_cancellation(run, message); !told) {
      logger::log_warning(logger::LogType::System,
                          fmt::format("Parent of cancelled run {} was not told: {}", run.id, told.error()));
    }
  }
}

// The cancellation a recovered or reclaimed run was in the middle of.
std::string unfinished_cancellation_reason(const st::RunRecord& run) {
  return fmt::format("Run {} was being cancelled; its cancellation is finished.", run.id);
}

// Whether a lane of this process still works on the job: its attempt's token
// stays registered until the lane lets go of it (it ended, failed or
// crashed). Such a job's lease runs out only because the lane's beat came
// late (the machine slept past the lease, the database was busy); taking it
// over would run the same turn twice, side by side.
database::DbResult<bool> worked_on_here(database::Connection& c, std::string_view job_id) {
  auto attempts = st::running_attempt_ids_for_job(c, job_id);
  if (!attempts) return std::unexpected(attempts.error());
  // An empty list gives false: a job without a running attempt has no lane here, so reclaim may
  // take it.
  return std::any_of(attempts->begin(), attempts->end(),
                     [](const std::string& id) { return attempt_tokens().get(id).has_value(); });
}

}  // namespace

// Keys keep the order written here, and a missing thread is written as null instead of being left
// out. The `replace` handler turns invalid UTF-8 into the replacement character, where the default
// handler would throw.
std::string to_json_text(const ClaimedJob& claim) {
  return nlohmann::ordered_json{{"jobId", claim.job_id},       {"runId", claim.run_id},   {"attemptId", claim.attempt_id},
              {"workerId", claim.worker_id}, {"threadId", claim.thread_id ? nlohmann::ordered_json(*claim.thread_id) : nlohmann::ordered_json(nullptr)},
              {"kind", claim.kind},          {"status", claim.status}, {"leaseExpiresAt", claim.lease_expires_at}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(const HeartbeatAttemptResult& result) {
  return nlohmann::ordered_json{{"attemptId", result.attempt_id},
              {"jobId", result.job_id},
              {"runId", result.run_id},
              {"status", result.status},
              {"leaseExpiresAt", result.lease_expires_at}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(const CancelRunResult& result) {
  return nlohmann::ordered_json{{"runId", result.run_id}, {"status", result.status}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Takes the next claimable job of a queue for one worker and creates the attempt that stands for
// this turn of work. An empty optional means there was nothing to claim and is not an error. Job,
// attempt, run and the three events are written together, so a failure part-way leaves the job
// unclaimed.
OpResult<std::optional<ClaimedJob>> claim_next_job(const ClaimNextJobInput& input) {
  if (is_blank(input.worker_id)) return std::unexpected(std::string("workerId must not be empty"));
  std::string queue = input.queue.value_or(std::string(st::DEFAULT_QUEUE));
  // A lease of 0 or less is raised to 1 ms, so the expiry lies after `now`.
  std::int64_t lease_ms = std::max<std::int64_t>(input.lease_ms.value_or(DEFAULT_LEASE_MS), 1);
  lease_ms = std::min<std::int64_t>(lease_ms, std::int64_t{365} * 24 * 3600 * 1000);  // keeps the expiry a date
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  auto lease_expires_at = clock.plus_ms(lease_ms);

  // An empty queue costs one read and never takes the database's write lock.
  // The probe waits for its turn at the process's write gate all the same:
  // on the writer connection it reads from a warm page cache, and the claim
  // that follows finds the queue as the probe saw it (but for other
  // processes, which the claim's own selection still guards against).
  st::RuntimeWriteGate gate;
  {
    auto connection = gate.connection();
    if (!connection) return std::unexpected(connection.error().text());
    // Only tells whether there is work. The job found is not carried over: the transaction below
    // selects again.
    auto probe = st::select_next_claimable_job(**connection, queue, now);
    if (!probe) return std::unexpected("failed to probe next queued job: " + db_cause(probe));
    if (!*probe) return std::optional<ClaimedJob>();
  }

  // This thread already holds the gate, so the frame's own gate passes straight through and no
  // other thread of the process can write between probe and claim.
  auto claimed = run_in_frame(
      st::CLAIM_NEXT_JOB_LABEL, st::CLAIM_NEXT_JOB_LABEL,
      [&](database::Connection& c) -> OpResult<std::optional<ClaimedJob>> {
        auto next = st::select_next_claimable_job(c, queue, now);
        if (!next) return std::unexpected("failed to select next queued job: " + db_cause(next));
        if (!*next) return std::optional<ClaimedJob>();
        const auto& candidate = **next;
        auto job = st::claim_job_row(c, candidate.id, input.worker_id, lease_expires_at, now);
        if (!job) return std::unexpected(fmt::format("failed to claim runtime job {}: {}", candidate.id, db_cause(job)));
        // The selected row could not be claimed. The caller gets the same empty answer as for an
        // empty queue, and no attempt is created.
        if (!*job) return std::optional<ClaimedJob>();
        st::NewRunAttempt attempt;
        attempt.id = st::new_runtime_id("attempt");
        attempt.run_id = candidate.run_id;
        attempt.job_id = candidate.id;
        attempt.status = std::string(st::attempt_status::RUNNING);
        attempt.worker_id = input.worker_id;
        // The same expiry as on the job row. Heartbeats move the two together, so they must start
        // out equal.
        attempt.lease_expires_at = lease_expires_at;
        attempt.started_at = attempt.last_heartbeat_at = now;
        if (auto inserted = st::insert_run_attempt(c, attempt); !inserted) {
          return std::unexpected(
              fmt::format("failed to create runtime attempt for job {}: {}", candidate.id, db_cause(inserted)));
        }
        // Read before the run is marked running, so the check below sees the run as it was before
        // this claim.
        auto before = st::get_run(c, candidate.run_id);
        if (!before) {
          return std::unexpected(fmt::format("failed to load runtime run {}: {}", candidate.run_id, db_cause(before)));
        }
        // A run that already has a start time is announced as resumed, for instance after a
        // reclaim put its job back; one without is announced as started.
        bool resumed = before->started_at.has_value();
        auto run = st::mark_run_running(c, candidate.run_id, attempt.id, now);
        if (!run) {
          return std::unexpected(fmt::format("failed to mark run {} as running: {}", candidate.run_id, db_cause(run)));
        }
        // Events follow for the job, the attempt and the run, in that order. Each append is
        // checked, because returning its error is what rolls the claim back.
        auto ok = append(c,
                         domain_event(st::event_type::JOB_CLAIMED, st::aggregate::JOB, candidate.id, now,
                                      candidate.run_id, candidate.id, attempt.id,
                                      Json{{"leaseExpiresAt", lease_expires_at},
                                           {"runId", candidate.run_id},
                                           {"status", "claimed"},
                                           {"workerId", input.worker_id}}),
                         "failed to append job.claimed runtime event: ");
        if (!ok) return std::unexpected(ok.error());
        ok = append(c,
                    domain_event(st::event_type::ATTEMPT_STARTED, st::aggregate::ATTEMPT, attempt.id, now,
                                 candidate.run_id, candidate.id, attempt.id,
                                 Json{{"jobId", candidate.id},
                                      {"leaseExpiresAt", lease_expires_at},
                                      {"runId", candidate.run_id},
                                      {"workerId", input.worker_id}}),
                    "failed to append attempt.started runtime event: ");
        if (!ok) return std::unexpected(ok.error());
        ok = append(c,
                    domain_event(resumed ? st::event_type::RUN_RESUMED : st::event_type::RUN_STARTED,
                                 st::aggregate::RUN, candidate.run_id, now, candidate.run_id, candidate.id,
                                 attempt.id,
                                 Json{{"attemptId", attempt.id},
                                      {"jobId", candidate.id},
                                      {"kind", candidate.kind},
                                      {"status", "running"},
                                      {"workerId", input.worker_id}}),
                    "failed to append run runtime event: ");
        if (!ok) return std::unexpected(ok.error());
        // The thread id comes from the run row and may be missing; the projections then cover the
        // run without a thread.
        return std::optional<ClaimedJob>(ClaimedJob{candidate.id, candidate.run_id, attempt.id, input.worker_id,
                                                    run->thread_id, candidate.kind, std::string(st::job_status::CLAIMED),
                                                    lease_expires_at});
      });
  if (!claimed) return std::unexpected(claimed.error());
  gate.release();  // the projections are sent outside the gate
  // An empty claim changed nothing and sends nothing.
  if (*claimed) emit_claim_projections("runtime_claim_next_job", (*claimed)->thread_id, (*claimed)->run_id);
  return claimed;
}

// Pushes the lease of a running attempt and that of its job to the same new expiry. An error may
// mean that the worker no longer owns the work, because the attempt has ended or the job is
// claimed by someone else; it may also be a plain database failure, and the text tells them apart.
OpResult<HeartbeatAttemptResult> heartbeat_attempt(const HeartbeatAttemptInput& input) {
  if (is_blank(input.attempt_id)) return std::unexpected(std::string("attemptId must not be empty"));
  if (is_blank(input.worker_id)) return std::unexpected(std::string("workerId must not be empty"));
  // Kept between 1 ms and 365 days: -5 becomes 1, and anything above 31,536,000,000 becomes that.
  auto lease_ms = std::clamp<std::int64_t>(input.lease_ms.value_or(DEFAULT_LEASE_MS), 1,
                                           std::int64_t{365} * 24 * 3600 * 1000);
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  auto lease = clock.plus_ms(lease_ms);
  auto result = run_in_frame(
      "runtime_heartbeat_attempt", "runtime_heartbeat_attempt",
      [&](database::Connection& c) -> OpResult<HeartbeatAttemptResult> {
        // Ownership check and write in one statement. An attempt that reclaim has ended is no
        // longer "running", so a late beat matches no row and cannot revive it.
        auto changed = c.execute(
            "UPDATE run_attempts SET last_heartbeat_at = ?3, lease_expires_at = ?4 "
            "WHERE id = ?1 AND worker_id = ?2 AND status = 'running'",
            input.attempt_id, input.worker_id, now, lease);
        if (!changed) return std::unexpected("failed to refresh attempt heartbeat: " + db_cause(changed));
        // An unknown id, another worker's attempt and one that has ended all arrive here and are
        // not told apart.
        if (*changed == 0) {
          return std::unexpected(
              fmt::format("attempt {} is not claimable by worker {}", input.attempt_id, input.worker_id));
        }
        auto attempt = st::get_run_attempt(c, input.attempt_id);
        if (!attempt) return std::unexpected("failed to refresh attempt heartbeat: " + db_cause(attempt));
        auto job = st::extend_job_lease(c, attempt->job_id, input.worker_id, now, lease);
        if (!job) {
          return std::unexpected(
              fmt::format("failed to refresh job heartbeat for attempt {}: {}", input.attempt_id, db_cause(job)));
        }
        // The attempt's lease is already written at this point; returning an error rolls it back,
        // so the two leases move together or not at all.
        if (!*job) {
          return std::unexpected(fmt::format("job {} is not claimed by worker {}", attempt->job_id, input.worker_id));
        }
        auto run = st::get_run(c, attempt->run_id);
        if (!run) {
          return std::unexpected(
              fmt::format("failed to load run for heartbeat on attempt {}: {}", input.attempt_id, db_cause(run)));
        }
        // A run being cancelled keeps the time of the request: the reaper
        // measures from it.
        if (run->status != st::run_status::CANCELLING) {
          if (auto touched = st::touch_run_progress(c, run->id, now); !touched) {
            return std::unexpected(
                fmt::format("failed to touch run progress for attempt {}: {}", input.attempt_id, db_cause(touched)));
          }
        }
        auto event = domain_event(st::event_type::ATTEMPT_HEARTBEAT, st::aggregate::ATTEMPT, input.attempt_id, now,
                                  run->id, attempt->job_id, input.attempt_id,
                                  Json{{"jobId", attempt->job_id}, {"leaseExpiresAt", lease}, {"workerId", input.worker_id}});
        // Overrides the category domain_event filled in, which sets the frequent beats apart from
        // real changes of state.
        event.category = "telemetry";
        auto ok = append(c, event, "failed to append attempt.heartbeat runtime event: ");
        if (!ok) return std::unexpected(ok.error());
        // "running" is the attempt's status, as the update's condition established. The run itself
        // may be "cancelling" at this moment.
        return HeartbeatAttemptResult{input.attempt_id, attempt->job_id, run->id, "running", lease};
      });
  // The run's progress only: its thread's rows did not change, and a long
  // thread sent whole every few seconds would cost the page megabytes a beat.
  if (result) emit_run_progress_projections("runtime_heartbeat_attempt", result->run_id);
  return result;
}

// Cancels in one of two ways. A run that is running is only marked "cancelling" and its attempt's
// token is fired, leaving the end to its worker; a pending, waiting or paused run is cancelled
// outright in the transaction. The joined children follow through recursion, with `depth` counting
// the levels.
OpResult<CancelRunResult> cancel_run(std::string_view run_id_view, const std::optional<std::string>& reason_in,
                                     int depth) {
  if (is_blank(run_id_view)) return std::unexpected(std::string("runId must not be empty"));
  std::string run_id(run_id_view);
  std::string reason = reason_in.value_or("Run cancelled by user.");
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  // Carries what the transaction decided out to the steps after the commit. Tokens, tool calls,
  // parents and children are dealt with from here, so a rolled-back cancellation stops nothing.
  struct Outcome {
    CancelRunResult result;
    std::optional<std::string> attempt_to_stop;
    std::optional<std::string> thread_id;
    std::vector<std::string> children;
    CancellableCalls calls;
    // Set only when the run was cancelled outright. Without it, the steps below load the calls in
    // flight themselves and do not tell the parent.
    std::optional<st::RunRecord> cancelled_run;
    bool changed = false;
  };
  auto outcome = run_in_frame("runtime_cancel_run", "runtime_cancel_run",
                              [&](database::Connection& c) -> OpResult<Outcome> {
    auto run = st::get_run(c, run_id);
    if (!run) return std::unexpected(fmt::format("failed to load run {}: {}", run_id, db_cause(run)));
    // The result starts with the run's present status, which is the answer given for a run that
    // has already ended.
    Outcome out{{run_id, run->status}, std::nullopt, run->thread_id, {}, {}, std::nullopt, false};
    const auto& status = run->status;
    // Cancelling a run that has ended succeeds and reports how it ended. `changed` stays false, so
    // the caller returns before touching tokens, projections or children.
    if (status == st::run_status::COMPLETED || status == st::run_status::FAILED ||
        status == st::run_status::CANCELLED) {
      return out;  // rolls back: nothing changed
    }
    out.changed = true;
    // A repeated request for a run already "cancelling" comes through here too: it appends another
    // event, fires the token again and cascades again, which reaches children joined since the
    // first request.
    if (status == st::run_status::RUNNING || status == st::run_status::CANCELLING) {
      auto marked = st::mark_run_cancelling(c, run_id, now);
      if (!marked) return std::unexpected(fmt::format("failed to mark run {} cancelling: {}", run_id, db_cause(marked)));
      auto ok = append(c,
                       domain_event(st::event_type::RUN_CANCELLING, st::aggregate::RUN, run_id, now, run_id,
                                    std::nullopt, std::nullopt, Json{{"reason", reason}, {"status", "cancelling"}}),
                       "failed to append run.cancelling event: ");
      if (!ok) return std::unexpected(ok.error());
      auto waits = st::list_pending_waits_for_run(c, run_id);
      if (!waits) {
        return std::unexpected(fmt::format("failed to list pending waits for run {}: {}", run_id, db_cause(waits)));
      }
      // Gathered now but cancelled after the commit, since each child is cancelled in a
      // transaction of its own.
      out.children = collect_cancel_cascade_targets(*waits);
      out.result.status = std::string(st::run_status::CANCELLING);
      out.attempt_to_stop = marked->latest_attempt_id;
      return out;
    }
    // "paused" too: a run paused by recovery that the user no longer wants
    // must be cancellable, or its cancellation would be lost.
    if (status == st::run_status::PENDING || status == st::run_status::WAITING ||
        status == st::run_status::PAUSED) {
      // The step also reports the children and tool executions it met, so this path needs no
      // second read after the commit.
      auto work = finish_run_cancelled(c, *run, reason, now);
      if (!work) return std::unexpected(work.error());
      out.children = std::move(work->joined_children);
      out.calls = collect_cancellable_call_ids(work->tools);
      out.cancelled_run = std::move(work->run);
      out.result.status = std::string(st::run_status::CANCELLED);
      return out;
    }
    // A status named in none of the branches above is refused, and the error rolls the transaction
    // back.
    return std::unexpected(fmt::format("run {} cannot be cancelled from status {}", run_id, status));
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->changed) return outcome->result;
  // Fired after the commit, so a worker woken by its token already finds the run marked
  // "cancelling".
  if (outcome->attempt_to_stop) attempt_tokens().cancel(*outcome->attempt_to_stop);
  // A running run's worker still owns its tool calls: stop those in flight.
  if (!outcome->cancelled_run) {
    auto calls = load_cancellable_calls_for_run(run_id);
    if (!calls) return std::unexpected(calls.error());
    outcome->calls = std::move(*calls);
  }
  cancel_downstream_calls(outcome->calls);
  std::set<std::string> threads;
  if (outcome->thread_id) threads.insert(*outcome->thread_id);
  emit_projections_after_commit("runtime_cancel_run", threads, {run_id});
  if (outcome->cancelled_run) {
    // The reason travels on as the message for the parent. A run merely marked "cancelling" has
    // not ended yet, so its parent is not told here.
    if (auto told = tell_parent_of_cancellation(*outcome->cancelled_run, reason); !told) {
      return std::unexpected(told.error());
    }
  }
  // Bounds the recursion, also if waits should form a loop. Counted from 0, runs at depths 0 to 15
  // pass the cancellation on, so the last one reached is at depth 16 and its own children are left
  // alone.
  if (depth <= 15) {
    // A child's result is dropped: one that cannot be cancelled must not stop its siblings or turn
    // this run's cancellation into an error. Children that have already ended are unaffected.
    for (const auto& child : outcome->children) {
      (void)cancel_run(child, fmt::format("Parent run {} cancelled; cascading to joined child.", run_id), depth + 1);
    }
  }
  return outcome->result;
}

// Puts jobs whose lease ran out back in the queue. The list is read outside the write transactions
// and each job then gets its own, so a failure undoes that one job and the jobs before it stay
// reclaimed.
OpResult<JobBatchResult> reclaim_expired_jobs(const std::optional<std::string>& queue,
                                              std::optional<std::int64_t> limit_in) {
  // Missing means 50, 0 becomes 1 and 9999 becomes 500. The list below asks for four times as
  // many, so 50 reads up to 200 jobs and 500 reads up to 2000.
  auto limit = std::clamp<std::int64_t>(limit_in.value_or(50), 1, 500);
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  auto& backoff = reclaim_backoff();
  std::vector<st::JobRecord> expired;
  {
    auto connection = frame_connection();
    if (!connection) return std::unexpected(connection.error());
    // Jobs in back-off still come first in the list: ask for enough to fill
    // the batch past them.
    auto listed = st::list_expired_claimed_jobs(**connection, queue, now, std::min<std::int64_t>(limit * 4, 2000));
    if (!listed) return std::unexpected("failed to list expired claimed jobs: " + db_cause(listed));
    for (auto& job : *listed) {
      // Counts the jobs picked, not those looked at, so skipped ones use up no place in the batch.
      if (static_cast<std::int64_t>(expired.size()) >= limit) break;
      // Checked first because it needs no query, unlike the look at the job's attempts.
      if (backoff.should_skip(job.id)) continue;
      auto live = worked_on_here(**connection, job.id);
      if (!live) return std::unexpected("failed to list expired claimed jobs: " + db_cause(live));
      if (!*live) expired.push_back(std::move(job));
    }
  }
  JobBatchResult result;
  std::vector<st::RunRecord> finished_cancellations;  // cancellations finished here
  // Sets, because several jobs of a batch may share a thread, whose views then go out once.
  std::set<std::string> threads, runs;
  auto error = lease_error("lease_expired", "Scheduler lease expired before the worker refreshed heartbeat.");
  std::optional<std::string> failure;
  for (const auto& listed : expired) {
    // Yields the run as it stands afterwards, either "pending" or "cancelled", or nothing when the
    // job could not be requeued.
    auto reclaimed = run_in_frame(
        "runtime_reclaim_expired_jobs", "runtime_reclaim_expired_jobs",
        [&](database::Connection& c) -> OpResult<std::optional<st::RunRecord>> {
          // The attempt is ended before the job is released, so the next claimant's attempt is
          // never beside one still marked running, and the lost worker's late heartbeat is
          // refused.
          auto attempt = st::finish_running_attempt_for_job(c, listed.id, now, error);
          if (!attempt) {
            return std::unexpected(fmt::format("failed to expire attempt for job {}: {}", listed.id, db_cause(attempt)));
          }
          // Empty when the job had no running attempt. It is requeued all the same, and its events
          // then carry no attempt id.
          std::optional<std::string> attempt_id = *attempt ? std::optional((*attempt)->id) : std::nullopt;
          if (*attempt) {
            auto ok = append(c,
                             domain_event(st::event_type::ATTEMPT_EXPIRED, st::aggregate::ATTEMPT, (*attempt)->id, now,
                                          listed.run_id, (*attempt)->job_id, (*attempt)->id,
                                          Json{{"jobId", (*attempt)->job_id},
                                               {"reason", "lease_expired"},
                                               {"workerId", (*attempt)->worker_id}}),
                             "failed to append attempt.expired event: ");
            if (!ok) return std::unexpected(ok.error());
          }
          // Loaded inside the transaction, not concluded from the list: the user may have
          // cancelled the run since the list was read.
          auto run = st::get_run(c, listed.run_id);
          if (!run) {
            return std::unexpected(
                fmt::format("failed to mark run {} pending after reclaim: {}", listed.run_id, db_cause(run)));
          }
          if (run->status == st::run_status::CANCELLING) {
            // The user asked to stop this run and its worker is gone: finish
            // the cancellation rather than run it again.
            auto finished = finish_run_cancelled(c, *run, unfinished_cancellation_reason(*run), now);
            if (!finished) return std::unexpected(finished.error());
            return std::optional<st::RunRecord>(std::move(finished->run));
          }
          auto job = st::requeue_claimed_job(c, listed.id, now);
          if (!job) {
            return std::unexpected(fmt::format("failed to requeue expired job {}: {}", listed.id, db_cause(job)));
          }
          // The job is no longer in a state to be requeued, for instance because it changed after
          // being listed. The run's status is left alone and the job does not appear in the
          // answer.
          if (!*job) return std::optional<st::RunRecord>();
          // Goes with the requeued job: both change in one transaction, so the run does not still
          // read "running" while its job waits for a lane.
          auto pending = st::update_run_status(c, listed.run_id, st::run_status::PENDING, now);
          if (!pending) {
            return std::unexpected(
                fmt::format("failed to mark run {} pending after reclaim: {}", listed.run_id, db_cause(pending)));
          }
          // The lost worker's stream may have shown the page a call whose
          // turn it never finished: the next claimant would run it as a
          // finished call. Its attempt is expired in this same transaction,
          // so a finished turn of its own, committed before, has already
          // moved the run's turn past that call and is left to run.
          auto previews = st::cancel_unfinished_tool_call_previews(
              c, listed.run_id, "The model's call was cut off when its worker stopped answering.", now);
          if (!previews) {
            return std::unexpected(fmt::format("failed to cancel unfinished tool calls of run {}: {}",
                                               listed.run_id, db_cause(previews)));
          }
          // The job's and the run's event both name the attempt that was lost, if there was one,
          // not the one that will take over.
          auto ok = append(c,
                           domain_event(st::event_type::JOB_REQUEUED, st::aggregate::JOB, listed.id, now,
                                        listed.run_id, listed.id, attempt_id,
                                        Json{{"reason", "lease_expired"}, {"runId", listed.run_id}, {"status", "queued"}}),
                           "failed to append job.requeued event: ");
          if (!ok) return std::unexpected(ok.error());
          ok = append(c,
                      domain_event(st::event_type::RUN_QUEUED, st::aggregate::RUN, listed.run_id, now, listed.run_id,
                                   listed.id, attempt_id,
                                   Json{{"jobId", listed.id}, {"reason", "lease_expired"}, {"status", "pending"}}),
                      "failed to append run.queued event: ");
          if (!ok) return std::unexpected(ok.error());
          return std::optional<st::RunRecord>(std::move(*pending));
        });
    if (!reclaimed) {
      // The batch stops here and fails with the job's error: an answer that
      // lists only the jobs put back would pass this one off as not stuck.
      // Its back-off lets the next batch get past it to the jobs behind it.
      backoff.failed(listed.id, reclaimed.error());
      failure = std::move(reclaimed.error());
      break;
    }
    // Comes before the empty check, so a job that needed no requeueing also loses its record of
    // earlier failures.
    backoff.succeeded(listed.id);
    if (!*reclaimed) continue;
    // The returned status tells the two outcomes apart. A finished cancellation is kept for
    // telling the parent and still counts as a job of this batch.
    if ((*reclaimed)->status == st::run_status::CANCELLED) finished_cancellations.push_back(**reclaimed);
    result.job_ids.push_back(listed.id);
    result.run_ids.push_back(listed.run_id);
    threads.insert(thread_key(**reclaimed));
    runs.insert(listed.run_id);
  }
  // The jobs reclaimed before a failure are committed: they are announced
  // all the same.
  if (!result.job_ids.empty()) notify_work_queued();
  // With nothing reclaimed both sets are empty and nothing is sent.
  emit_projections_after_commit("runtime_reclaim_expired_jobs", threads, runs);
  tell_parents_of_finished_cancellations(finished_cancellations);
  if (failure) return std::unexpected(std::move(*failure));
  return result;
}

// Pauses what an earlier process left queued or claimed. It looks at neither leases nor tokens and
// takes a claimed job for abandoned, so it has to run before lanes of this process claim work.
// Unlike reclaim it uses one transaction for the whole batch: a single failure leaves every listed
// job as it was.
OpResult<JobBatchResult> recover_jobs_on_startup(const std::optional<std::string>& queue, std::int64_t limit_in) {
  // Kept between 1 and 500; jobs beyond the limit are not touched by this call.
  auto limit = std::clamp<std::int64_t>(limit_in, 1, 500);
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  JobBatchResult result;
  std::vector<st::RunRecord> cancelled;  // cancellations finished here
  std::set<std::string> threads, runs;
  auto error = lease_error("startup_recovery", "Runtime worker restarted and paused a previously claimed job.");
  auto recovered = run_in_frame(
      "runtime_recover_claimed_jobs_on_startup", "runtime_recover_claimed_jobs_on_startup",
      [&](database::Connection& c) -> OpResult<void> {
        auto jobs = st::list_queued_or_claimed_jobs(c, queue, limit);
        if (!jobs) return std::unexpected("failed to list recoverable jobs for startup recovery: " + db_cause(jobs));
        for (const auto& listed : *jobs) {
          // Declared outside the branch because the salvage and the events further down need it.
          // It stays empty for a job that was merely queued.
          std::optional<std::string> attempt_id;
          // Only a claimed job can have an attempt to end; a queued one goes straight on to its
          // run.
          if (listed.status == st::job_status::CLAIMED) {
            auto attempt = st::finish_running_attempt_for_job(c, listed.id, now, error);
            if (!attempt) {
              return std::unexpected(fmt::format("failed to expire attempt during startup recovery for job {}: {}",
                                                 listed.id, db_cause(attempt)));
            }
            if (*attempt) {
              attempt_id = (*attempt)->id;
              auto ok = append(c,
                               domain_event(st::event_type::ATTEMPT_EXPIRED, st::aggregate::ATTEMPT, *attempt_id, now,
                                            listed.run_id, (*attempt)->job_id, attempt_id,
                                            Json{{"jobId", (*attempt)->job_id},
                                                 {"reason", "startup_recovery"},
                                                 {"workerId", (*attempt)->worker_id}}),
                               "failed to append startup recovery attempt.expired event: ");
              if (!ok) return std::unexpected(ok.error());
            }
          }
          // Read before the job is paused, because the status decides between finishing a
          // cancellation and pausing.
          auto run = st::get_run(c, listed.run_id);
          if (!run) {
            return std::unexpected(fmt::format("failed to mark run {} paused during startup recovery: {}",
                                               listed.run_id, db_cause(run)));
          }
          if (run->status == st::run_status::CANCELLING) {
            // Pausing would lose the user's cancellation: finish it.
            auto finished = finish_run_cancelled(c, *run, unfinished_cancellation_reason(*run), now);
            if (!finished) return std::unexpected(finished.error());
            cancelled.push_back(std::move(finished->run));
          } else {
            auto job = st::pause_open_job(c, listed.id, now);
            if (!job) {
              return std::unexpected(
                  fmt::format("failed to pause job {} during startup recovery: {}", listed.id, db_cause(job)));
            }
            // The job could not be paused, so its run keeps its status, and the job is left out of
            // both the answer and the refresh.
            if (!*job) continue;
            // Job and run are paused together; a paused run can still be cancelled through
            // cancel_run.
            auto paused = st::update_run_status(c, listed.run_id, st::run_status::PAUSED, now);
            if (!paused) {
              return std::unexpected(fmt::format("failed to mark run {} paused during startup recovery: {}",
                                                 listed.run_id, db_cause(paused)));
            }
            if (attempt_id) {
              // What the dead process streamed survives in the journal: it
              // becomes the run's output item before the journal goes.
              auto salvaged = finalize::salvage_streaming_journal(c, listed.run_id, listed.id, *attempt_id, now, false);
              if (!salvaged) return std::unexpected(salvaged.error());
            }
            // A call the dead process was still streaming is no call: the
            // resumed run asks the model again instead of running it on
            // arguments cut off mid-way.
            auto previews = st::cancel_unfinished_tool_call_previews(
                c, listed.run_id, "The model's call was cut off when the runtime stopped.", now);
            if (!previews) {
              return std::unexpected(fmt::format("failed to cancel unfinished tool calls of run {}: {}",
                                                 listed.run_id, db_cause(previews)));
            }
            // `previousStatus` comes from the listed row, read before the pause, and keeps on
            // record whether the job was waiting or being worked on.
            auto ok = append(c,
                             domain_event(st::event_type::JOB_PAUSED, st::aggregate::JOB, listed.id, now,
                                          listed.run_id, listed.id, attempt_id,
                                          Json{{"previousStatus", listed.status},
                                               {"reason", "startup_recovery"},
                                               {"runId", listed.run_id},
                                               {"status", "paused"}}),
                             "failed to append startup recovery job.paused event: ");
            if (!ok) return std::unexpected(ok.error());
            ok = append(c,
                        domain_event(st::event_type::RUN_PAUSED, st::aggregate::RUN, listed.run_id, now,
                                     listed.run_id, listed.id, attempt_id,
                                     Json{{"jobId", listed.id}, {"reason", "startup_recovery"}, {"status", "paused"}}),
                        "failed to append startup recovery run.paused event: ");
            if (!ok) return std::unexpected(ok.error());
          }
          // Reached by both branches, so a job whose cancellation was finished here is reported
          // along with the paused ones.
          result.job_ids.push_back(listed.id);
          result.run_ids.push_back(listed.run_id);
          // The row read before the change will do, as only its thread or conversation id is used.
          threads.insert(thread_key(*run));
          runs.insert(listed.run_id);
        }
        return {};
      });
  // The rollback took back the whole batch, so there is nothing to announce and no parent to tell.
  if (!recovered) return std::unexpected(recovered.error());
  // No lanes are woken, in contrast to reclaim: these jobs were paused or cancelled, not queued.
  emit_projections_after_commit("runtime_recover_claimed_jobs_on_startup", threads, runs);
  tell_parents_of_finished_cancellations(cancelled);
  return result;
}

}  // namespace zarvo::runtime::scheduler
