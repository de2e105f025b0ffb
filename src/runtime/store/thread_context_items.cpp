/*
 * Keeps two kinds of per-thread rows, context blocks and links to an outside agent's thread, with
 * one row for each key pair. A write is an upsert on that pair followed by a read by the same
 * pair, so the caller gets the row as the table now holds it, not an echo of what it passed in.
 * Rows come back through the two readers below, which name the columns they fill. Nothing here
 * opens a transaction: a caller that needs the write and its read to be one step has to provide
 * it.
 */
#include "runtime/store/thread_context_items.h"

#include "runtime/store/row_reader.h"

namespace zarvo::runtime::store {

namespace {

// The single reads are not checked one by one; finish yields either the record or the error. A
// field added to the record needs a line here as well as a column and value in the insert, or it
// comes back with its default.
DbResult<ThreadContextItemRecord> read_item_row(const Statement& statement) {
  ThreadContextItemRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("thread_id", r.thread_id);
  row.text("semantic_key", r.semantic_key);
  row.text("kind", r.kind);
  row.text("title", r.title);
  row.text("content", r.content);
  row.text("content_hash", r.content_hash);
  row.text("source_run_id", r.source_run_id);
  row.text("source_output_item_id", r.source_output_item_id);
  row.text("source_tool_execution_id", r.source_tool_execution_id);
  row.text("catalog_hash", r.catalog_hash);
  row.text("status", r.status);
  row.text("created_at", r.created_at);
  row.text("updated_at", r.updated_at);
  row.text("expires_at", r.expires_at);
  return row.finish(std::move(r));
}

// The metadata column is read as JSON, the counterpart of the json_text call that writes it.
DbResult<AgentSdkSessionRecord> read_session_row(const Statement& statement) {
  AgentSdkSessionRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("sdk_id", r.sdk_id);
  row.text("zarvo_thread_id", r.zarvo_thread_id);
  row.text("external_thread_id", r.external_thread_id);
  row.text("model", r.model);
  row.text("cwd", r.cwd);
  row.json("metadata_json", r.metadata);
  row.text("created_at", r.created_at);
  row.text("updated_at", r.updated_at);
  return row.finish(std::move(r));
}

}  // namespace

// On a conflict the update leaves id, thread_id, semantic_key and created_at alone and overwrites
// the rest, optional fields included. With a stored item "a" created at T1, writing item "b" at T2
// under the same key returns id "a", created_at T1 and updated_at T2. The conflict target is the
// key pair, so a clash on another unique column is still an error.
DbResult<ThreadContextItemRecord> insert_thread_context_item(Connection& connection, const NewThreadContextItem& i) {
  auto written = connection.execute(
      "INSERT INTO thread_context_items (id, thread_id, semantic_key, kind, title, content, content_hash, "
      "source_run_id, source_output_item_id, source_tool_execution_id, catalog_hash, status, created_at, updated_at, "
      "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
      "ON CONFLICT(thread_id, semantic_key) DO UPDATE SET kind = excluded.kind, title = excluded.title, "
      "content = excluded.content, content_hash = excluded.content_hash, source_run_id = excluded.source_run_id, "
      "source_output_item_id = excluded.source_output_item_id, "
      "source_tool_execution_id = excluded.source_tool_execution_id, catalog_hash = excluded.catalog_hash, "
      "status = excluded.status, updated_at = excluded.updated_at, expires_at = excluded.expires_at",
      i.id, i.thread_id, i.semantic_key, i.kind, i.title, i.content, i.content_hash, i.source_run_id,
      i.source_output_item_id, i.source_tool_execution_id, i.catalog_hash, i.status, i.created_at, i.updated_at,
      i.expires_at);
  if (!written) return std::unexpected(written.error());
  // Looked up by the key pair, not by i.id: after a conflict the row still has its earlier id, and
  // the new one matches nothing.
  return get_thread_context_item(connection, i.thread_id, i.semantic_key);
}

// The result has no empty form, so a missing item is an error here, unlike a missing session
// below.
DbResult<ThreadContextItemRecord> get_thread_context_item(Connection& connection, std::string_view thread_id,
                                                          std::string_view semantic_key) {
  return connection.query_row("SELECT * FROM thread_context_items WHERE thread_id = ?1 AND semantic_key = ?2",
                              read_item_row, thread_id, semantic_key);
}

// The comparison is strict, so an item whose expires_at equals now is already left out. The id
// comes last in the ordering to settle items alike in kind, title and creation time, which keeps
// the list's order repeatable.
DbResult<std::vector<ThreadContextItemRecord>> list_active_thread_context_items(Connection& connection,
                                                                                std::string_view thread_id,
                                                                                std::string_view now) {
  // Compared with the caller's now_rfc3339 time rather than SQLite's
  // datetime('now'), whose "YYYY-MM-DD HH:MM:SS" form sorts below every
  // "YYYY-MM-DDT..." time of the same day and so would keep items listed
  // until the next day.
  return query_all<ThreadContextItemRecord>(
      connection,
      "SELECT * FROM thread_context_items WHERE thread_id = ?1 AND status = 'active' "
      "AND (expires_at IS NULL OR expires_at > ?2) ORDER BY kind ASC, title ASC, created_at ASC, id ASC",
      read_item_row, thread_id, now);
}

// A thread without a session for this SDK is an ordinary outcome and gives an empty optional, not
// an error.
DbResult<std::optional<AgentSdkSessionRecord>> get_agent_sdk_session(Connection& connection, std::string_view sdk_id,
                                                                     std::string_view zarvo_thread_id) {
  return query_optional<AgentSdkSessionRecord>(
      connection, "SELECT * FROM agent_sdk_sessions WHERE sdk_id = ?1 AND zarvo_thread_id = ?2", read_session_row,
      sdk_id, zarvo_thread_id);
}

// Works as the item upsert does: a second write for the same SDK and thread can point the row at
// another external thread, while id and created_at stay those of the first write.
DbResult<AgentSdkSessionRecord> upsert_agent_sdk_session(Connection& connection, const NewAgentSdkSession& s) {
  auto written = connection.execute(
      "INSERT INTO agent_sdk_sessions (id, sdk_id, zarvo_thread_id, external_thread_id, model, cwd, metadata_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(sdk_id, zarvo_thread_id) DO UPDATE SET external_thread_id = excluded.external_thread_id, "
      "model = excluded.model, cwd = excluded.cwd, metadata_json = excluded.metadata_json, "
      "updated_at = excluded.updated_at",
      s.id, s.sdk_id, s.zarvo_thread_id, s.external_thread_id, s.model, s.cwd, json_text(s.metadata), s.created_at,
      s.updated_at);
  if (!written) return std::unexpected(written.error());
  auto stored = get_agent_sdk_session(connection, s.sdk_id, s.zarvo_thread_id);
  if (!stored) return std::unexpected(stored.error());
  // The row was written just above, so an empty read is unexpected; it becomes a no-rows error
  // because this result has no empty form.
  if (!*stored) return std::unexpected(DbError::local(DbError::Kind::QueryReturnedNoRows, ""));
  return std::move(**stored);
}

}  // namespace zarvo::runtime::store
