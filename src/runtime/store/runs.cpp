/*
 * Reads and writes rows of the runs table and turns them into RunRecord values through one shared
 * column reader. Each update here picks its row by id alone, raises version by one and sets
 * updated_at and last_progress_at to the caller's `now`, then returns the row from the same
 * statement through RETURNING. The updates do not test the status they replace, so a caller has to
 * decide beforehand whether a change is allowed. The changes to failed, cancelled and completed go
 * through a helper that returns a StatusChange instead of the bare run. Apart from
 * load_runtime_run, which opens its own connection, the functions work on the connection they are
 * given.
 */
#include "runtime/store/runs.h"

#include <fmt/format.h>

#include "runtime/store/row_reader.h"

namespace zarvo::runtime::store {

namespace {

// Every column of the run; its result only when `with_result` (a caller that
// has just written the result holds it already).
DbResult<RunRecord> read_run_columns(const Statement& statement, bool with_result) {
  RunRecord r;
  // Columns are looked up by name, so a query may list them in another order but has to supply
  // each name read here. No single read is checked; the outcome comes from finish() at the end.
  RowReader row(statement);
  row.text("id", r.id);
  row.text("root_run_id", r.root_run_id);
  row.text("parent_run_id", r.parent_run_id);
  row.text("conversation_id", r.conversation_id);
  row.text("thread_id", r.thread_id);
  row.text("initiating_message_id", r.initiating_message_id);
  row.text("target_kind", r.target_kind);
  row.text("target_agent_id", r.target_agent_id);
  row.text("target_agent_revision_id", r.target_agent_revision_id);
  row.json("config_snapshot_json", r.config_snapshot);
  row.text("status", r.status);
  row.text("task", r.task);
  row.integer("turn_count", r.turn_count);
  row.text("latest_attempt_id", r.latest_attempt_id);
  row.text("latest_output_item_id", r.latest_output_item_id);
  row.text("workspace_id", r.workspace_id);
  row.text("workspace_ref", r.workspace_ref);
  row.text("started_at", r.started_at);
  row.text("last_progress_at", r.last_progress_at);
  row.text("completed_at", r.completed_at);
  // When skipped, r.result stays empty and the statement need not have a result_json column at
  // all.
  if (with_result) row.json("result_json", r.result);
  row.json("error_json", r.error);
  row.integer("stale_recovery_count", r.stale_recovery_count);
  row.integer("version", r.version);
  row.text("created_at", r.created_at);
  row.text("updated_at", r.updated_at);
  return row.finish(std::move(r));
}

}  // namespace

DbResult<RunRecord> read_run_row(const Statement& statement) { return read_run_columns(statement, true); }

namespace {

// A thread's runs in the order they were made, as SQLite's BINARY collation
// compares the texts.
bool run_order_less(const RunRecord& a, const RunRecord& b) {
  // Byte order on the texts, with the id breaking ties: of two runs with the same created_at,
  // "r10" comes before "r9" because '1' sorts below '9'.
  if (int c = a.created_at.compare(b.created_at)) return c < 0;
  return a.id < b.id;
}

}  // namespace

// Every column `read_run_columns` reads but the result. An update's
// RETURNING * hands back a megabyte result too: SQLite copies the returned
// row into a table of its own before the first step answers, unread or not.
#define RUN_COLUMNS_BUT_RESULT                                                                                    \
  "id, root_run_id, parent_run_id, conversation_id, thread_id, initiating_message_id, target_kind, "             \
  "target_agent_id, target_agent_revision_id, config_snapshot_json, status, task, turn_count, latest_attempt_id, " \
  "latest_output_item_id, workspace_id, workspace_ref, started_at, last_progress_at, completed_at, error_json, "  \
  "stale_recovery_count, version, created_at, updated_at"

namespace {

// Runs an update of one run and returns the run as the update left it (the
// no-rows error when there is no such run).
template <class... A>
DbResult<RunRecord> update_and_reread(Connection& connection, std::string_view sql,
                                      const A&... values) {
  // The suffix is appended as is, so `sql` has to end with its WHERE clause, without a semicolon
  // or a RETURNING of its own.
  return write_returning_row<RunRecord>(connection, std::string(sql) + " RETURNING *", read_run_row, values...);
}

}  // namespace

DbResult<RunRecord> get_run(Connection& connection, std::string_view run_id) {
  return connection.query_row("SELECT * FROM runs WHERE id = ?1", read_run_row, run_id);
}

DbResult<RunLineage> get_run_lineage(Connection& connection, std::string_view run_id) {
  // These columns are read by position, so the SELECT order must match the indexes 0 and 1. The
  // tests on `thread` and `parent` catch a failed read only; a NULL column is a success that
  // leaves the optional empty, as for a run without a parent.
  return connection.query_row(
      "SELECT thread_id, parent_run_id FROM runs WHERE id = ?1",
      [](const database::Statement& s) -> DbResult<RunLineage> {
        auto thread = s.get<std::optional<std::string>>(0);
        if (!thread) return std::unexpected(thread.error());
        auto parent = s.get<std::optional<std::string>>(1);
        if (!parent) return std::unexpected(parent.error());
        return RunLineage{std::move(*thread), std::move(*parent)};
      },
      run_id);
}

DbResult<std::vector<RunRecord>> get_runs(Connection& connection, const std::vector<std::string>& run_ids) {
  // The ids travel as one JSON array in one parameter, so the SQL stays the same for any number of
  // them: ids a and b are bound as ["a","b"], which json_each turns into two rows. IN tests
  // membership, so an id given twice still yields its run once, and an empty list yields none.
  return query_all<RunRecord>(connection, "SELECT * FROM runs WHERE id IN (SELECT value FROM json_each(?1))",
                              read_run_row, json::dump(json::Json(run_ids)));
}

DbResult<RunRecord> insert_run(Connection& connection, const NewRun& run) {
  // The numbered parameters follow the argument order, so a new column needs its place in all
  // three lists. Columns not named, such as turn_count and version, get the table's defaults,
  // which is why the row is read back afterwards.
  auto inserted = connection.execute(
      "INSERT INTO runs (id, root_run_id, parent_run_id, conversation_id, thread_id, initiating_message_id, "
      "target_kind, target_agent_id, target_agent_revision_id, config_snapshot_json, status, task, workspace_id, "
      "workspace_ref, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      run.id, run.root_run_id, run.parent_run_id, run.conversation_id, run.thread_id, run.initiating_message_id,
      run.target_kind, run.target_agent_id, run.target_agent_revision_id, json_text(run.config_snapshot), run.status,
      run.task, run.workspace_id, run.workspace_ref, run.created_at, run.updated_at);
  if (!inserted) return std::unexpected(inserted.error());
  return get_run(connection, run.id);
}

// Changes the status and times only: completed_at, result and error keep their values even if the
// new status is a terminal one.
DbResult<RunRecord> update_run_status(Connection& connection, std::string_view run_id, std::string_view status,
                                      std::string_view now) {
  return update_and_reread(
      connection,
      "UPDATE runs SET status = ?2, updated_at = ?3, last_progress_at = ?3, version = version + 1 WHERE id = ?1",
      run_id, status, now);
}

// The updated_at written here is what list_runs_with_status_updated_before compares with its
// cutoff, so a later touch of the run postpones its selection.
DbResult<RunRecord> mark_run_cancelling(Connection& connection, std::string_view run_id, std::string_view now) {
  return update_and_reread(
      connection,
      "UPDATE runs SET status = ?2, last_progress_at = ?3, updated_at = ?3, version = version + 1 WHERE id = ?1",
      run_id, run_status::CANCELLING, now);
}

// Clears what the end of a run wrote, but keeps started_at, turn_count, latest_attempt_id and
// latest_output_item_id.
DbResult<RunRecord> reset_run_to_pending(Connection& connection, std::string_view run_id, std::string_view now) {
  return update_and_reread(connection,
                           "UPDATE runs SET status = ?2, completed_at = NULL, result_json = NULL, error_json = NULL, "
                           "last_progress_at = ?3, updated_at = ?3, version = version + 1 WHERE id = ?1",
                           run_id, run_status::PENDING, now);
}

DbResult<RunRecord> mark_run_running(Connection& connection, std::string_view run_id, std::string_view attempt_id,
                                     std::string_view now) {
  // COALESCE keeps the first start: a run started at 10:00, reset and started again at 10:05 still
  // has started_at 10:00, while last_progress_at becomes 10:05.
  return update_and_reread(connection,
                           "UPDATE runs SET status = ?2, latest_attempt_id = ?3, started_at = COALESCE(started_at, ?4), "
                           "last_progress_at = ?4, updated_at = ?4, version = version + 1 WHERE id = ?1",
                           run_id, run_status::RUNNING, attempt_id, now);
}

DbResult<StatusChange<RunRecord>> mark_run_failed(Connection& connection, std::string_view run_id,
                                                  const json::Json& error, std::string_view now) {
  auto error_text = json_text(error);
  // RETURNING shows the row after the update, where the old status is already overwritten; the
  // update is therefore passed as a callable to the helper that deals with the previous status. A
  // result stored earlier is left in place.
  return mark_with_previous_status<RunRecord>(connection, "runs", run_id, [&] {
    return update_and_reread(connection,
                             "UPDATE runs SET status = ?2, completed_at = ?3, error_json = ?4, last_progress_at = ?3, "
                             "updated_at = ?3, version = version + 1 WHERE id = ?1",
                             run_id, run_status::FAILED, now, error_text);
  });
}

DbResult<StatusChange<RunRecord>> mark_run_cancelled(Connection& connection, std::string_view run_id,
                                                     const std::optional<json::Json>& result, std::string_view now) {
  auto result_text = json_text(result);
  // Here result_json is overwritten without COALESCE, so an earlier result is not kept, while
  // error_json stays as it was.
  return mark_with_previous_status<RunRecord>(connection, "runs", run_id, [&] {
    return update_and_reread(connection,
                             "UPDATE runs SET status = ?2, completed_at = ?3, result_json = ?4, last_progress_at = ?3, "
                             "updated_at = ?3, version = version + 1 WHERE id = ?1",
                             run_id, run_status::CANCELLED, now, result_text);
  });
}

DbResult<StatusChange<RunRecord>> mark_run_completed(Connection& connection, std::string_view run_id,
                                                     std::optional<json::Json> result,
                                                     const std::optional<std::string>& output_item_id,
                                                     std::string_view now) {
  // The text has to be made before the update, since `result` is moved into the record afterwards.
  auto result_text = json_text(result);
  // Of the status updates, only this one raises turn_count. Without an output_item_id, COALESCE
  // keeps the item recorded earlier.
  return mark_with_previous_status<RunRecord>(connection, "runs", run_id, [&]() -> DbResult<RunRecord> {
    // The result is the caller's own: a long answer's result (its whole text)
    // is not read back and parsed again, nor copied.
    auto record = write_returning_row<RunRecord>(
        connection,
        "UPDATE runs SET status = ?2, latest_output_item_id = COALESCE(?3, latest_output_item_id), completed_at = ?4, "
        "result_json = ?5, turn_count = turn_count + 1, last_progress_at = ?4, updated_at = ?4, "
        "version = version + 1 WHERE id = ?1 RETURNING " RUN_COLUMNS_BUT_RESULT,
        [](const Statement& s) { return read_run_columns(s, false); }, run_id, run_status::COMPLETED,
        output_item_id, now, result_text);
    // Only a successful update takes the result; an error passes through unchanged.
    if (record) record->result = std::move(result);
    return record;
  });
}

DbResult<RunRecord> touch_run_progress(Connection& connection, std::string_view run_id, std::string_view now) {
  return update_and_reread(
      connection,
      "UPDATE runs SET last_progress_at = ?2, updated_at = ?2, version = version + 1 WHERE id = ?1", run_id, now);
}

// Writes the same columns as touch_run_progress, so last_progress_at moves here too.
DbResult<RunRecord> touch_run_updated(Connection& connection, std::string_view run_id, std::string_view now) {
  return update_and_reread(
      connection,
      "UPDATE runs SET updated_at = ?2, last_progress_at = ?2, version = version + 1 WHERE id = ?1", run_id, now);
}

DbResult<std::vector<RunRecord>> list_runs_for_thread(Connection& connection, std::string_view thread_id) {
  return query_all_sorted<RunRecord>(connection, "SELECT * FROM runs WHERE thread_id = ?1", read_run_row,
                                     run_order_less, thread_id);
}

// The reader needs each column name, so task and error_json are supplied as an empty text and
// NULL. A completed run therefore comes back with no result even when one is stored; use get_run
// for the full row. The literal 'cancelled' has to stay equal to run_status::CANCELLED.
DbResult<std::vector<RunRecord>> list_run_heads_for_thread(Connection& connection, std::string_view thread_id) {
  // A result can be a whole long answer: a cancelled run's alone is read.
  return query_all_sorted<RunRecord>(
      connection,
      "SELECT id, root_run_id, parent_run_id, conversation_id, thread_id, initiating_message_id, target_kind, "
      "target_agent_id, target_agent_revision_id, config_snapshot_json, status, '' AS task, turn_count, "
      "latest_attempt_id, latest_output_item_id, workspace_id, workspace_ref, started_at, last_progress_at, "
      "completed_at, CASE WHEN status = 'cancelled' THEN result_json END AS result_json, NULL AS error_json, "
      "stale_recovery_count, version, created_at, updated_at FROM runs WHERE thread_id = ?1",
      read_run_row, run_order_less, thread_id);
}

// Direct children only; a grandchild has another parent_run_id and is not found.
DbResult<std::vector<RunRecord>> list_child_runs(Connection& connection, std::string_view parent_run_id) {
  return query_all<RunRecord>(connection,
                              "SELECT * FROM runs WHERE parent_run_id = ?1 ORDER BY created_at ASC, id ASC",
                              read_run_row, parent_run_id);
}

DbResult<std::vector<RunRecord>> list_runs_with_status_updated_before(Connection& connection,
                                                                      std::string_view cutoff, std::int64_t limit) {
  // The times are compared as texts, so the cutoff must have the format of the stored ones. With
  // runs updated at 10:00, 10:01 and 10:02, a cutoff of 10:01 and a limit of 1 give the 10:00 run.
  // In SQLite a negative limit means no limit.
  return query_all<RunRecord>(
      connection,
      "SELECT * FROM runs WHERE status = ?1 AND updated_at <= ?2 ORDER BY updated_at ASC, id ASC LIMIT ?3",
      read_run_row, run_status::CANCELLING, cutoff, limit);
}

// Being on a separate connection, it sees a cancellation only once that has been committed.
std::expected<std::optional<RunRecord>, std::string> load_runtime_run(std::string_view run_id) {
  auto connection = database::open_app_db_connection();
  if (!connection) {
    return std::unexpected(fmt::format("failed to open runtime database: {}", connection.error().text()));
  }
  auto run = get_run(*connection, run_id);
  // An unknown id ends here as an error, not as an empty optional.
  if (!run) return std::unexpected(fmt::format("failed to reload run {}: {}", run_id, run.error().text()));
  if (run->status == run_status::CANCELLED || run->status == run_status::CANCELLING) {
    return std::optional<RunRecord>(std::move(*run));
  }
  // Empty means that the run exists in some other status, such as "running" or "completed".
  return std::optional<RunRecord>{};
}

}  // namespace zarvo::runtime::store
