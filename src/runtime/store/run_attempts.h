#pragma once
// Run attempts: one execution of one claimed job by one worker, with the
// token usage of its provider calls. Operations run on the caller's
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

namespace attempt_status {
inline constexpr std::string_view RUNNING = "running";
inline constexpr std::string_view COMPLETED = "completed";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view EXPIRED = "expired";
}  // namespace attempt_status

// The six token counters an attempt keeps, once for the whole attempt and once
// for its last model call; the columns are named after the members, the last
// call's with a "last_call_" prefix.
struct UsageCounters {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t uncached_input_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cached_tokens = 0;

  bool operator==(const UsageCounters&) const = default;
};

struct RunAttemptRecord {
  std::string id;
  std::string run_id;
  std::string job_id;
  std::string status;
  std::string worker_id;
  std::optional<std::string> provider_request_id;
  UsageCounters totals;     // the whole attempt
  UsageCounters last_call;  // its last model call
  std::optional<std::string> finish_reason;
  std::optional<std::string> lease_expires_at;
  std::string started_at;
  std::string last_heartbeat_at;
  std::optional<std::string> finished_at;
  std::optional<json::Json> error;
};

struct NewRunAttempt {
  std::string id;
  std::string run_id;
  std::string job_id;
  std::string status;
  std::string worker_id;
  std::optional<std::string> provider_request_id;
  std::optional<std::string> lease_expires_at;
  std::string started_at;
  std::string last_heartbeat_at;
};

struct AttemptTokenUsage {
  std::optional<std::string> finish_reason{};
  UsageCounters totals;     // the whole attempt
  UsageCounters last_call{};  // its last model call
};

using database::Connection;
using database::DbResult;

DbResult<RunAttemptRecord> read_run_attempt_row(const database::Statement& statement);

DbResult<RunAttemptRecord> insert_run_attempt(Connection& connection, const NewRunAttempt& attempt);
DbResult<RunAttemptRecord> get_run_attempt(Connection& connection, std::string_view attempt_id);
DbResult<std::vector<RunAttemptRecord>> list_attempts_for_run(Connection& connection, std::string_view run_id);
// Overwrites the twelve counters; keeps the stored finish reason when none is given.
DbResult<RunAttemptRecord> update_attempt_token_usage(Connection& connection, std::string_view attempt_id,
                                                      const AttemptTokenUsage& usage);
DbResult<StatusChange<RunAttemptRecord>> mark_attempt_completed(Connection& connection, std::string_view attempt_id,
                                                                std::string_view now);
DbResult<StatusChange<RunAttemptRecord>> mark_attempt_failed(Connection& connection, std::string_view attempt_id,
                                                             const json::Json& error, std::string_view now);
DbResult<StatusChange<RunAttemptRecord>> mark_attempt_cancelled(Connection& connection, std::string_view attempt_id,
                                                                const json::Json& error, std::string_view now);
// The ids of the job's running, unfinished attempts (those
// `finish_running_attempt_for_job` would expire).
DbResult<std::vector<std::string>> running_attempt_ids_for_job(Connection& connection, std::string_view job_id);
// Expires the job's running, unfinished attempts; the job's latest attempt
// when one changed, none when there was nothing to expire.
DbResult<std::optional<RunAttemptRecord>> finish_running_attempt_for_job(Connection& connection,
                                                                         std::string_view job_id,
                                                                         std::string_view now,
                                                                         const json::Json& error);

}  // namespace zarvo::runtime::store
