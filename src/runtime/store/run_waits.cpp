/*
 * Stores what a run waits for: run_waits rows that leave pending as resolved, expired or
 * cancelled, and run_dependencies rows that leave it as resolved. Each such update tests for
 * pending in its WHERE clause, so the first ending stands and a later one changes nothing. Updates
 * of a single wait re-read the row by id afterwards, so a caller must look at the returned status
 * to learn which ending holds. Payloads and resolutions are written as JSON text and come back
 * parsed through the two row mappers.
 */
#include "runtime/store/run_waits.h"

#include <algorithm>
#include <tuple>

#include "runtime/store/row_reader.h"

namespace zarvo::runtime::store {

// Serves SELECT *, the rw.* of a join and RETURNING * alike, because columns are found by name.
// Each of these must supply all fifteen columns read here.
DbResult<RunWaitRecord> read_run_wait_row(const Statement& statement) {
  RunWaitRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("run_id", r.run_id);
  row.text("source_tool_execution_id", r.source_tool_execution_id);
  row.text("call_id", r.call_id);
  row.text("kind", r.kind);
  row.text("status", r.status);
  row.text("target_kind", r.target_kind);
  row.text("target_ref", r.target_ref);
  row.text("target_run_id", r.target_run_id);
  row.text("description", r.description);
  row.json("request_payload_json", r.request_payload);
  row.json("resolution_payload_json", r.resolution_payload);
  row.text("expires_at", r.expires_at);
  row.text("created_at", r.created_at);
  row.text("resolved_at", r.resolved_at);
  return row.finish(std::move(r));
}

// The resolution column is resolution_json here, while a wait keeps its own in
// resolution_payload_json.
DbResult<RunDependencyRecord> read_run_dependency_row(const Statement& statement) {
  RunDependencyRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("run_id", r.run_id);
  row.text("dependency_kind", r.dependency_kind);
  row.text("dependency_id", r.dependency_id);
  row.text("relation", r.relation);
  row.text("call_id", r.call_id);
  row.text("status", r.status);
  row.json("resolution_json", r.resolution);
  row.text("created_at", r.created_at);
  row.text("resolved_at", r.resolved_at);
  return row.finish(std::move(r));
}

namespace {

// The wait id serves only the re-read, so callers pass it a second time among the values bound to
// the statement. An update that matches no row is not an error: an existing wait comes back as it
// stands, and an unknown id fails in get_run_wait.
template <class... A>
DbResult<RunWaitRecord> update_and_reread(Connection& connection, std::string_view wait_id, std::string_view sql,
                                          const A&... values) {
  if (auto updated = connection.execute(sql, values...); !updated) return std::unexpected(updated.error());
  return get_run_wait(connection, wait_id);
}

}  // namespace

// The resolution and resolved_at are left to the table's defaults. The status is the caller's, and
// only a wait stored as pending can later be resolved, expired or cancelled here.
DbResult<RunWaitRecord> insert_run_wait(Connection& connection, const NewRunWait& wait) {
  auto inserted = connection.execute(
      "INSERT INTO run_waits (id, run_id, source_tool_execution_id, call_id, kind, status, target_kind, target_ref, "
      "target_run_id, description, request_payload_json, expires_at, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      wait.id, wait.run_id, wait.source_tool_execution_id, wait.call_id, wait.kind, wait.status, wait.target_kind,
      wait.target_ref, wait.target_run_id, wait.description, json_text(wait.request_payload), wait.expires_at,
      wait.created_at);
  if (!inserted) return std::unexpected(inserted.error());
  return get_run_wait(connection, wait.id);
}

// A missing wait is the error QueryReturnedNoRows, which the update functions pass on to their
// callers.
DbResult<RunWaitRecord> get_run_wait(Connection& connection, std::string_view wait_id) {
  return connection.query_row("SELECT * FROM run_waits WHERE id = ?1", read_run_wait_row, wait_id);
}

// Oldest first, with the id settling equal creation times. first_pending_wait_id_for_run relies on
// the same order, so change both together.
DbResult<std::vector<RunWaitRecord>> list_pending_waits_for_run(Connection& connection, std::string_view run_id) {
  return query_all<RunWaitRecord>(
      connection,
      "SELECT * FROM run_waits WHERE run_id = ?1 AND status = 'pending' ORDER BY created_at ASC, id ASC",
      read_run_wait_row, run_id);
}

// Gives the id of the row that list_pending_waits_for_run would put first, without reading or
// parsing the JSON payloads. No pending wait is an empty optional, not an error.
DbResult<std::optional<std::string>> first_pending_wait_id_for_run(Connection& connection, std::string_view run_id) {
  return query_optional<std::string>(
      connection,
      "SELECT id FROM run_waits WHERE run_id = ?1 AND status = 'pending' ORDER BY created_at ASC, id ASC LIMIT 1",
      [](const database::Statement& s) { return s.get<std::string>(0); }, run_id);
}

// Waits in any status count. When two share a created_at, the larger rowid wins: of rowids 7 and 9
// with equal times, 9 is returned.
DbResult<std::optional<RunWaitRecord>> get_latest_wait_for_tool_execution(Connection& connection,
                                                                        std::string_view run_id,
                                                                        std::string_view execution_id) {
  // The run narrows the search to its own waits through the run index; no
  // index holds the execution.
  return query_optional<RunWaitRecord>(connection,
                                       "SELECT * FROM run_waits WHERE run_id = ?1 AND source_tool_execution_id = ?2 "
                                       "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                                       read_run_wait_row, run_id, execution_id);
}

DbResult<std::optional<RunWaitRecord>> get_latest_resolved_wait_for_tool_execution(Connection& connection,
                                                                                 std::string_view run_id,
                                                                                 std::string_view execution_id) {
  // The newest wait decides: an older answer does not speak for a later
  // wait of the same call that ended another way.
  auto newest = get_latest_wait_for_tool_execution(connection, run_id, execution_id);
  // The order of the tests matters: the result must hold a value before the optional is looked at,
  // and the optional before its status. A failed look-up and an empty one both fall through and
  // are returned as they are. With a wait resolved at 10:00 and a newer one expired at 10:05, the
  // answer is none.
  if (newest && *newest && (*newest)->status != wait_status::RESOLVED) return std::optional<RunWaitRecord>();
  return newest;
}

// The thread is reached through the run that owns the wait. Selecting rw.* keeps the columns of
// runs out of the result, where a second id column would be ambiguous for a mapper that reads by
// name.
DbResult<std::vector<RunWaitRecord>> list_pending_waits_for_thread(Connection& connection,
                                                                   std::string_view thread_id) {
  return query_all<RunWaitRecord>(connection,
                                  "SELECT rw.* FROM run_waits rw INNER JOIN runs r ON r.id = rw.run_id "
                                  "WHERE r.thread_id = ?1 AND rw.status = 'pending' "
                                  "ORDER BY rw.created_at ASC, rw.id ASC",
                                  read_run_wait_row, thread_id);
}

// The given run is matched against target_run_id, so these are the waits placed on that run, not
// the ones it holds itself.
DbResult<std::vector<RunWaitRecord>> list_pending_waits_targeting_run(Connection& connection,
                                                                      std::string_view run_id) {
  return query_all<RunWaitRecord>(
      connection,
      "SELECT * FROM run_waits WHERE target_run_id = ?1 AND status = 'pending' ORDER BY created_at ASC, id ASC",
      read_run_wait_row, run_id);
}

// A wait whose expires_at equals now is already due, and one without an expiry is never listed.
// Nothing is changed here, so the same waits are listed again until something moves them out of
// pending. The longest overdue come first, so a small limit does not hold them back.
DbResult<std::vector<RunWaitRecord>> list_expired_pending_waits(Connection& connection, std::string_view now,
                                                                std::int64_t limit) {
  // The limit is raised to at least 1, so 0 and -5 both become 1. SQLite takes a negative LIMIT as
  // no limit at all, which would return every due wait at once.
  return query_all<RunWaitRecord>(connection,
                                  "SELECT * FROM run_waits WHERE status = 'pending' AND expires_at IS NOT NULL "
                                  "AND expires_at <= ?1 ORDER BY expires_at ASC, created_at ASC, id ASC LIMIT ?2",
                                  read_run_wait_row, now, std::max<std::int64_t>(limit, 1));
}

// Replaces the whole payload, with no merging, and does so whatever the wait's status is.
DbResult<RunWaitRecord> update_wait_request_payload(Connection& connection, std::string_view wait_id,
                                                    const json::Json& payload) {
  return update_and_reread(connection, wait_id, "UPDATE run_waits SET request_payload_json = ?2 WHERE id = ?1",
                           wait_id, json_text(payload));
}

// If the wait had already expired, the call still succeeds, but the record shows expired with its
// earlier resolution and time.
DbResult<RunWaitRecord> resolve_run_wait(Connection& connection, std::string_view wait_id,
                                         const json::Json& resolution, std::string_view now) {
  return update_and_reread(connection, wait_id,
                           "UPDATE run_waits SET status = 'resolved', resolution_payload_json = ?2, resolved_at = ?3 "
                           "WHERE id = ?1 AND status = 'pending'",
                           wait_id, json_text(resolution), now);
}

// The time is only recorded, not compared with expires_at, so choosing waits that are due is up to
// the caller. resolved_at holds the time of the ending for expired and cancelled waits too.
DbResult<RunWaitRecord> mark_wait_expired(Connection& connection, std::string_view wait_id,
                                          const json::Json& resolution, std::string_view now) {
  return update_and_reread(connection, wait_id,
                           "UPDATE run_waits SET status = 'expired', resolution_payload_json = ?2, resolved_at = ?3 "
                           "WHERE id = ?1 AND status = 'pending'",
                           wait_id, json_text(resolution), now);
}

DbResult<std::vector<RunWaitRecord>> cancel_pending_waits_for_run(Connection& connection, std::string_view run_id,
                                                                  const json::Json& resolution,
                                                                  std::string_view now) {
  // RETURNING gives exactly the waits this statement moved, in no set order.
  auto cancelled = query_all<RunWaitRecord>(
      connection,
      "UPDATE run_waits SET status = 'cancelled', resolution_payload_json = ?2, resolved_at = ?3 "
      "WHERE run_id = ?1 AND status = 'pending' RETURNING *",
      read_run_wait_row, run_id, json_text(resolution), now);
  // The error must leave here, since the sort below dereferences the result.
  if (!cancelled) return cancelled;
  // Restores the order of list_pending_waits_for_run: by created_at, then by id when the times are
  // equal.
  std::sort(cancelled->begin(), cancelled->end(), [](const RunWaitRecord& a, const RunWaitRecord& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  return cancelled;
}

// Returns the row as stored, read back by its id in a second statement. The resolution and its
// time are not set here.
DbResult<RunDependencyRecord> insert_run_dependency(Connection& connection, const NewRunDependency& dependency) {
  auto inserted = connection.execute(
      "INSERT INTO run_dependencies (id, run_id, dependency_kind, dependency_id, relation, call_id, status, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      dependency.id, dependency.run_id, dependency.dependency_kind, dependency.dependency_id, dependency.relation,
      dependency.call_id, dependency.status, dependency.created_at);
  if (!inserted) return std::unexpected(inserted.error());
  return connection.query_row("SELECT * FROM run_dependencies WHERE id = ?1", read_run_dependency_row,
                              dependency.id);
}

// Matches by the thing depended on, not by the id of a dependency row. Every pending row naming
// that kind and id, in whichever run, gets the same resolution and time.
DbResult<void> resolve_run_dependencies(Connection& connection, std::string_view dependency_kind,
                                        std::string_view dependency_id, const json::Json& resolution,
                                        std::string_view now) {
  auto updated = connection.execute(
      "UPDATE run_dependencies SET status = 'resolved', resolution_json = ?3, resolved_at = ?4 "
      "WHERE dependency_kind = ?1 AND dependency_id = ?2 AND status = 'pending'",
      dependency_kind, dependency_id, json_text(resolution), now);
  // The number of changed rows is not reported, so having nothing pending counts as success.
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace zarvo::runtime::store
