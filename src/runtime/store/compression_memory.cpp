/*
 * Stores compression records, their source ranges and one progress state per scope, as plain SQL
 * on the connection the caller passes in. Records are written once under an idempotency key and
 * later leave the active set by a status change, while a scope's state is overwritten in place.
 * Both the record insert and the state upsert read the row back, so callers get what the table
 * holds rather than what they sent. No function here opens a transaction, so a caller that needs
 * several writes to land together must provide one.
 */
#include "runtime/store/compression_memory.h"

#include "runtime/store/row_reader.h"

namespace zarvo::runtime::store {

namespace {

// Columns are asked for by name, which lets the queries use SELECT * without relying on column
// order. The single reads are not checked one by one; the outcome of the whole row comes from
// finish.
DbResult<CompressionMemoryRecord> read_record_row(const Statement& statement) {
  CompressionMemoryRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("kind", r.kind);
  row.text("scope_kind", r.scope_kind);
  row.text("scope_ref", r.scope_ref);
  row.text("owner_run_id", r.owner_run_id);
  row.text("root_run_id", r.root_run_id);
  row.text("parent_run_id", r.parent_run_id);
  row.text("parent_record_id", r.parent_record_id);
  row.text("source_summary_id", r.source_summary_id);
  row.text("conversation_id", r.conversation_id);
  row.text("thread_id", r.thread_id);
  row.json("content_json", r.content);
  row.integer("generation", r.generation);
  row.text("status", r.status);
  row.text("visibility", r.visibility);
  row.integer("token_count", r.token_count);
  row.text("idempotency_key", r.idempotency_key);
  row.text("created_at", r.created_at);
  row.text("updated_at", r.updated_at);
  return row.finish(std::move(r));
}

DbResult<ObservationalMemoryState> read_state_row(const Statement& statement) {
  ObservationalMemoryState r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("scope_kind", r.scope_kind);
  row.text("scope_ref", r.scope_ref);
  row.text("conversation_id", r.conversation_id);
  row.text("thread_id", r.thread_id);
  row.integer("last_observed_output_sequence", r.last_observed_output_sequence);
  row.text("last_observed_output_item_id", r.last_observed_output_item_id);
  row.text("active_reflection_id", r.active_reflection_id);
  row.integer("generation", r.generation);
  row.text("created_at", r.created_at);
  row.text("updated_at", r.updated_at);
  return row.finish(std::move(r));
}

}  // namespace

// The insert may be ignored without an error, so its success alone does not prove a new row. If
// key "k" already holds a record, a second call with "k" and other content changes nothing and
// returns the first record. If only the id is taken, by a record with another key, the lookup
// finds no row under this key.
DbResult<CompressionMemoryRecord> insert_compression_memory_record(Connection& connection,
                                                                   const NewCompressionMemoryRecord& r) {
  auto inserted = connection.execute(
      "INSERT OR IGNORE INTO compression_memory_records (id, kind, scope_kind, scope_ref, owner_run_id, root_run_id, "
      "parent_run_id, parent_record_id, source_summary_id, conversation_id, thread_id, content_json, generation, "
      "status, visibility, token_count, idempotency_key, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
      r.id, r.kind, r.scope_kind, r.scope_ref, r.owner_run_id, r.root_run_id, r.parent_run_id, r.parent_record_id,
      r.source_summary_id, r.conversation_id, r.thread_id, json_text(r.content), r.generation, r.status,
      r.visibility, r.token_count, r.idempotency_key, r.created_at, r.updated_at);
  if (!inserted) return std::unexpected(inserted.error());
  // Callers should go on with the returned id, as it can differ from r.id when the key was already
  // in use.
  return get_compression_memory_record_by_key(connection, r.idempotency_key);
}

// The return type has no empty case, so this suits keys that are expected to exist.
DbResult<CompressionMemoryRecord> get_compression_memory_record_by_key(Connection& connection,
                                                                       std::string_view idempotency_key) {
  return connection.query_row("SELECT * FROM compression_memory_records WHERE idempotency_key = ?1",
                              read_record_row, idempotency_key);
}

// Oldest generation first; creation time and then id break ties, which keeps the order the same
// from call to call.
DbResult<std::vector<CompressionMemoryRecord>> list_active_compression_memory_records(Connection& connection,
                                                                                      std::string_view scope_kind,
                                                                                      std::string_view scope_ref,
                                                                                      std::string_view kind) {
  return query_all<CompressionMemoryRecord>(
      connection,
      "SELECT * FROM compression_memory_records WHERE scope_kind = ?1 AND scope_ref = ?2 AND kind = ?3 "
      "AND status = 'active' ORDER BY generation ASC, created_at ASC, id ASC",
      read_record_row, scope_kind, scope_ref, kind);
}

// Inserting a reflection does not supersede earlier ones, so several can be active at once. The
// highest generation wins even if a lower one was updated later: generation 3 is chosen over a
// more recently updated generation 2.
DbResult<std::optional<CompressionMemoryRecord>> get_active_reflection(Connection& connection,
                                                                       std::string_view scope_kind,
                                                                       std::string_view scope_ref) {
  return query_optional<CompressionMemoryRecord>(
      connection,
      "SELECT * FROM compression_memory_records WHERE scope_kind = ?1 AND scope_ref = ?2 AND kind = 'reflection' "
      "AND status = 'active' ORDER BY generation DESC, updated_at DESC, id DESC LIMIT 1",
      read_record_row, scope_kind, scope_ref);
}

// The status test in the WHERE clause makes a repeat call harmless: it matches no row and leaves
// the first updated_at in place.
DbResult<int> supersede_compression_memory_record(Connection& connection, std::string_view id,
                                                  std::string_view updated_at) {
  return connection.execute(
      "UPDATE compression_memory_records SET status = 'superseded', updated_at = ?2 WHERE id = ?1 AND status = 'active'",
      id, updated_at);
}

// Unlike the record insert, nothing is read back, so the count is the caller's only sign that the
// row was ignored.
DbResult<int> insert_compression_memory_record_source(Connection& connection,
                                                      const NewCompressionMemoryRecordSource& s) {
  return connection.execute(
      "INSERT OR IGNORE INTO compression_memory_record_sources (id, record_id, source_run_id, source_summary_id, "
      "source_record_id, from_output_sequence, through_output_sequence, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      s.id, s.record_id, s.source_run_id, s.source_summary_id, s.source_record_id, s.from_output_sequence,
      s.through_output_sequence, s.created_at);
}

// An empty optional means that no state has been written for the scope yet. The upsert's conflict
// target needs a unique index on the two scope columns, so there is at most one row to find.
DbResult<std::optional<ObservationalMemoryState>> get_observational_memory_state(Connection& connection,
                                                                                 std::string_view scope_kind,
                                                                                 std::string_view scope_ref) {
  return query_optional<ObservationalMemoryState>(
      connection, "SELECT * FROM observational_memory_states WHERE scope_kind = ?1 AND scope_ref = ?2 LIMIT 1",
      read_state_row, scope_kind, scope_ref);
}

// On conflict every field but the id, scope and created_at is replaced, including by null: if the
// stored sequence is 40 and the input leaves it unset, the 40 is lost. Callers therefore pass the
// complete state, not just the changed fields. Generation is taken as given, neither incremented
// nor compared with the stored one.
DbResult<ObservationalMemoryState> upsert_observational_memory_state(Connection& connection,
                                                                     const ObservationalMemoryState& s) {
  auto written = connection.execute(
      "INSERT INTO observational_memory_states (id, scope_kind, scope_ref, conversation_id, thread_id, "
      "last_observed_output_sequence, last_observed_output_item_id, active_reflection_id, generation, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(scope_kind, scope_ref) DO UPDATE SET conversation_id = excluded.conversation_id, "
      "thread_id = excluded.thread_id, last_observed_output_sequence = excluded.last_observed_output_sequence, "
      "last_observed_output_item_id = excluded.last_observed_output_item_id, "
      "active_reflection_id = excluded.active_reflection_id, generation = excluded.generation, "
      "updated_at = excluded.updated_at",
      s.id, s.scope_kind, s.scope_ref, s.conversation_id, s.thread_id, s.last_observed_output_sequence,
      s.last_observed_output_item_id, s.active_reflection_id, s.generation, s.created_at, s.updated_at);
  if (!written) return std::unexpected(written.error());
  // Looked up by scope rather than s.id, because an existing row keeps its own id.
  auto stored = get_observational_memory_state(connection, s.scope_kind, s.scope_ref);
  if (!stored) return std::unexpected(stored.error());
  // The row was just written on this connection, so a missing one is reported as an error instead
  // of an empty result.
  if (!*stored) return std::unexpected(DbError::local(DbError::Kind::QueryReturnedNoRows, ""));
  return std::move(**stored);
}

}  // namespace zarvo::runtime::store
