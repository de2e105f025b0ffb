#pragma once
// Jobs: the runtime's work queue. Worker lanes claim the next job that may
// run (one active run per thread), hold it under a lease kept alive by their
// heartbeat, and the finalizer ends it. Operations run on the caller's
// connection and append no events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "json/json.h"
#include "runtime/store/status_change.h"

namespace zarvo::runtime::store {

namespace job_status {
inline constexpr std::string_view QUEUED = "queued";
inline constexpr std::string_view CLAIMED = "claimed";
inline constexpr std::string_view PAUSED = "paused";
inline constexpr std::string_view COMPLETED = "completed";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::string_view CANCELLED = "cancelled";
}  // namespace job_status

inline constexpr std::string_view DEFAULT_QUEUE = "default";

struct JobRecord {
  std::string id;
  std::string run_id;
  std::optional<std::string> parent_job_id;
  std::string root_job_id;
  std::string kind;
  std::string status;
  std::string queue;
  std::int64_t priority = 0;
  std::string available_at;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> claimed_by;
  std::optional<std::string> dedupe_key;
  json::Json payload;
  std::optional<json::Json> reason;
  std::optional<json::Json> result;
  std::optional<std::string> last_heartbeat_at;
  std::optional<std::string> completed_at;
  std::int64_t version = 0;
  std::string created_at;
  std::string updated_at;
};

struct NewJob {
  std::string id;
  std::string run_id;
  std::optional<std::string> parent_job_id;
  std::string root_job_id;
  std::string kind;
  std::string status;
  std::string queue{DEFAULT_QUEUE};
  std::int64_t priority = 100;
  std::string available_at;
  std::optional<std::string> dedupe_key;
  json::Json payload;
  std::optional<json::Json> reason;
  std::string created_at;
  std::string updated_at;
};

using database::Connection;
using database::DbResult;

DbResult<JobRecord> read_job_row(const database::Statement& statement);

DbResult<JobRecord> insert_job(Connection& connection, const NewJob& job);
DbResult<JobRecord> get_job(Connection& connection, std::string_view job_id);
DbResult<std::optional<JobRecord>> get_latest_job_for_run(Connection& connection, std::string_view run_id);
// The run's oldest job still open (queued, claimed or paused), none when
// every job of it has ended: a run carries at most one at a time.
DbResult<std::optional<JobRecord>> get_open_job_for_run(Connection& connection, std::string_view run_id);

// The queued job of `queue` available at `now` that may run: no other run of
// its thread is running, cancelling, waiting or paused, unless that run is one
// of its ancestors or holds a pending human-reply wait on the job's run. The
// first by priority, availability, creation and id; none when nothing may run.
DbResult<std::optional<JobRecord>> select_next_claimable_job(Connection& connection, std::string_view queue,
                                                             std::string_view now);
// Claims the job if it is still queued; none when another connection got it.
DbResult<std::optional<JobRecord>> claim_job_row(Connection& connection, std::string_view job_id,
                                                 std::string_view worker_id, std::string_view lease_expires_at,
                                                 std::string_view now);
// Extends the lease of the worker that holds the claim; none otherwise.
DbResult<std::optional<JobRecord>> extend_job_lease(Connection& connection, std::string_view job_id,
                                                    std::string_view worker_id, std::string_view now,
                                                    std::string_view lease_expires_at);
// Puts a claimed job back on the queue, available at `now`; none when the job
// is no longer claimed.
DbResult<std::optional<JobRecord>> requeue_claimed_job(Connection& connection, std::string_view job_id,
                                                       std::string_view now);
// Puts a paused job back on the queue, available at `now`; none when the job
// is no longer paused.
DbResult<std::optional<JobRecord>> requeue_paused_job(Connection& connection, std::string_view job_id,
                                                      std::string_view now);
// Pauses a queued or claimed job (claim and lease cleared, availability
// kept); none when it is in neither status.
DbResult<std::optional<JobRecord>> pause_open_job(Connection& connection, std::string_view job_id,
                                                  std::string_view now);
DbResult<std::vector<JobRecord>> list_expired_claimed_jobs(Connection& connection,
                                                           const std::optional<std::string>& queue,
                                                           std::string_view now, std::int64_t limit);
DbResult<std::vector<JobRecord>> list_queued_or_claimed_jobs(Connection& connection,
                                                             const std::optional<std::string>& queue,
                                                             std::int64_t limit);
DbResult<std::vector<JobRecord>> list_paused_jobs_for_thread(Connection& connection, std::string_view thread_id);

// Cancels the run's queued, claimed and paused jobs and returns the jobs this
// call cancelled (oldest first). Jobs cancelled earlier are not returned
// again, so a caller that appends one event per job never repeats one.
DbResult<std::vector<JobRecord>> cancel_open_jobs_for_run(Connection& connection, std::string_view run_id,
                                                          const std::optional<json::Json>& result,
                                                          std::string_view now);

DbResult<StatusChange<JobRecord>> mark_job_completed(Connection& connection, std::string_view job_id,
                                                     const std::optional<json::Json>& result, std::string_view now);
DbResult<StatusChange<JobRecord>> mark_job_failed(Connection& connection, std::string_view job_id,
                                                  const std::optional<json::Json>& result, std::string_view now);
DbResult<StatusChange<JobRecord>> mark_job_cancelled(Connection& connection, std::string_view job_id,
                                                     const std::optional<json::Json>& result, std::string_view now);

}  // namespace zarvo::runtime::store
