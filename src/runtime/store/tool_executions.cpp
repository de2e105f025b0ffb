/*
 * Reads and writes the rows of tool_executions, from a call's creation through waiting to its
 * completion, failure or cancellation. Each query that yields records goes through one row reader,
 * and the changes to a single execution read the row again afterwards, so callers get what the
 * database holds rather than what they passed in. Completing and failing also report the status
 * they replaced. The ordered lists and the bulk cancel share one order: creation time, then turn,
 * then id.
 */
#include "runtime/store/tool_executions.h"

#include <algorithm>
#include <tuple>

#include "runtime/store/row_reader.h"
#include "util/time.h"

namespace zarvo::runtime::store {

// Fields are matched by column name, so one reader serves "SELECT *", "te.*" and "RETURNING *"
// alike. A query that picks only some columns would not suit it, and a renamed column has to be
// renamed here too.
DbResult<ToolExecutionRecord> read_tool_execution_row(const Statement& statement) {
  ToolExecutionRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("run_id", r.run_id);
  row.integer("turn", r.turn);
  row.text("call_id", r.call_id);
  row.text("external_call_id", r.external_call_id);
  row.text("status", r.status);
  row.text("domain", r.domain);
  row.text("tool_name", r.tool_name);
  row.json("args_json", r.args);
  row.json("outcome_json", r.outcome);
  row.text("error_text", r.error_text);
  row.text("started_at", r.started_at);
  row.text("completed_at", r.completed_at);
  row.integer("duration_ms", r.duration_ms);
  row.text("created_at", r.created_at);
  return row.finish(std::move(r));
}

namespace {

// The id is passed twice by callers: once for the read afterwards and once among `values`, as ?1
// of the statement. An UPDATE that matches no row is no error in itself; the answer is then
// whatever get_tool_execution gives for that id.
template <class... A>
DbResult<ToolExecutionRecord> update_and_reread(Connection& connection, std::string_view id, std::string_view sql,
                                                const A&... values) {
  if (auto updated = connection.execute(sql, values...); !updated) return std::unexpected(updated.error());
  return get_tool_execution(connection, id);
}

}  // namespace

// The status is stored as given, so a row need not begin as created. Outcome, error text,
// completion time and duration are not part of the insert and take their column defaults until a
// later update sets them.
DbResult<ToolExecutionRecord> insert_tool_execution(Connection& connection, const NewToolExecution& e) {
  auto inserted = connection.execute(
      "INSERT INTO tool_executions (id, run_id, turn, call_id, external_call_id, status, domain, tool_name, "
      "args_json, started_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      e.id, e.run_id, e.turn, e.call_id, e.external_call_id, e.status, e.domain, e.tool_name, json_text(e.args),
      e.started_at, e.created_at);
  if (!inserted) return std::unexpected(inserted.error());
  return get_tool_execution(connection, e.id);
}

DbResult<ToolExecutionRecord> get_tool_execution(Connection& connection, std::string_view id) {
  return connection.query_row("SELECT * FROM tool_executions WHERE id = ?1", read_tool_execution_row, id);
}

// Several created rows of a run may carry the same call id; the oldest is answered. Once that one
// moves on to another status, the same lookup finds the next, so calls with a repeated id are
// taken up in the order they were stored.
DbResult<std::optional<ToolExecutionRecord>> find_unstarted_tool_execution(Connection& connection,
                                                                          std::string_view run_id,
                                                                          std::string_view call_id) {
  return query_optional<ToolExecutionRecord>(connection,
                                             "SELECT * FROM tool_executions WHERE run_id = ?1 AND call_id = ?2 "
                                             "AND status = ?3 ORDER BY created_at ASC, turn ASC, id ASC LIMIT 1",
                                             read_tool_execution_row, run_id, call_id, tool_status::CREATED);
}

DbResult<std::vector<ToolExecutionRecord>> list_tool_executions_for_run(Connection& connection,
                                                                        std::string_view run_id) {
  // Turn and id settle the order of rows created at the same instant, so that repeated reads list
  // them alike.
  return query_all<ToolExecutionRecord>(
      connection, "SELECT * FROM tool_executions WHERE run_id = ?1 ORDER BY created_at ASC, turn ASC, id ASC",
      read_tool_execution_row, run_id);
}

DbResult<std::vector<ToolExecutionRecord>> list_tool_executions_for_runs(Connection& connection,
                                                                         const std::vector<std::string>& run_ids) {
  // The ids travel as one JSON array in a single parameter, which json_each unfolds. The statement
  // text therefore stays the same for any number of ids, and SQLite's limit on bound parameters
  // does not come into play. A run id given twice does not double its rows, since IN only tests
  // membership.
  return query_all<ToolExecutionRecord>(
      connection, "SELECT * FROM tool_executions WHERE run_id IN (SELECT value FROM json_each(?1))",
      read_tool_execution_row, json::dump(json::Json(run_ids)));
}

DbResult<std::vector<ToolExecutionRecord>> list_tool_executions_for_thread(Connection& connection,
                                                                           std::string_view thread_id) {
  // An execution names only its run, so its thread is found through the runs table, and an
  // execution whose run has no row there is left out. Only te.* is selected because the reader
  // goes by column name, and both tables have an "id".
  return query_all<ToolExecutionRecord>(connection,
                                        "SELECT te.* FROM tool_executions te INNER JOIN runs r ON r.id = te.run_id "
                                        "WHERE r.thread_id = ?1 ORDER BY te.created_at ASC, te.turn ASC, te.id ASC",
                                        read_tool_execution_row, thread_id);
}

DbResult<std::vector<ToolExecutionRecord>> list_tool_executions_for_conversation(Connection& connection,
                                                                                 std::string_view conversation_id) {
  // The conversation is matched on the run itself, not through its thread.
  return query_all<ToolExecutionRecord>(
      connection,
      "SELECT te.* FROM tool_executions te INNER JOIN runs r ON r.id = te.run_id "
      "WHERE r.conversation_id = ?1 ORDER BY te.created_at ASC, te.turn ASC, te.id ASC",
      read_tool_execution_row, conversation_id);
}

DbResult<ToolExecutionRecord> update_tool_execution_details(Connection& connection, std::string_view id,
                                                            std::int64_t turn, std::string_view domain,
                                                            std::string_view tool_name,
                                                            const std::optional<json::Json>& args) {
  // Absent arguments are bound as NULL, which makes COALESCE fall back to the stored args_json.
  // Turn, domain and tool name have no such fallback, so the caller has to pass their present
  // values to keep them.
  return update_and_reread(
      connection, id,
      "UPDATE tool_executions SET turn = ?2, domain = ?3, tool_name = ?4, args_json = COALESCE(?5, args_json) "
      "WHERE id = ?1",
      id, turn, domain, tool_name, json_text(args));
}

// Leaves a stored outcome as it is, unlike the variant below.
DbResult<ToolExecutionRecord> mark_tool_execution_waiting(Connection& connection, std::string_view id) {
  return update_and_reread(connection, id, "UPDATE tool_executions SET status = 'waiting' WHERE id = ?1", id);
}

DbResult<ToolExecutionRecord> mark_tool_execution_waiting_with_outcome(Connection& connection, std::string_view id,
                                                                       const std::optional<json::Json>& outcome) {
  // There is no COALESCE here: an absent outcome replaces a stored one instead of keeping it.
  return update_and_reread(connection, id,
                           "UPDATE tool_executions SET status = 'waiting', outcome_json = ?2 WHERE id = ?1", id,
                           json_text(outcome));
}

std::optional<std::int64_t> tool_execution_duration_ms(const std::optional<std::string>& started_at,
                                                       std::string_view ended_at) {
  if (!started_at) return std::nullopt;
  auto started = util::parse_rfc3339_millis(*started_at);
  auto ended = util::parse_rfc3339_millis(ended_at);
  if (!started || !ended) return std::nullopt;
  // A start at 10:00:01.200 and an end at 10:00:03.000 of the same day give 1800.
  return *ended - *started;
}

DbResult<StatusChange<ToolExecutionRecord>> mark_tool_execution_completed(
    Connection& connection, std::string_view id, const std::optional<json::Json>& outcome,
    std::string_view completed_at, std::optional<std::int64_t> duration_ms) {
  auto outcome_text = json_text(outcome);
  // The update is handed over as a callback instead of being run first, because the status it
  // replaces can be read only while the row still holds it. The WHERE names just the id, so the
  // row is moved from whatever status it has.
  return mark_with_previous_status<ToolExecutionRecord>(connection, "tool_executions", id, [&] {
    return update_and_reread(connection, id,
                             "UPDATE tool_executions SET status = 'completed', outcome_json = ?2, completed_at = ?3, "
                             "duration_ms = ?4 WHERE id = ?1",
                             id, outcome_text, completed_at, duration_ms);
  });
}

DbResult<StatusChange<ToolExecutionRecord>> mark_tool_execution_failed(
    Connection& connection, std::string_view id, std::string_view error_text,
    const std::optional<json::Json>& outcome, std::string_view completed_at, std::optional<std::int64_t> duration_ms) {
  auto outcome_text = json_text(outcome);
  // Works as for completion, but sets the error text as well; completing a call leaves that column
  // untouched.
  return mark_with_previous_status<ToolExecutionRecord>(connection, "tool_executions", id, [&] {
    return update_and_reread(connection, id,
                             "UPDATE tool_executions SET status = 'failed', error_text = ?2, outcome_json = ?3, "
                             "completed_at = ?4, duration_ms = ?5 WHERE id = ?1",
                             id, error_text, outcome_text, completed_at, duration_ms);
  });
}

DbResult<std::int64_t> cancel_unfinished_tool_call_previews(Connection& connection, std::string_view run_id,
                                                            std::string_view error_text,
                                                            std::string_view completed_at) {
  // With a turn_count of 3, created calls of turn 4 are cancelled, while those of turn 3 stay,
  // since their model turn has finished and they may still run. For a run without a row the
  // subquery is NULL, the comparison is not true, and nothing is cancelled. Outcome and duration
  // are left as they were.
  auto updated = connection.execute(
      "UPDATE tool_executions SET status = 'cancelled', error_text = ?2, completed_at = ?3 "
      "WHERE run_id = ?1 AND status = ?4 AND turn > (SELECT turn_count FROM runs WHERE id = ?1)",
      run_id, error_text, completed_at, tool_status::CREATED);
  if (!updated) return std::unexpected(updated.error());
  return std::int64_t{*updated};
}

// The status test and the change are one statement, so an execution that ended before it is
// neither altered nor returned. The returned records show the rows after the change, with the new
// status, error text and completion time; their duration and outcome are whatever was stored
// before.
DbResult<std::vector<ToolExecutionRecord>> cancel_active_tool_executions(Connection& connection,
                                                                         std::string_view run_id,
                                                                         std::string_view error_text,
                                                                         std::string_view completed_at) {
  // RETURNING gives exactly the executions this statement moved, in no set order.
  auto cancelled = query_all<ToolExecutionRecord>(
      connection,
      "UPDATE tool_executions SET status = 'cancelled', error_text = ?2, completed_at = ?3 "
      "WHERE run_id = ?1 AND status IN (?4, ?5, ?6) RETURNING *",
      read_tool_execution_row, run_id, error_text, completed_at, tool_status::CREATED, tool_status::RUNNING,
      tool_status::WAITING);
  if (!cancelled) return cancelled;
  // An UPDATE's RETURNING takes no ORDER BY, so the order is made here, with the same three keys
  // as the list queries. The creation times are compared as text.
  std::sort(cancelled->begin(), cancelled->end(), [](const ToolExecutionRecord& a, const ToolExecutionRecord& b) {
    return std::tie(a.created_at, a.turn, a.id) < std::tie(b.created_at, b.turn, b.id);
  });
  return cancelled;
}

}  // namespace zarvo::runtime::store
