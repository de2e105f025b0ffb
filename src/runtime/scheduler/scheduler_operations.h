#pragma once
// The scheduler's operations over the runtime tables: claim, heartbeat,
// cancellation, lease reclaim and start-up recovery. Each is one frame: the
// clock read once, one IMMEDIATE transaction, one event per changed row, the
// commit, then tokens and projections.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/claimed_job.h"

namespace zarvo::runtime::scheduler {

inline constexpr std::int64_t DEFAULT_LEASE_MS = 30000;

struct ClaimNextJobInput {
  std::string worker_id;
  std::optional<std::int64_t> lease_ms;
  std::optional<std::string> queue;
};

using ClaimedJob = store::ClaimedJob;
std::string to_json_text(const ClaimedJob& claim);

// Claims the next job of the queue that may run now; none when no job may.
OpResult<std::optional<ClaimedJob>> claim_next_job(const ClaimNextJobInput& input);

struct HeartbeatAttemptInput {
  std::string attempt_id;
  std::string worker_id;
  std::optional<std::int64_t> lease_ms;
};

struct HeartbeatAttemptResult {
  std::string attempt_id;
  std::string job_id;
  std::string run_id;
  std::string status;
  std::string lease_expires_at;
};
std::string to_json_text(const HeartbeatAttemptResult& result);

// Extends the lease of a running attempt and its claimed job.
OpResult<HeartbeatAttemptResult> heartbeat_attempt(const HeartbeatAttemptInput& input);

struct CancelRunResult {
  std::string run_id;
  std::string status;
};
std::string to_json_text(const CancelRunResult& result);

// Finishes an idle (pending, waiting or paused) run as cancelled, or marks a
// running one "cancelling" and fires its attempt's token; an ended run is
// left as it is. Joined children are cancelled too, at most 16 levels deep.
OpResult<CancelRunResult> cancel_run(std::string_view run_id, const std::optional<std::string>& reason,
                                     int depth = 0);

struct JobBatchResult {
  std::vector<std::string> job_ids;
  std::vector<std::string> run_ids;
};

// Puts claimed jobs whose lease ran out back on the queue (their runs
// "pending"), each in its own transaction; a run the user was cancelling is
// finished as cancelled instead. A job that fails ends the batch with its
// error (the jobs reclaimed before it stay reclaimed) and gets a back-off, so
// later batches reach the jobs behind it.
OpResult<JobBatchResult> reclaim_expired_jobs(const std::optional<std::string>& queue, std::optional<std::int64_t> limit);

// What the previous process left: queued and claimed jobs are paused with
// their runs (the user resumes them); a run that was being cancelled is
// finished as cancelled.
OpResult<JobBatchResult> recover_jobs_on_startup(const std::optional<std::string>& queue, std::int64_t limit);

}  // namespace zarvo::runtime::scheduler
