/*
 * Keeps the rows of run_attempts: it inserts an attempt, overwrites its token counters, ends it as
 * completed, failed, cancelled or expired, and lists or fetches attempts. Whole rows pass through
 * one mapper that reads by column name, so a statement feeding it must return each column the
 * mapper names. Writes hand back a stored row, either through RETURNING or through a second SELECT
 * on the same connection. Completion, failure and cancellation address one attempt by id, while
 * expiry addresses a job and touches only its running, unfinished rows.
 */
#include "runtime/store/run_attempts.h"

#include <fmt/format.h>

#include "runtime/store/row_reader.h"

namespace zarvo::runtime::store {

namespace {

// Ties one counter to its two columns. The member pointer names the counter without an object, so
// the same entry serves both the totals and the last call.
struct UsageColumn {
  std::string_view total;      // the whole attempt's column
  std::string_view last_call;  // the last call's column
  std::int64_t UsageCounters::*member;
};

// The order here fixes the placeholder numbers made by usage_assignments, and
// update_attempt_token_usage lists its arguments in that order by hand. The first entry gets ?2
// and ?8, the last ?7 and ?13. Reordering only one side would store counts under the wrong columns
// without an error, since all of them are integers.
constexpr UsageColumn USAGE_COLUMNS[] = {
    {"input_tokens", "last_call_input_tokens", &UsageCounters::input_tokens},
    {"output_tokens", "last_call_output_tokens", &UsageCounters::output_tokens},
    {"uncached_input_tokens", "last_call_uncached_input_tokens", &UsageCounters::uncached_input_tokens},
    {"cache_creation_tokens", "last_call_cache_creation_tokens", &UsageCounters::cache_creation_tokens},
    {"cache_read_tokens", "last_call_cache_read_tokens", &UsageCounters::cache_read_tokens},
    {"cached_tokens", "last_call_cached_tokens", &UsageCounters::cached_tokens},
};

// Failures stay inside the reader, so the caller learns of them from finish().
void read_usage(RowReader& row, UsageCounters& totals, UsageCounters& last_call) {
  for (const auto& column : USAGE_COLUMNS) row.integer(column.total, totals.*column.member);
  for (const auto& column : USAGE_COLUMNS) row.integer(column.last_call, last_call.*column.member);
}

// "input_tokens = ?2, ..., last_call_cached_tokens = ?13, ": the totals, then the last call.
std::string usage_assignments() {
  std::string out;
  // ?1 is left for the attempt id in the WHERE clause. The totals take ?2 to ?7 and the last call
  // ?8 to ?13, which makes ?14 the next free number for the caller. Each piece ends in a comma, so
  // another assignment must follow the returned text.
  int index = 2;
  for (const auto& column : USAGE_COLUMNS) out += fmt::format("{} = ?{}, ", column.total, index++);
  for (const auto& column : USAGE_COLUMNS) out += fmt::format("{} = ?{}, ", column.last_call, index++);
  return out;
}

}  // namespace

// The type of each member picks the reader's overload: columns that may be NULL go into optional
// members. A failed column does not stop the calls after it, but finish() then returns that error
// instead of a half-filled record.
DbResult<RunAttemptRecord> read_run_attempt_row(const Statement& statement) {
  RunAttemptRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("run_id", r.run_id);
  row.text("job_id", r.job_id);
  row.text("status", r.status);
  row.text("worker_id", r.worker_id);
  row.text("provider_request_id", r.provider_request_id);
  read_usage(row, r.totals, r.last_call);
  row.text("finish_reason", r.finish_reason);
  row.text("lease_expires_at", r.lease_expires_at);
  row.text("started_at", r.started_at);
  row.text("last_heartbeat_at", r.last_heartbeat_at);
  row.text("finished_at", r.finished_at);
  row.json("error_json", r.error);
  return row.finish(std::move(r));
}

namespace {

// Values bind by number, not by place in the text: the error is ?3 although it is written last,
// and ?4 is used twice so that heartbeat and finish carry the same time.
constexpr std::string_view END_WITH_ERROR =
    "UPDATE run_attempts SET status = ?2, last_heartbeat_at = ?4, finished_at = ?4, error_json = ?3 WHERE id = ?1";

// The callback captures by reference, including the error text held in this frame, so it may run
// only while this call is active.
DbResult<StatusChange<RunAttemptRecord>> end_with_error(Connection& connection, std::string_view attempt_id,
                                                        std::string_view status, const json::Json& error,
                                                        std::string_view now) {
  auto error_text = json_text(error);
  return mark_with_previous_status<RunAttemptRecord>(
      connection, "run_attempts", attempt_id, [&]() -> DbResult<RunAttemptRecord> {
        if (auto updated = connection.execute(END_WITH_ERROR, attempt_id, status, error_text, now); !updated) {
          return std::unexpected(updated.error());
        }
        return get_run_attempt(connection, attempt_id);
      });
}

}  // namespace

// Columns not named here, such as the counters and finished_at, take the table's defaults, and
// RETURNING * brings those back in the record as well.
DbResult<RunAttemptRecord> insert_run_attempt(Connection& connection, const NewRunAttempt& attempt) {
  return write_returning_row<RunAttemptRecord>(
      connection,
      "INSERT INTO run_attempts (id, run_id, job_id, status, worker_id, provider_request_id, lease_expires_at, "
      "started_at, last_heartbeat_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING *",
      read_run_attempt_row, attempt.id, attempt.run_id, attempt.job_id, attempt.status, attempt.worker_id, attempt.provider_request_id,
      attempt.lease_expires_at, attempt.started_at, attempt.last_heartbeat_at);
}

// An unknown id is the error QueryReturnedNoRows, not an empty result.
DbResult<RunAttemptRecord> get_run_attempt(Connection& connection, std::string_view attempt_id) {
  return connection.query_row("SELECT * FROM run_attempts WHERE id = ?1", read_run_attempt_row, attempt_id);
}

// The id breaks ties between equal start times, so the order is repeatable. A run without attempts
// gives an empty vector.
DbResult<std::vector<RunAttemptRecord>> list_attempts_for_run(Connection& connection, std::string_view run_id) {
  return query_all<RunAttemptRecord>(
      connection, "SELECT * FROM run_attempts WHERE run_id = ?1 ORDER BY started_at ASC, id ASC",
      read_run_attempt_row, run_id);
}

DbResult<RunAttemptRecord> update_attempt_token_usage(Connection& connection, std::string_view attempt_id,
                                                      const AttemptTokenUsage& u) {
  // Built on the first call and reused, which works because the text depends only on the constant
  // column table.
  static const std::string sql =
      "UPDATE run_attempts SET " + usage_assignments() + "finish_reason = COALESCE(?14, finish_reason) WHERE id = ?1";
  const auto& t = u.totals;
  const auto& l = u.last_call;
  // A last_call left at its default writes six zeros over the stored values.
  auto updated = connection.execute(sql, attempt_id, t.input_tokens, t.output_tokens, t.uncached_input_tokens,
                                    t.cache_creation_tokens, t.cache_read_tokens, t.cached_tokens, l.input_tokens,
                                    l.output_tokens, l.uncached_input_tokens, l.cache_creation_tokens,
                                    l.cache_read_tokens, l.cached_tokens, u.finish_reason);
  if (!updated) return std::unexpected(updated.error());
  return get_run_attempt(connection, attempt_id);
}

// Leaves error_json as it was, unlike the endings that carry an error.
DbResult<StatusChange<RunAttemptRecord>> mark_attempt_completed(Connection& connection, std::string_view attempt_id,
                                                                std::string_view now) {
  return mark_with_previous_status<RunAttemptRecord>(
      connection, "run_attempts", attempt_id, [&]() -> DbResult<RunAttemptRecord> {
        return write_returning_row<RunAttemptRecord>(
            connection,
            "UPDATE run_attempts SET status = ?2, last_heartbeat_at = ?3, finished_at = ?3 WHERE id = ?1 RETURNING *",
            read_run_attempt_row, attempt_id, attempt_status::COMPLETED, now);
      });
}

DbResult<StatusChange<RunAttemptRecord>> mark_attempt_failed(Connection& connection, std::string_view attempt_id,
                                                             const json::Json& error, std::string_view now) {
  return end_with_error(connection, attempt_id, attempt_status::FAILED, error, now);
}

DbResult<StatusChange<RunAttemptRecord>> mark_attempt_cancelled(Connection& connection, std::string_view attempt_id,
                                                                const json::Json& error, std::string_view now) {
  return end_with_error(connection, attempt_id, attempt_status::CANCELLED, error, now);
}

// Its WHERE conditions must stay the same as those of the update in
// finish_running_attempt_for_job.
DbResult<std::vector<std::string>> running_attempt_ids_for_job(Connection& connection, std::string_view job_id) {
  return query_all<std::string>(
      connection, "SELECT id FROM run_attempts WHERE job_id = ?1 AND status = ?2 AND finished_at IS NULL",
      [](const database::Statement& s) { return s.get<std::string>(0); }, job_id, attempt_status::RUNNING);
}

DbResult<std::optional<RunAttemptRecord>> finish_running_attempt_for_job(Connection& connection,
                                                                         std::string_view job_id,
                                                                         std::string_view now,
                                                                         const json::Json& error) {
  // ?5 is the status a row must have and ?2 the one it gets, so a repeated call matches nothing
  // and returns none.
  auto changed = connection.execute(
      "UPDATE run_attempts SET status = ?2, last_heartbeat_at = ?3, finished_at = ?3, error_json = ?4 "
      "WHERE job_id = ?1 AND status = ?5 AND finished_at IS NULL",
      job_id, attempt_status::EXPIRED, now, json_text(error), attempt_status::RUNNING);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::optional<RunAttemptRecord>{};
  // Picks by start time alone, whatever the status: if an attempt started at 10:00 was expired and
  // another started at 10:05 had already completed, the 10:05 one is returned.
  auto latest = connection.query_row(
      "SELECT * FROM run_attempts WHERE job_id = ?1 ORDER BY started_at DESC, id DESC LIMIT 1", read_run_attempt_row,
      job_id);
  if (!latest) return std::unexpected(latest.error());
  return std::optional<RunAttemptRecord>(std::move(*latest));
}

}  // namespace zarvo::runtime::store
