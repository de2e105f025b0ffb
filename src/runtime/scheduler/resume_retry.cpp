/*
 * Puts stopped work back on the queue, either by requeueing a thread's paused jobs or by giving a
 * finished run a new job. Each path changes jobs and runs and appends their events inside one
 * frame. Only after that frame succeeds are the workers notified and the projections emitted. A
 * failure at any step is returned as text and skips both.
 */
#include "runtime/scheduler/resume_retry.h"

#include <set>

#include <fmt/format.h>

#include "runtime/store/jobs.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;
namespace st = store;

// Invalid UTF-8 is replaced rather than thrown on, so stored text cannot make the dump fail. The
// ordered type keeps the keys in the order they are written.
std::string ordered_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string to_json_text(const ResumeThreadResult& result) {
  return ordered_text({{"threadId", result.thread_id},
                       {"resumedCount", result.resumed_job_ids.size()},
                       {"resumedRunIds", result.resumed_run_ids},
                       {"resumedJobIds", result.resumed_job_ids}});
}

std::string to_json_text(const RetryRunResult& result) {
  return ordered_text(
      {{"runId", result.run_id}, {"jobId", result.job_id}, {"status", result.status}, {"mode", result.mode}});
}

// Lists the paused jobs, then requeues them one by one, moving each job's run to pending and
// appending one event for the job and one for the run. The first error ends the loop, and the ids
// gathered so far are dropped with the result.
OpResult<ResumeThreadResult> runtime_resume_thread(const std::string& thread_id) {
  if (is_blank(thread_id)) return std::unexpected(std::string("threadId must not be empty"));
  // Read once, so the rows and events of one resume share the same timestamp.
  const auto now = read_frame_clock().now;
  ResumeThreadResult result{thread_id, {}, {}};
  std::set<std::string> threads{thread_id};
  std::set<std::string> runs;
  auto resumed = run_in_frame("runtime_resume_thread", "runtime_resume_thread",
                              [&](database::Connection& c) -> OpResult<bool> {
    auto jobs = st::list_paused_jobs_for_thread(c, thread_id);
    if (!jobs) return std::unexpected("failed to list paused jobs for thread: " + db_cause(jobs));
    for (const auto& listed : *jobs) {
      auto job = st::requeue_paused_job(c, listed.id, now);
      if (!job) {
        return std::unexpected(fmt::format("failed to requeue paused job {} for resume: {}", listed.id, db_cause(job)));
      }
      // Skipping before the run is touched keeps a job that someone else moved on from having its
      // run reset or events written.
      if (!*job) continue;  // left "paused" since the listing
      auto run = st::update_run_status(c, listed.run_id, st::run_status::PENDING, now);
      if (!run) {
        return std::unexpected(
            fmt::format("failed to mark paused run {} pending for resume: {}", listed.run_id, db_cause(run)));
      }
      // The given id may be a conversation id, so the run's own thread can differ from it; both
      // are then projected.
      if (run->thread_id) threads.insert(*run->thread_id);
      // A set, so a run with two paused jobs is projected once, although its id appears twice in
      // the result to stay aligned with the job ids.
      runs.insert(run->id);
      auto ok = append_event(c,
                             domain_event(st::event_type::JOB_QUEUED, st::aggregate::JOB, listed.id, now, run->id,
                                          listed.id, std::nullopt,
                                          Json{{"previousStatus", "paused"},
                                               {"reason", "manual_resume"},
                                               {"runId", run->id},
                                               {"status", "queued"}}),
                             "failed to append resume job.queued event: ");
      if (!ok) return std::unexpected(ok.error());
      ok = append_event(c,
                        domain_event(st::event_type::RUN_QUEUED, st::aggregate::RUN, run->id, now, run->id, listed.id,
                                     std::nullopt,
                                     Json{{"jobId", listed.id},
                                          {"previousStatus", "paused"},
                                          {"reason", "manual_resume"},
                                          {"status", "pending"}}),
                        "failed to append resume run.queued event: ");
      if (!ok) return std::unexpected(ok.error());
      result.resumed_job_ids.push_back(listed.id);
      result.resumed_run_ids.push_back(run->id);
    }
    return true;
  });
  if (!resumed) return std::unexpected(resumed.error());
  if (result.resumed_job_ids.empty()) return result;  // nothing written, nothing to show
  notify_work_queued();
  emit_projections_after_commit("runtime_resume_thread", threads, runs);
  return result;
}

// Both modes take the same steps here and queue the same kind of job; the mode is only recorded in
// the job's payload and reason, in the events and in the result.
OpResult<RetryRunResult> runtime_retry_run(const std::string& run_id, const std::optional<std::string>& mode_in) {
  if (is_blank(run_id)) return std::unexpected(std::string("runId must not be empty"));
  const auto mode = mode_in.value_or("restart");
  if (mode != "restart" && mode != "resume") {
    return std::unexpected(
        fmt::format("unsupported retry mode {}; expected \"resume\" or \"restart\"", mode));
  }
  const auto now = read_frame_clock().now;
  std::optional<std::string> thread_id;
  auto retried = run_in_frame("runtime_retry_run", "runtime_retry_run",
                              [&](database::Connection& c) -> OpResult<RetryRunResult> {
    auto run = st::get_run(c, run_id);
    if (!run) return std::unexpected(fmt::format("failed to load run {}: {}", run_id, db_cause(run)));
    // Checked in the same frame that resets the run. A pending run is refused, so a second retry
    // after a successful one fails here instead of queueing another job.
    if (run->status != st::run_status::CANCELLED && run->status != st::run_status::FAILED) {
      return std::unexpected(fmt::format("run {} cannot be retried from status {}", run->id, run->status));
    }
    // Copied out because the projections after the frame need the thread, which the result does
    // not carry.
    thread_id = run->thread_id;
    // Must come before the insert below, or the new job could be found as its own predecessor.
    auto latest = st::get_latest_job_for_run(c, run->id);
    if (!latest) {
      return std::unexpected(fmt::format("failed to load latest job for run {}: {}", run->id, db_cause(latest)));
    }
    st::NewJob job;
    job.id = st::new_runtime_id("job");
    job.run_id = run->id;
    if (*latest) job.parent_job_id = (*latest)->id;
    // The root is inherited, not taken from the parent: if the latest job is B with root A, the
    // new job gets parent B and root A. With no earlier job, or one whose root is empty, the new
    // job is its own root.
    job.root_job_id = *latest && !(*latest)->root_job_id.empty() ? (*latest)->root_job_id : job.id;
    job.kind = "start_interaction";
    job.status = "queued";
    job.available_at = now;
    // The record was loaded before the reset, so this keeps the status the run had failed or been
    // cancelled with.
    job.payload = Json{{"retryFromStatus", run->status}, {"retryMode", mode}};
    job.reason = Json{{"mode", mode}, {"trigger", "manual"}, {"type", "retry"}};
    job.created_at = now;
    job.updated_at = now;
    if (auto inserted = st::insert_job(c, job); !inserted) {
      return std::unexpected(fmt::format("failed to create retry job for run {}: {}", run->id, db_cause(inserted)));
    }
    auto reset = st::reset_run_to_pending(c, run->id, now);
    if (!reset) return std::unexpected(fmt::format("failed to reset run {} for retry: {}", run->id, db_cause(reset)));
    auto ok = append_event(c,
                           domain_event(st::event_type::JOB_QUEUED, st::aggregate::JOB, job.id, now, run->id, job.id,
                                        std::nullopt,
                                        Json{{"kind", "start_interaction"},
                                             {"retryMode", mode},
                                             {"runId", run->id},
                                             {"status", "queued"}}),
                           "failed to append job.queued retry event: ");
    if (!ok) return std::unexpected(ok.error());
    ok = append_event(c,
                      domain_event(st::event_type::RUN_QUEUED, st::aggregate::RUN, run->id, now, run->id, job.id,
                                   std::nullopt, Json{{"jobId", job.id}, {"retryMode", mode}, {"status", "pending"}}),
                      "failed to append run.queued retry event: ");
    if (!ok) return std::unexpected(ok.error());
    return RetryRunResult{run->id, job.id, std::string(st::run_status::PENDING), mode};
  });
  // Nothing is announced on failure; a worker woken below should find the job already queued.
  if (!retried) return retried;
  notify_work_queued();
  std::set<std::string> threads;
  if (thread_id) threads.insert(*thread_id);
  emit_projections_after_commit("runtime_retry_run", threads, {retried->run_id});
  return retried;
}

}  // namespace zarvo::runtime::scheduler
