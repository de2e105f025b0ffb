/*
 * Brings the runtime database to the current schema in one sequence of repeatable steps: it
 * creates tables, adds columns an older database lacks, fills in search text, builds full-text
 * indexes and clears compacted journal rows once. The entry point runs the steps in a fixed order,
 * because later steps need tables, columns and text left by earlier ones. Work that must not be
 * redone at each start is guarded by markers in `runtime_schema_meta`, read before the work and
 * written after it, so an interrupted step runs again. Errors are handed back at the first failing
 * step; no transaction is opened here, so nothing done before the failure is undone here.
 */
#include "runtime/store/runtime_schema.h"

#include <fmt/format.h>

#include "json/json.h"
#include "runtime/store/row_reader.h"
#include "runtime/store/search_text.h"
#include "runtime/store/thread_view_stamps.h"
#include "runtime/store/thread_view_versions.h"

namespace zarvo::runtime::store {

namespace {

// Tables and indexes in creation order. `agent_sdk_sessions` sits between
// `run_waits` and the indexes of `run_waits`.
constexpr std::string_view SCHEMA_BATCH = R"SQL(
CREATE TABLE IF NOT EXISTS runtime_schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  root_run_id TEXT NOT NULL,
  parent_run_id TEXT,
  conversation_id TEXT NOT NULL,
  thread_id TEXT,
  initiating_message_id TEXT,
  target_kind TEXT NOT NULL,
  target_agent_id TEXT,
  target_agent_revision_id TEXT,
  config_snapshot_json TEXT NOT NULL,
  status TEXT NOT NULL,
  task TEXT NOT NULL,
  turn_count INTEGER NOT NULL DEFAULT 0,
  latest_attempt_id TEXT,
  latest_output_item_id TEXT,
  workspace_id TEXT,
  workspace_ref TEXT,
  started_at TEXT,
  last_progress_at TEXT,
  completed_at TEXT,
  result_json TEXT,
  error_json TEXT,
  stale_recovery_count INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS runs_conversation_id_idx ON runs(conversation_id);
CREATE INDEX IF NOT EXISTS runs_thread_id_idx ON runs(thread_id);
CREATE INDEX IF NOT EXISTS runs_parent_run_id_idx ON runs(parent_run_id);
CREATE INDEX IF NOT EXISTS runs_root_run_id_idx ON runs(root_run_id);
CREATE INDEX IF NOT EXISTS runs_status_progress_idx ON runs(status, last_progress_at);
CREATE INDEX IF NOT EXISTS runs_target_kind_idx ON runs(target_kind);

CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  parent_job_id TEXT,
  root_job_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  queue TEXT NOT NULL DEFAULT 'default',
  priority INTEGER NOT NULL DEFAULT 100,
  available_at TEXT NOT NULL,
  lease_expires_at TEXT,
  claimed_by TEXT,
  dedupe_key TEXT,
  payload_json TEXT NOT NULL,
  reason_json TEXT,
  result_json TEXT,
  last_heartbeat_at TEXT,
  completed_at TEXT,
  version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_run_id_idx ON jobs(run_id);
CREATE INDEX IF NOT EXISTS jobs_parent_job_id_idx ON jobs(parent_job_id);
CREATE INDEX IF NOT EXISTS jobs_root_job_id_idx ON jobs(root_job_id);
CREATE INDEX IF NOT EXISTS jobs_status_priority_idx ON jobs(status, priority, available_at);
-- The claim's whole order: a claim reads the first candidates of its queue
-- instead of sorting every queued job that shares a priority and a time.
CREATE INDEX IF NOT EXISTS jobs_claim_order_idx ON jobs(status, queue, priority, available_at, created_at, id);
CREATE INDEX IF NOT EXISTS jobs_claimed_by_idx ON jobs(claimed_by);
CREATE INDEX IF NOT EXISTS jobs_dedupe_key_idx ON jobs(dedupe_key);

CREATE TABLE IF NOT EXISTS run_attempts (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  worker_id TEXT NOT NULL,
  provider_request_id TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  uncached_input_tokens INTEGER NOT NULL DEFAULT 0,
  cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cached_tokens INTEGER NOT NULL DEFAULT 0,
  last_call_input_tokens INTEGER NOT NULL DEFAULT 0,
  last_call_output_tokens INTEGER NOT NULL DEFAULT 0,
  last_call_uncached_input_tokens INTEGER NOT NULL DEFAULT 0,
  last_call_cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
  last_call_cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  last_call_cached_tokens INTEGER NOT NULL DEFAULT 0,
  finish_reason TEXT,
  lease_expires_at TEXT,
  started_at TEXT NOT NULL,
  last_heartbeat_at TEXT NOT NULL,
  finished_at TEXT,
  error_json TEXT
);
CREATE INDEX IF NOT EXISTS run_attempts_run_id_idx ON run_attempts(run_id);
CREATE INDEX IF NOT EXISTS run_attempts_job_id_idx ON run_attempts(job_id);
CREATE INDEX IF NOT EXISTS run_attempts_worker_id_idx ON run_attempts(worker_id);
CREATE INDEX IF NOT EXISTS run_attempts_lease_expires_at_idx ON run_attempts(lease_expires_at);

CREATE TABLE IF NOT EXISTS run_waits (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  source_tool_execution_id TEXT,
  call_id TEXT,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  target_kind TEXT NOT NULL,
  target_ref TEXT,
  target_run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  description TEXT,
  request_payload_json TEXT NOT NULL,
  resolution_payload_json TEXT,
  expires_at TEXT,
  created_at TEXT NOT NULL,
  resolved_at TEXT
);

CREATE TABLE IF NOT EXISTS agent_sdk_sessions (
  id TEXT PRIMARY KEY,
  sdk_id TEXT NOT NULL,
  zarvo_thread_id TEXT NOT NULL,
  external_thread_id TEXT NOT NULL,
  model TEXT,
  cwd TEXT,
  metadata_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(sdk_id, zarvo_thread_id)
);
CREATE INDEX IF NOT EXISTS agent_sdk_sessions_sdk_thread_idx ON agent_sdk_sessions(sdk_id, zarvo_thread_id);
CREATE INDEX IF NOT EXISTS agent_sdk_sessions_external_thread_idx ON agent_sdk_sessions(sdk_id, external_thread_id);

CREATE INDEX IF NOT EXISTS run_waits_run_status_idx ON run_waits(run_id, status);
CREATE INDEX IF NOT EXISTS run_waits_target_run_id_idx ON run_waits(target_run_id);
CREATE INDEX IF NOT EXISTS run_waits_kind_status_idx ON run_waits(kind, status);
CREATE INDEX IF NOT EXISTS run_waits_expires_at_idx ON run_waits(expires_at);
CREATE INDEX IF NOT EXISTS run_waits_run_call_id_idx ON run_waits(run_id, call_id);

CREATE TABLE IF NOT EXISTS run_dependencies (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  dependency_kind TEXT NOT NULL,
  dependency_id TEXT NOT NULL,
  relation TEXT NOT NULL,
  call_id TEXT,
  status TEXT NOT NULL,
  resolution_json TEXT,
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS run_dependencies_run_status_idx ON run_dependencies(run_id, status);
CREATE INDEX IF NOT EXISTS run_dependencies_dependency_idx ON run_dependencies(dependency_kind, dependency_id);

CREATE TABLE IF NOT EXISTS tool_executions (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  turn INTEGER NOT NULL,
  call_id TEXT,
  external_call_id TEXT,
  status TEXT NOT NULL,
  domain TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  args_json TEXT,
  outcome_json TEXT,
  error_text TEXT,
  started_at TEXT,
  completed_at TEXT,
  duration_ms INTEGER,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tool_executions_run_id_idx ON tool_executions(run_id);
CREATE INDEX IF NOT EXISTS tool_executions_run_tool_idx ON tool_executions(run_id, tool_name);
CREATE INDEX IF NOT EXISTS tool_executions_status_idx ON tool_executions(status);
CREATE INDEX IF NOT EXISTS tool_executions_domain_idx ON tool_executions(domain);

CREATE TABLE IF NOT EXISTS output_items (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  type TEXT NOT NULL,
  role TEXT,
  call_id TEXT,
  name TEXT,
  arguments_text TEXT,
  content_json TEXT,
  output_text TEXT,
  search_text TEXT,
  summary_json TEXT,
  provider_payload_json TEXT,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS output_items_run_sequence_unique ON output_items(run_id, sequence);
CREATE INDEX IF NOT EXISTS output_items_run_call_id_idx ON output_items(run_id, call_id);
CREATE INDEX IF NOT EXISTS output_items_call_id_idx ON output_items(call_id);

CREATE TABLE IF NOT EXISTS runtime_events (
  id TEXT PRIMARY KEY,
  event_no INTEGER NOT NULL UNIQUE,
  aggregate_type TEXT NOT NULL,
  aggregate_id TEXT NOT NULL,
  category TEXT NOT NULL,
  type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  run_id TEXT,
  job_id TEXT,
  attempt_id TEXT,
  created_at TEXT NOT NULL,
  causation_id TEXT,
  trace_id TEXT
);
CREATE INDEX IF NOT EXISTS runtime_events_aggregate_idx ON runtime_events(aggregate_type, aggregate_id, event_no);
CREATE INDEX IF NOT EXISTS runtime_events_run_id_idx ON runtime_events(run_id);
CREATE INDEX IF NOT EXISTS runtime_events_type_idx ON runtime_events(type);

CREATE TABLE IF NOT EXISTS streaming_output_journal (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  attempt_id TEXT NOT NULL REFERENCES run_attempts(id) ON DELETE CASCADE,
  output_item_id TEXT REFERENCES output_items(id) ON DELETE SET NULL,
  sequence INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  compacted_at TEXT,
  UNIQUE(attempt_id, sequence)
);
CREATE INDEX IF NOT EXISTS streaming_output_journal_attempt_idx ON streaming_output_journal(attempt_id, sequence);
CREATE INDEX IF NOT EXISTS streaming_output_journal_run_idx ON streaming_output_journal(run_id, sequence);
CREATE INDEX IF NOT EXISTS streaming_output_journal_uncompacted_idx
  ON streaming_output_journal(attempt_id, compacted_at, sequence);

CREATE TABLE IF NOT EXISTS context_summaries (
  id TEXT PRIMARY KEY,
  scope_kind TEXT NOT NULL,
  scope_ref TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  owner_run_id TEXT NOT NULL,
  parent_run_id TEXT,
  root_run_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  model_key TEXT NOT NULL,
  content TEXT NOT NULL,
  previous_summary_id TEXT,
  from_output_sequence INTEGER NOT NULL,
  through_output_sequence INTEGER NOT NULL,
  from_output_item_id TEXT,
  through_output_item_id TEXT,
  tokens_before INTEGER,
  tokens_after INTEGER,
  turn_number INTEGER,
  status TEXT NOT NULL DEFAULT 'active',
  idempotency_key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS context_summaries_scope_idx ON context_summaries(scope_kind, scope_ref, status);
CREATE INDEX IF NOT EXISTS context_summaries_owner_run_idx ON context_summaries(owner_run_id);
CREATE INDEX IF NOT EXISTS context_summaries_thread_idx ON context_summaries(thread_id);
CREATE INDEX IF NOT EXISTS context_summaries_range_idx
  ON context_summaries(scope_kind, scope_ref, from_output_sequence, through_output_sequence);

CREATE TABLE IF NOT EXISTS compression_memory_records (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  scope_kind TEXT NOT NULL,
  scope_ref TEXT NOT NULL,
  owner_run_id TEXT,
  root_run_id TEXT,
  parent_run_id TEXT,
  parent_record_id TEXT,
  source_summary_id TEXT,
  conversation_id TEXT,
  thread_id TEXT,
  content_json TEXT NOT NULL,
  generation INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL,
  visibility TEXT NOT NULL,
  token_count INTEGER,
  idempotency_key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS compression_memory_records_scope_idx
  ON compression_memory_records(scope_kind, scope_ref, kind, status);
CREATE INDEX IF NOT EXISTS compression_memory_records_owner_run_idx ON compression_memory_records(owner_run_id);
CREATE INDEX IF NOT EXISTS compression_memory_records_source_summary_idx
  ON compression_memory_records(source_summary_id);

CREATE TABLE IF NOT EXISTS compression_memory_record_sources (
  id TEXT PRIMARY KEY,
  record_id TEXT NOT NULL,
  source_run_id TEXT NOT NULL,
  source_summary_id TEXT,
  source_record_id TEXT,
  from_output_sequence INTEGER NOT NULL,
  through_output_sequence INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS compression_memory_record_sources_record_idx
  ON compression_memory_record_sources(record_id);
CREATE INDEX IF NOT EXISTS compression_memory_record_sources_summary_idx
  ON compression_memory_record_sources(source_summary_id);
CREATE INDEX IF NOT EXISTS compression_memory_record_sources_source_record_idx
  ON compression_memory_record_sources(source_record_id);

CREATE TABLE IF NOT EXISTS observational_memory_states (
  id TEXT PRIMARY KEY,
  scope_kind TEXT NOT NULL,
  scope_ref TEXT NOT NULL,
  conversation_id TEXT,
  thread_id TEXT,
  last_observed_output_sequence INTEGER,
  last_observed_output_item_id TEXT,
  active_reflection_id TEXT,
  generation INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(scope_kind, scope_ref)
);
CREATE INDEX IF NOT EXISTS observational_memory_states_scope_idx ON observational_memory_states(scope_kind, scope_ref);

CREATE TABLE IF NOT EXISTS thread_context_items (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  semantic_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  source_run_id TEXT,
  source_output_item_id TEXT,
  source_tool_execution_id TEXT,
  catalog_hash TEXT,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  expires_at TEXT,
  UNIQUE(thread_id, semantic_key)
);
CREATE INDEX IF NOT EXISTS thread_context_items_thread_status_idx ON thread_context_items(thread_id, status);
CREATE INDEX IF NOT EXISTS thread_context_items_kind_idx ON thread_context_items(kind);
)SQL";

// One column to add to a table that was created without it. The same column also stands in
// SCHEMA_BATCH, which is where a new database gets it; the two definitions have to agree, or new
// and old databases end up with different schemas.
struct LateColumn {
  // `definition` is pasted behind the column name in ALTER TABLE. SQLite refuses to add a NOT NULL
  // column without a non-null default, which is why each NOT NULL entry below carries DEFAULT 0;
  // rows already in the table then read as 0.
  std::string_view table, column, definition;
};

// Columns that later builds added; older databases gain them here.
constexpr LateColumn LATE_COLUMNS[] = {
    {"tool_executions", "call_id", "TEXT"},
    {"tool_executions", "external_call_id", "TEXT"},
    {"output_items", "search_text", "TEXT"},
    {"run_attempts", "input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "uncached_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "cache_creation_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "cache_read_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "cached_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "last_call_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "last_call_output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "last_call_uncached_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "last_call_cache_creation_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "last_call_cache_read_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "last_call_cached_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"run_attempts", "finish_reason", "TEXT"},
    {"thread_context_items", "catalog_hash", "TEXT"},
    {"thread_context_items", "expires_at", "TEXT"},
};

// Created after the late columns: an old `tool_executions` gains call_id only there.
constexpr std::string_view TOOL_EXECUTIONS_CALL_ID_INDEX =
    "CREATE INDEX IF NOT EXISTS tool_executions_call_id_idx ON tool_executions(call_id)";

// Both tables are external-content FTS5 indexes: they hold the tokens, while column values are
// read from the base table through its rowid, so only the triggers keep the two in step. FTS5's
// 'delete' command has to be given the values that were indexed, hence the `old.` columns; other
// values would leave stale tokens behind. An update is a delete of the old text followed by an
// insert of the new. The update triggers name no columns, so changing only a run's status also
// reindexes its task. IF NOT EXISTS means that editing a trigger here does not change it in a
// database that already has it.
constexpr std::string_view FULL_TEXT_BATCH = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS output_items_fts USING fts5(
  id, search_text, content='output_items', content_rowid='rowid', tokenize='unicode61'
);
CREATE TRIGGER IF NOT EXISTS output_items_fts_ai AFTER INSERT ON output_items BEGIN
  INSERT INTO output_items_fts(rowid, id, search_text) VALUES (new.rowid, new.id, new.search_text);
END;
CREATE TRIGGER IF NOT EXISTS output_items_fts_ad AFTER DELETE ON output_items BEGIN
  INSERT INTO output_items_fts(output_items_fts, rowid, id, search_text)
    VALUES ('delete', old.rowid, old.id, old.search_text);
END;
CREATE TRIGGER IF NOT EXISTS output_items_fts_au AFTER UPDATE ON output_items BEGIN
  INSERT INTO output_items_fts(output_items_fts, rowid, id, search_text)
    VALUES ('delete', old.rowid, old.id, old.search_text);
  INSERT INTO output_items_fts(rowid, id, search_text) VALUES (new.rowid, new.id, new.search_text);
END;
CREATE VIRTUAL TABLE IF NOT EXISTS runs_fts USING fts5(
  id, task, content='runs', content_rowid='rowid', tokenize='unicode61'
);
CREATE TRIGGER IF NOT EXISTS runs_fts_ai AFTER INSERT ON runs BEGIN
  INSERT INTO runs_fts(rowid, id, task) VALUES (new.rowid, new.id, new.task);
END;
CREATE TRIGGER IF NOT EXISTS runs_fts_ad AFTER DELETE ON runs BEGIN
  INSERT INTO runs_fts(runs_fts, rowid, id, task) VALUES ('delete', old.rowid, old.id, old.task);
END;
CREATE TRIGGER IF NOT EXISTS runs_fts_au AFTER UPDATE ON runs BEGIN
  INSERT INTO runs_fts(runs_fts, rowid, id, task) VALUES ('delete', old.rowid, old.id, old.task);
  INSERT INTO runs_fts(rowid, id, task) VALUES (new.rowid, new.id, new.task);
END;
)SQL";

// What is needed to recompute one message's search text, along with the text now stored. The
// optionals keep NULL apart from an empty string, a difference the comparison in the migration
// relies on.
struct MessageSearchRow {
  std::string id;
  std::optional<std::string> content_json;
  std::optional<std::string> output_text;
  std::optional<std::string> search_text;
};

// Looks the columns up by name, so both SELECT variants in the migration have to return these
// four. The single reads are not checked; a failure comes out of `finish`.
DbResult<MessageSearchRow> read_message_search_row(const Statement& s) {
  MessageSearchRow row;
  RowReader reader(s);
  reader.text("id", row.id);
  reader.text("content_json", row.content_json);
  reader.text("output_text", row.output_text);
  reader.text("search_text", row.search_text);
  return reader.finish(std::move(row));
}

// Recomputes the stored search text of message items in one of two modes. With no marker, or one
// of another version, it goes through every message and then writes the marker; with the current
// marker it reads only messages whose text is NULL or empty. For example, a database of 500
// messages without a marker has all 500 recomputed once, and the next start looks only at those
// still lacking text. Items of other types are never touched.
DbResult<void> migrate_output_item_search_text(Connection& connection) {
  auto marker = read_runtime_schema_meta(connection, SEARCH_TEXT_VERSION_KEY);
  if (!marker) return std::unexpected(marker.error());
  // A missing marker reads as an empty optional, which never equals a filled one, so a database
  // without the marker takes the full pass.
  bool incremental = *marker == std::optional<std::string>(SEARCH_TEXT_VERSION);
  std::string_view select =
      incremental ? "SELECT id, content_json, output_text, search_text FROM output_items "
                    "WHERE type = 'message' AND (search_text IS NULL OR search_text = '')"
                  : "SELECT id, content_json, output_text, search_text FROM output_items WHERE type = 'message'";
  // All rows are read before any changes, so the updates never run under an open cursor.
  auto rows = query_all<MessageSearchRow>(connection, select, read_message_search_row);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // Starts as an empty array, so a row whose content_json is NULL still reaches the builder with
    // valid JSON, next to whatever output_text holds.
    json::Json content = json::Json::array();
    if (row.content_json) {
      // Content that does not parse counts as no content parts.
      if (auto parsed = json::parse(*row.content_json)) content = std::move(*parsed);
    }
    auto computed = build_output_item_search_text(content, row.output_text);
    // Skipping equal text saves a write and, where the full-text triggers already exist, a
    // needless reindex of the row. It also keeps messages that have no text at all from being
    // rewritten at each start: the incremental SELECT finds them every time, but their computed
    // value matches what is stored. NULL and an empty string count as different here.
    if (computed == row.search_text) continue;
    auto updated = connection.execute("UPDATE output_items SET search_text = ?2 WHERE id = ?1", row.id, computed);
    if (!updated) return std::unexpected(updated.error());
  }
  // The marker comes only after the last update. A pass that fails halfway leaves it unwritten, so
  // the next start does the full pass again rather than the incremental one, which would miss rows
  // still holding text of the old version. In incremental mode the marker is already right.
  if (!incremental) return write_runtime_schema_meta(connection, SEARCH_TEXT_VERSION_KEY, SEARCH_TEXT_VERSION);
  return {};
}

// Rebuilds a full-text table unless it existed before this start and its
// marker says it was built from the current content.
DbResult<void> rebuild_full_text_if_needed(Connection& connection, std::string_view table, bool existed,
                                           std::string_view marker_key, std::string_view marker_value) {
  // The marker is read even when the table is new, so a failure to read the meta table is reported
  // before any rebuild starts.
  auto marker = read_runtime_schema_meta(connection, marker_key);
  if (!marker) return std::unexpected(marker.error());
  // Both conditions are needed. A table created in this start is empty even if a marker from an
  // earlier table remains. A table that existed may have been created by a start that stopped
  // before its rebuild, and then the marker is missing. With 300 rows in `runs` and a new
  // `runs_fts`, the triggers would index only row 301 onward; the rebuild brings in the first 300.
  if (existed && *marker == std::optional<std::string>(marker_value)) return {};
  // FTS5 takes commands through a hidden column named after the table, which is why the name
  // appears twice: `INSERT INTO runs_fts(runs_fts) VALUES ('rebuild')`. The command discards the
  // index and reads the whole content table again, so its cost grows with that table. The name is
  // formatted in because SQL cannot bind an identifier.
  if (auto rebuilt = connection.exec(fmt::format("INSERT INTO {0}({0}) VALUES ('rebuild')", table)); !rebuilt) {
    return std::unexpected(rebuilt.error());
  }
  // Written last, so a failed rebuild is tried again at the next start.
  return write_runtime_schema_meta(connection, marker_key, marker_value);
}

// Creates both full-text tables with their triggers, then rebuilds each one whose content cannot
// be relied on. Each table has its own marker, so if the rebuild for `runs` fails after the one
// for `output_items` succeeded, the next start repeats only the former.
DbResult<void> create_full_text_tables(Connection& connection) {
  // Existence has to be asked before the batch runs: afterwards both tables exist in any case, and
  // a new, empty index could no longer be told from an old one.
  auto output_items_existed = runtime_table_exists(connection, "output_items_fts");
  if (!output_items_existed) return std::unexpected(output_items_existed.error());
  auto runs_existed = runtime_table_exists(connection, "runs_fts");
  if (!runs_existed) return std::unexpected(runs_existed.error());
  if (auto created = connection.exec(FULL_TEXT_BATCH); !created) return std::unexpected(created.error());
  if (auto rebuilt = rebuild_full_text_if_needed(connection, "output_items_fts", *output_items_existed,
                                                 OUTPUT_ITEMS_FTS_VERSION_KEY, OUTPUT_ITEMS_FTS_VERSION);
      !rebuilt) {
    return rebuilt;
  }
  return rebuild_full_text_if_needed(connection, "runs_fts", *runs_existed, RUNS_FTS_VERSION_KEY, RUNS_FTS_VERSION);
}

// Deletes journal rows already marked as compacted, once per database. Rows with a NULL
// compacted_at are kept, and rows compacted after the marker is set are not removed by this
// function at later starts. The marker is written even if no row matched. Stopping between the
// delete and the marker does no harm, as the repeated delete simply finds fewer rows or none.
DbResult<void> sweep_compacted_journal(Connection& connection) {
  auto marker = read_runtime_schema_meta(connection, JOURNAL_SWEEP_KEY);
  if (!marker) return std::unexpected(marker.error());
  if (*marker == std::optional<std::string>(JOURNAL_SWEEP_DONE)) return {};
  if (auto swept = connection.execute("DELETE FROM streaming_output_journal WHERE compacted_at IS NOT NULL");
      !swept) {
    return std::unexpected(swept.error());
  }
  return write_runtime_schema_meta(connection, JOURNAL_SWEEP_KEY, JOURNAL_SWEEP_DONE);
}

}  // namespace

// EXISTS yields exactly one row holding 0 or 1, so an absent table is a `false` result and not a
// missing row; an error means the query itself failed. Virtual tables such as the full-text ones
// are listed in sqlite_master with type 'table', so they are found too. Indexes and triggers are
// not, and the name has to match in case.
DbResult<bool> runtime_table_exists(Connection& connection, std::string_view name) {
  return connection.query_row(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1)",
      [](const Statement& s) { return s.get<bool>(0); }, name);
}

// An empty optional means the key was never written; an error means the read failed, which
// includes the meta table not existing yet. Callers have to keep the two apart, since an absent
// marker triggers work while an error has to stop the start.
DbResult<std::optional<std::string>> read_runtime_schema_meta(Connection& connection, std::string_view key) {
  return query_optional<std::string>(
      connection, "SELECT value FROM runtime_schema_meta WHERE key = ?1",
      [](const Statement& s) { return s.get<std::string>(0); }, key);
}

// Inserts the key or replaces its value in place, so a key never has more than one row: writing a
// new version over an old one leaves just the new value, and writing the same value twice changes
// nothing.
DbResult<void> write_runtime_schema_meta(Connection& connection, std::string_view key, std::string_view value) {
  auto written = connection.execute(
      "INSERT INTO runtime_schema_meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
  if (!written) return std::unexpected(written.error());
  return {};
}

DbResult<void> add_runtime_column_if_missing(Connection& connection, std::string_view table, std::string_view column,
                                             std::string_view definition) {
  // Column 1 of table_info is the column's name; column 0 is its position.
  auto names = query_all<std::string>(connection, fmt::format("PRAGMA table_info({})", table),
                                      [](const Statement& s) { return s.get<std::string>(1); });
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    // This comparison is case-sensitive while SQLite's column names are not, so `column` has to be
    // spelled as in the table; otherwise the ALTER would be tried and rejected as a duplicate.
    if (name == column) return {};
  }
  if (auto added = connection.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
      !added) {
    return std::unexpected(added.error());
  }
  return {};
}

// Runs on new and existing databases alike, and repeating it is expected: on a current database
// the tables, columns and indexes are found in place and the markers cut the rest short. The order
// of the steps is part of the contract, as noted at each of them.
DbResult<void> create_runtime_schema(Connection& connection) {
  // Has to come first, since the later steps read the meta table and alter or query the others. IF
  // NOT EXISTS leaves an existing table as it is, so a column added only to the batch never
  // reaches older databases; it needs an entry in LATE_COLUMNS as well.
  if (auto created = connection.exec(SCHEMA_BATCH); !created) return created;
  // On a new database each of these is found at once, because the batch has just created it, and
  // no ALTER runs.
  for (const auto& late : LATE_COLUMNS) {
    if (auto added = add_runtime_column_if_missing(connection, late.table, late.column, late.definition); !added) {
      return added;
    }
  }
  // This index cannot move into the batch: on an old `tool_executions` without call_id, creating
  // it there would fail and end the whole start before the column could be added.
  if (auto indexed = connection.exec(TOOL_EXECUTIONS_CALL_ID_INDEX); !indexed) return indexed;
  // Needs the late column `search_text` and has to run before the full-text step, so that a
  // rebuild indexes finished text. Where the full-text tables already exist, their update triggers
  // carry each changed row into the index.
  if (auto migrated = migrate_output_item_search_text(connection); !migrated) return migrated;
  if (auto full_text = create_full_text_tables(connection); !full_text) return full_text;
  // After the late columns, which the stamps' triggers read.
  if (auto stamps = create_thread_view_stamps(connection); !stamps) return stamps;
  if (auto versions = create_thread_view_versions(connection); !versions) return versions;
  return sweep_compacted_journal(connection);
}

}  // namespace zarvo::runtime::store
