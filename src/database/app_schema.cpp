/*
 * Brings the application database to the current schema: creates whatever is missing, adds columns
 * an older database lacks, then repairs data that depends on them. init_app_schema runs the steps
 * in a fixed order on one connection and stops at the first error. No single transaction spans the
 * steps; they are written to be repeatable (IF NOT EXISTS, IF EXISTS, a look at the present
 * columns), so a start that failed halfway is finished by the next one. The two data repairs at
 * the end, backfill_plain_text_content and clear_orphaned_artifact_folders, open their own
 * connections and can be run again as a whole.
 */
#include "database/app_schema.h"

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "database/app_database.h"
#include "database/message_plain_text.h"
#include "database/sqlite_connection.h"
#include "database/transaction.h"

namespace zarvo::database {

namespace {

// Step 4: the core tables, in creation order.
constexpr std::array<std::string_view, 8> CORE_TABLES{
    R"(CREATE TABLE IF NOT EXISTS memories (
        rowid INTEGER PRIMARY KEY AUTOINCREMENT,
        uuid TEXT UNIQUE NOT NULL,
        name TEXT NOT NULL,
        content TEXT NOT NULL,
        embedding BLOB,
        memory_type TEXT NOT NULL DEFAULT 'factual',
        category TEXT NOT NULL DEFAULT 'misc',
        assistant_uuid TEXT,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL
    ))",
    R"(CREATE TABLE IF NOT EXISTS conversations (
        uuid TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        assistant_uuid TEXT NOT NULL,
        files TEXT,
        parent_uuid TEXT,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        active_resources TEXT,
        is_favorite INTEGER NOT NULL DEFAULT 0,
        favorite_order INTEGER,
        exclude_from_history INTEGER NOT NULL DEFAULT 0,
        runtime_seen_completed_run_id TEXT,
        runtime_seen_completed_at TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS messages (
        uuid TEXT PRIMARY KEY,
        conversation_uuid TEXT NOT NULL,
        role TEXT NOT NULL,
        content TEXT NOT NULL,
        plain_text_content TEXT,
        assistant_uuid TEXT NOT NULL,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        provider TEXT,
        snippet_uuid TEXT,
        files TEXT,
        FOREIGN KEY (conversation_uuid) REFERENCES conversations (uuid) ON DELETE CASCADE
    ))",
    R"(CREATE TABLE IF NOT EXISTS message_events (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        message_uuid TEXT NOT NULL,
        seq INTEGER NOT NULL,
        event_type TEXT NOT NULL,
        timestamp INTEGER NOT NULL,
        payload TEXT NOT NULL,
        UNIQUE(message_uuid, seq)
    ))",
    "CREATE INDEX IF NOT EXISTS idx_message_events_message ON message_events(message_uuid)",
    R"(CREATE TABLE IF NOT EXISTS document_folders (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        description TEXT,
        parent_id TEXT,
        color TEXT,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        FOREIGN KEY (parent_id) REFERENCES document_folders (id) ON DELETE CASCADE
    ))",
    R"(CREATE TABLE IF NOT EXISTS documents (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        original_name TEXT NOT NULL,
        mime_type TEXT NOT NULL,
        path TEXT NOT NULL,
        size INTEGER NOT NULL,
        token_count INTEGER,
        character_count INTEGER,
        content_preview TEXT,
        ai_description TEXT,
        assigned_to TEXT NOT NULL,
        folder_id TEXT,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        source_type TEXT NOT NULL DEFAULT 'uploaded',
        source_directory TEXT,
        last_scanned_at TEXT,
        is_available INTEGER DEFAULT 1,
        content_hash TEXT,
        source_mtime TEXT,
        FOREIGN KEY (folder_id) REFERENCES document_folders (id) ON DELETE SET NULL
    ))",
    R"(CREATE TABLE IF NOT EXISTS directories (
        id TEXT PRIMARY KEY,
        directory_path TEXT NOT NULL UNIQUE,
        recursive INTEGER NOT NULL DEFAULT 1,
        extensions TEXT NOT NULL,
        ignore_globs TEXT,
        created_at TEXT NOT NULL,
        last_scan_at TEXT,
        file_count INTEGER DEFAULT 0
    ))",
};

// After the runtime tables: the remaining tables, the full-text tables and
// their triggers.
constexpr std::array<std::string_view, 23> LATER_OBJECTS{
    R"(CREATE TABLE IF NOT EXISTS linked_folders (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        root_path TEXT NOT NULL UNIQUE,
        folder_type TEXT NOT NULL DEFAULT 'custom',
        allow_write INTEGER NOT NULL DEFAULT 0,
        extensions TEXT NOT NULL,
        ignore_globs TEXT NOT NULL,
        max_file_size INTEGER NOT NULL DEFAULT 2097152,
        file_count INTEGER DEFAULT 0,
        total_size INTEGER DEFAULT 0,
        indexed_count INTEGER DEFAULT 0,
        last_indexed_at TEXT,
        assigned_to TEXT NOT NULL DEFAULT '[]',
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL
    ))",
    R"(CREATE TABLE IF NOT EXISTS linked_folder_files (
        id TEXT PRIMARY KEY,
        folder_id TEXT NOT NULL,
        relative_path TEXT NOT NULL,
        file_name TEXT NOT NULL,
        extension TEXT NOT NULL,
        size INTEGER NOT NULL,
        mtime_ms INTEGER NOT NULL,
        content_hash TEXT,
        content_preview TEXT,
        is_indexed INTEGER NOT NULL DEFAULT 0,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        UNIQUE(folder_id, relative_path),
        FOREIGN KEY (folder_id) REFERENCES linked_folders (id) ON DELETE CASCADE
    ))",
    R"(CREATE TABLE IF NOT EXISTS artifacts (
        id TEXT PRIMARY KEY,
        assistant_id TEXT,
        thread_id TEXT,
        message_id TEXT,
        tool_call_id TEXT,
        title TEXT NOT NULL,
        type TEXT NOT NULL,
        source_kind TEXT NOT NULL DEFAULT 'artifact_workspace',
        source_path TEXT NOT NULL,
        folder_id TEXT,
        relative_path TEXT NOT NULL,
        content_hash TEXT NOT NULL,
        size_bytes INTEGER NOT NULL,
        thumbnail_path TEXT,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        deleted_at TEXT
    ))",
    "CREATE INDEX IF NOT EXISTS idx_artifacts_assistant ON artifacts(assistant_id)",
    "CREATE INDEX IF NOT EXISTS idx_artifacts_thread ON artifacts(thread_id)",
    "CREATE INDEX IF NOT EXISTS idx_artifacts_updated ON artifacts(updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_linked_folder_files_folder ON linked_folder_files(folder_id)",
    "CREATE INDEX IF NOT EXISTS idx_linked_folder_files_path ON linked_folder_files(folder_id, relative_path)",
    R"(CREATE VIRTUAL TABLE IF NOT EXISTS linked_folder_files_fts USING fts5(
        folder_id, relative_path, file_name, content, tokenize = 'unicode61'))",
    R"(CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(
        uuid, name, content, memory_type, category, assistant_uuid, created_at,
        content='memories', content_rowid='rowid'))",
    R"(CREATE VIRTUAL TABLE IF NOT EXISTS conversations_fts USING fts5(
        uuid, name, content='conversations', content_rowid='rowid'))",
    R"(CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
        uuid, plain_text_content, content='messages', content_rowid='rowid', tokenize = 'unicode61'))",
    R"(CREATE VIRTUAL TABLE IF NOT EXISTS documents_fts USING fts5(
        id, name, original_name, content_preview,
        content='documents', content_rowid='rowid', tokenize = 'unicode61'))",
    R"(CREATE TRIGGER IF NOT EXISTS conversations_ai AFTER INSERT ON conversations BEGIN
        INSERT INTO conversations_fts(rowid, uuid, name) VALUES (new.rowid, new.uuid, new.name);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS conversations_ad AFTER DELETE ON conversations BEGIN
        INSERT INTO conversations_fts(conversations_fts, rowid, uuid, name)
        VALUES ('delete', old.rowid, old.uuid, old.name);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS conversations_au AFTER UPDATE ON conversations BEGIN
        INSERT INTO conversations_fts(conversations_fts, rowid, uuid, name)
        VALUES ('delete', old.rowid, old.uuid, old.name);
        INSERT INTO conversations_fts(rowid, uuid, name) VALUES (new.rowid, new.uuid, new.name);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
        INSERT INTO messages_fts(rowid, uuid, plain_text_content)
        VALUES (new.rowid, new.uuid, new.plain_text_content);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
        INSERT INTO messages_fts(messages_fts, rowid, uuid, plain_text_content)
        VALUES ('delete', old.rowid, old.uuid, old.plain_text_content);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE ON messages BEGIN
        INSERT INTO messages_fts(messages_fts, rowid, uuid, plain_text_content)
        VALUES ('delete', old.rowid, old.uuid, old.plain_text_content);
        INSERT INTO messages_fts(rowid, uuid, plain_text_content)
        VALUES (new.rowid, new.uuid, new.plain_text_content);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS messages_update_conversation_ai AFTER INSERT ON messages BEGIN
        UPDATE conversations SET updated_at = new.created_at WHERE uuid = new.conversation_uuid;
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS documents_ai AFTER INSERT ON documents BEGIN
        INSERT INTO documents_fts(rowid, id, name, original_name, content_preview)
        VALUES (new.rowid, new.id, new.name, new.original_name, new.content_preview);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS documents_ad AFTER DELETE ON documents BEGIN
        INSERT INTO documents_fts(documents_fts, rowid, id, name, original_name, content_preview)
        VALUES ('delete', old.rowid, old.id, old.name, old.original_name, old.content_preview);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS documents_au AFTER UPDATE ON documents BEGIN
        INSERT INTO documents_fts(documents_fts, rowid, id, name, original_name, content_preview)
        VALUES ('delete', old.rowid, old.id, old.name, old.original_name, old.content_preview);
        INSERT INTO documents_fts(rowid, id, name, original_name, content_preview)
        VALUES (new.rowid, new.id, new.name, new.original_name, new.content_preview);
    END)",
};

// Indexes and triggers that name columns which older databases only get from
// the column migrations, so they are created after them: an index on a
// missing column fails and would stop every start of such a database.
constexpr std::array<std::string_view, 12> AFTER_MIGRATION_OBJECTS{
    "CREATE INDEX IF NOT EXISTS idx_messages_conversation_uuid ON messages(conversation_uuid)",
    // A conversation's messages in their (created_at, rowid) order: paging and
    // the context window read them without sorting the whole conversation.
    "CREATE INDEX IF NOT EXISTS idx_messages_conversation_created ON messages(conversation_uuid, created_at)",
    // All messages newest first: the history search walks it when a word is
    // in most messages, instead of sorting every match.
    "CREATE INDEX IF NOT EXISTS idx_messages_created ON messages(created_at)",
    // Only the messages still without plain text: the start-up backfill finds
    // them without reading every message (its WHERE is this one, word for word).
    "CREATE INDEX IF NOT EXISTS idx_messages_plain_text_missing ON messages(uuid) "
    "WHERE plain_text_content IS NULL OR plain_text_content = ''",
    // The conversation list's order (favourites first, then by last change),
    // so that a page is read in order instead of sorting every conversation.
    "CREATE INDEX IF NOT EXISTS idx_conversations_list_order ON conversations(is_favorite DESC, "
    "(CASE WHEN is_favorite = 1 THEN COALESCE(favorite_order, 2147483647) ELSE 2147483647 END), updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_memories_assistant ON memories(assistant_uuid)",
    "CREATE INDEX IF NOT EXISTS idx_documents_folder ON documents(folder_id)",
    // Documents are listed newest first (an assistant's uploads, its
    // documents mount): read in that order rather than sorted whole rows.
    "CREATE INDEX IF NOT EXISTS idx_documents_created ON documents(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_conversations_assistant ON conversations(assistant_uuid)",
    R"(CREATE TRIGGER IF NOT EXISTS memories_ai AFTER INSERT ON memories BEGIN
        INSERT INTO memories_fts(rowid, uuid, name, content, memory_type, category, assistant_uuid, created_at)
        VALUES (new.rowid, new.uuid, new.name, new.content, new.memory_type, new.category,
                new.assistant_uuid, new.created_at);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS memories_ad AFTER DELETE ON memories BEGIN
        INSERT INTO memories_fts(memories_fts, rowid, uuid, name, content, memory_type, category,
                                 assistant_uuid, created_at)
        VALUES ('delete', old.rowid, old.uuid, old.name, old.content, old.memory_type, old.category,
                old.assistant_uuid, old.created_at);
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS memories_au AFTER UPDATE ON memories BEGIN
        INSERT INTO memories_fts(memories_fts, rowid, uuid, name, content, memory_type, category,
                                 assistant_uuid, created_at)
        VALUES ('delete', old.rowid, old.uuid, old.name, old.content, old.memory_type, old.category,
                old.assistant_uuid, old.created_at);
        INSERT INTO memories_fts(rowid, uuid, name, content, memory_type, category, assistant_uuid, created_at)
        VALUES (new.rowid, new.uuid, new.name, new.content, new.memory_type, new.category,
                new.assistant_uuid, new.created_at);
    END)",
};

// One step of a table's migrations. The views point at string literals, so they stay valid for the
// whole run.
struct ColumnMigration {
  // The column whose presence makes the statement unnecessary. When empty, there is nothing to
  // look for and the statement runs at every start, so it has to be harmless when repeated.
  std::string_view column;
  std::string_view statement;
};

// The migrations of one table, run in the order listed.
struct TableMigrations {
  // Also names the table whose columns are read first; when empty, that lookup is skipped.
  std::string_view table;
  // Their number differs from table to table, hence a vector rather than the fixed arrays used
  // above.
  std::vector<ColumnMigration> columns;
};

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added to a definition
// above reaches older databases only through an entry here. Some columns, such as context_summary,
// token_count and model_id, are in no CREATE TABLE above, so a new database gets them from here as
// well. SQLite refuses to add a NOT NULL column without a non-null default, which is why each NOT
// NULL entry carries one.
const std::vector<TableMigrations>& column_migrations() {
  // Built at the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::vector<TableMigrations> migrations{
      {"memories",
       {{"memory_type", "ALTER TABLE memories ADD COLUMN memory_type TEXT NOT NULL DEFAULT 'factual'"},
        {"category", "ALTER TABLE memories ADD COLUMN category TEXT NOT NULL DEFAULT 'misc'"},
        {"assistant_uuid", "ALTER TABLE memories ADD COLUMN assistant_uuid TEXT"}}},
      {"conversations",
       {{"parent_uuid", "ALTER TABLE conversations ADD COLUMN parent_uuid TEXT"},
        {"active_resources", "ALTER TABLE conversations ADD COLUMN active_resources TEXT"},
        {"is_favorite", "ALTER TABLE conversations ADD COLUMN is_favorite INTEGER NOT NULL DEFAULT 0"},
        {"favorite_order", "ALTER TABLE conversations ADD COLUMN favorite_order INTEGER"},
        {"exclude_from_history", "ALTER TABLE conversations ADD COLUMN exclude_from_history INTEGER NOT NULL DEFAULT 0"},
        {"context_summary", "ALTER TABLE conversations ADD COLUMN context_summary TEXT"},
        {"summary_watermark_message_uuid", "ALTER TABLE conversations ADD COLUMN summary_watermark_message_uuid TEXT"},
        {"runtime_seen_completed_run_id", "ALTER TABLE conversations ADD COLUMN runtime_seen_completed_run_id TEXT"},
        {"runtime_seen_completed_at", "ALTER TABLE conversations ADD COLUMN runtime_seen_completed_at TEXT"}}},
      // The retired sessions table goes between the conversations and the
      // documents migrations (an entry without a table).
      {"", {{"", "DROP TABLE IF EXISTS acp_sessions"}}},
      {"documents",
       {{"ai_description", "ALTER TABLE documents ADD COLUMN ai_description TEXT"},
        {"character_count", "ALTER TABLE documents ADD COLUMN character_count INTEGER"},
        {"folder_id", "ALTER TABLE documents ADD COLUMN folder_id TEXT"},
        {"source_type", "ALTER TABLE documents ADD COLUMN source_type TEXT NOT NULL DEFAULT 'uploaded'"},
        {"source_directory", "ALTER TABLE documents ADD COLUMN source_directory TEXT"},
        {"last_scanned_at", "ALTER TABLE documents ADD COLUMN last_scanned_at TEXT"},
        {"is_available", "ALTER TABLE documents ADD COLUMN is_available INTEGER DEFAULT 1"},
        {"content_hash", "ALTER TABLE documents ADD COLUMN content_hash TEXT"},
        {"source_mtime", "ALTER TABLE documents ADD COLUMN source_mtime TEXT"}}},
      {"messages",
       {{"token_count", "ALTER TABLE messages ADD COLUMN token_count INTEGER"},
        {"model_id", "ALTER TABLE messages ADD COLUMN model_id TEXT"}}},
      {"linked_folders",
       {{"assigned_to", "ALTER TABLE linked_folders ADD COLUMN assigned_to TEXT NOT NULL DEFAULT '[]'"},
        {"description", "ALTER TABLE linked_folders ADD COLUMN description TEXT"}}},
  };
  return migrations;
}

// Every row's text of column 0 (or column `index`).
DbResult<std::vector<std::string>> read_texts(Connection& connection, std::string_view sql, int index = 0) {
  // The statement is local and ends with the function. Callers therefore get a finished list and
  // can alter the schema without a read still open on it.
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> texts;
  // Ends at Done or at the first error; an error discards the texts gathered so far, so a caller
  // never acts on a partial list. No rows gives an empty vector, not an error.
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (*step == StepResult::Done) return texts;
    auto text = statement->get<std::string>(index);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
}

// A name as an SQL identifier, whatever characters it holds.
std::string quote_identifier(std::string_view name) {
  // Inside double quotes SQLite reads a doubled quote as one, so each quote in the name is written
  // twice: the name a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Removes the conversation_search table and the triggers that mention it. Dropping a table takes
// along only the triggers defined on it; one on another table that writes to conversation_search
// would stay, and every write that fires it would then fail for want of that table.
DbResult<void> drop_retired_objects(Connection& connection) {
  // Matches the stored text of each trigger, not its name, so a trigger is found whatever it is
  // called.
  auto triggers = read_texts(
      connection, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND sql LIKE '%conversation_search%'");
  if (!triggers) return std::unexpected(triggers.error());
  for (const auto& name : *triggers) {
    fmt::print("Dropping orphaned trigger: {}\n", name);
    // Pushes the line out at once, since stdout may be buffered when it is not a terminal.
    std::fflush(stdout);
    // The name comes from the database rather than from a constant here, so it is quoted before it
    // goes into the statement.
    if (auto dropped = connection.exec("DROP TRIGGER IF EXISTS " + quote_identifier(name)); !dropped) return dropped;
  }
  // Does nothing on a database that has no such table, and its result is the result of the whole
  // step.
  return connection.exec("DROP TABLE IF EXISTS conversation_search");
}

// Reads the columns each table has now and runs only the statements whose column is missing. A
// memories table that has memory_type but neither category nor assistant_uuid gets two ALTERs.
// ALTERs made before a failure stay in place, and the next start finds their columns and skips
// them. The tables must exist by now: table_info answers no rows for an unknown table, so every
// ALTER would be tried on it and fail.
DbResult<void> run_column_migrations(Connection& connection) {
  for (const auto& table : column_migrations()) {
    // std::less<> lets contains() look up a string_view without first building a std::string.
    std::set<std::string, std::less<>> existing;
    if (!table.table.empty()) {
      // Column 1 of table_info is the column's name; column 0 is only its position. The table name
      // needs no quoting because it comes from the list above.
      auto names = read_texts(connection, fmt::format("PRAGMA table_info({})", table.table), 1);
      if (!names) return std::unexpected(names.error());
      existing.insert(names->begin(), names->end());
    }
    for (const auto& migration : table.columns) {
      // SQLite has no "add column if not exists", and adding a column twice is an error, so the
      // check has to be made here.
      if (!migration.column.empty() && existing.contains(migration.column)) continue;
      if (auto altered = connection.exec(migration.statement); !altered) return altered;
    }
  }
  return {};
}

// The full-text tables that index a content table, with that table.
struct IndexedTable {
  // Must be the name used in its CREATE VIRTUAL TABLE above, because the size table's name is
  // built from it.
  std::string_view fts;
  // Must be the table named in that statement's content= option, since this is where a rebuild
  // reads its rows.
  std::string_view content;
};
// linked_folder_files_fts is left out because it keeps its own text and has no content table to be
// compared with. A new full-text table with a content= option belongs in this list.
constexpr std::array<IndexedTable, 4> INDEXED_TABLES{{{"memories_fts", "memories"},
                                                      {"conversations_fts", "conversations"},
                                                      {"messages_fts", "messages"},
                                                      {"documents_fts", "documents"}}};

// A full-text table created over a content table that already holds rows (a
// database from before the table existed, or a start interrupted before this
// step) indexes none of them. Its update and delete triggers would then remove
// entries that were never added, which corrupts the index, so it is rebuilt
// from its content table before anything writes those rows. Runs after the
// column migrations: the rebuild reads every indexed column. An index with at
// least one entry is left alone, which keeps a current database's start cheap.
DbResult<void> rebuild_unindexed_full_text_tables(Connection& connection) {
  // The question is put to the size table because a plain SELECT on one of these full-text tables
  // reads its rows from the content table, and so would show rows even when the index is empty.
  for (const auto& table : INDEXED_TABLES) {
    // Every indexed row has a row in the table's own size table, even one
    // whose indexed values are all null.
    auto unindexed = connection.query_row(
        fmt::format("SELECT EXISTS (SELECT 1 FROM {}) AND NOT EXISTS (SELECT 1 FROM {}_docsize)", table.content,
                    table.fts),
        [](const Statement& row) { return row.get<std::int64_t>(0); });
    if (!unindexed) return std::unexpected(unindexed.error());
    // The query gives 1 only for rows without any entry. Three messages and no entries give 1 AND
    // NOT 0 = 1, so the index is rebuilt; three messages and one entry give 1 AND NOT 1 = 0, and
    // an empty content table gives 0 whatever the index holds.
    if (*unindexed == 0) continue;
    // FTS5 takes commands as an insert into the column that bears the table's own name, so {0}
    // appears twice: INSERT INTO memories_fts (memories_fts) VALUES ('rebuild').
    if (auto rebuilt = connection.exec(fmt::format("INSERT INTO {0} ({0}) VALUES ('rebuild')", table.fts)); !rebuilt) {
      return rebuilt;
    }
  }
  return {};
}

// N is deduced, so the statement arrays of different lengths share this one function. Statements
// run in array order, which matters where a later one names an object created by an earlier one.
// The first failure ends the run and leaves the earlier statements in effect.
template <std::size_t N>
DbResult<void> exec_all(Connection& connection, const std::array<std::string_view, N>& statements) {
  for (auto sql : statements) {
    if (auto done = connection.exec(sql); !done) return done;
  }
  return {};
}

}  // namespace

// Needs the database path to be stored already, as it connects through open_app_db_connection. The
// order of the steps is part of the contract: each one relies on tables, columns or index entries
// that those before it have put in place.
DbResult<void> init_app_schema(RuntimeSchemaHook runtime_schema) {
  auto connection = open_app_db_connection();
  if (!connection) return std::unexpected(connection.error());
  if (auto r = drop_retired_objects(*connection); !r) return r;
  // Comes before the hook and the later objects, whose indexes, full-text tables and triggers
  // refer to these tables.
  if (auto r = exec_all(*connection, CORE_TABLES); !r) return r;
  // The hook is optional. It can count on the core tables, but on an older database the columns
  // added by run_column_migrations are not there yet.
  if (runtime_schema != nullptr) {
    if (auto r = runtime_schema(*connection); !r) return r;
  }
  // From here on, writes to conversations, messages and documents also go through the triggers
  // that maintain their full-text tables. The memories triggers follow only after the migrations.
  if (auto r = exec_all(*connection, LATER_OBJECTS); !r) return r;
  if (auto r = run_column_migrations(*connection); !r) return r;
  // For example, idx_conversations_list_order names is_favorite and favorite_order, and the
  // memories triggers name category and assistant_uuid, all of which may have been added just now.
  if (auto r = exec_all(*connection, AFTER_MIGRATION_OBJECTS); !r) return r;
  // Has to come before the backfill: its UPDATE fires messages_au, which first deletes the row's
  // old entry from messages_fts, and that entry must exist.
  if (auto r = rebuild_unindexed_full_text_tables(*connection); !r) return r;
  if (auto r = backfill_plain_text_content(); !r) return r;
  // Reads artifacts and document_folders, both created above. Its result becomes the result of the
  // whole initialisation.
  return clear_orphaned_artifact_folders();
}

// Fills plain_text_content, the column messages_fts indexes, for messages that have none. It first
// collects the rows in memory, then writes them in one transaction, so either all of them are
// filled or none.
DbResult<void> backfill_plain_text_content() {
  // Runs again as a whole when another connection holds the write lock past
  // the busy timeout or changed the rows between our read and our write.
  return retry_on_busy([]() -> DbResult<void> {
    // Opened inside the retried function, so that each attempt starts with a fresh connection and
    // reads the rows anew.
    auto connection = open_app_db_connection();
    if (!connection) return std::unexpected(connection.error());
    struct Row {
      std::string uuid;
      std::string content;
    };
    // Holds the content of every selected message at once, so memory use grows with the number of
    // messages still without plain text.
    std::vector<Row> rows;
    {
      // The inner block ends this SELECT before the transaction begins, so its view of the
      // database is not carried into the write. SQLite uses a partial index only where the query's
      // condition implies the index's, so a change to this WHERE also needs a change to
      // idx_messages_plain_text_missing.
      auto select = connection->prepare(
          "SELECT uuid, content FROM messages WHERE plain_text_content IS NULL OR plain_text_content = ''");
      if (!select) return std::unexpected(select.error());
      while (true) {
        auto step = select->step();
        if (!step) return std::unexpected(step.error());
        if (*step == StepResult::Done) break;
        auto uuid = select->get<std::string>(0);
        if (!uuid) return std::unexpected(uuid.error());
        auto content = select->get<std::string>(1);
        if (!content) return std::unexpected(content.error());
        rows.push_back({std::move(*uuid), std::move(*content)});
      }
    }
    // With nothing to fill no transaction is begun, so such a start does not compete for the write
    // lock here.
    if (rows.empty()) return {};
    // A deferred transaction takes no lock at BEGIN; the first UPDATE asks for the write lock, and
    // that is where another writer is met.
    auto tx = Transaction::begin(*connection, TransactionMode::Deferred);
    if (!tx) return std::unexpected(tx.error());
    // Prepared once and reused for every row. Declared after the transaction, it is destroyed
    // before it, so on an early return the statement is gone by the time the rollback runs.
    auto update = connection->prepare("UPDATE messages SET plain_text_content = ?1 WHERE uuid = ?2");
    if (!update) return std::unexpected(update.error());
    // Each UPDATE also replaces the message's entry in messages_fts through messages_au. The
    // conversation's updated_at stays as it is, because the trigger that sets it fires only on
    // inserts, so the backfill does not reorder the conversation list.
    for (const auto& row : rows) {
      // Content that cannot be read gets the empty text (it is tried again at the next start).
      auto text = message_plain_text(row.content);
      // SQLite refuses to bind values to a statement that has been stepped and not reset, so this
      // comes before bind_all in every round; in the first round it changes nothing.
      update->reset();
      if (auto b = update->bind_all(text ? *text : std::string(), row.uuid); !b) return b;
      if (auto done = update->run(); !done) return done;  // the guard rolls back
    }
    // Nothing is kept until this succeeds. A failure is returned like the others, so that
    // retry_on_busy can judge it.
    return tx->commit();
  });
}

// Sets folder_id to null on artifacts whose folder no longer exists. Documents get this from their
// foreign key (ON DELETE SET NULL), but artifacts.folder_id has none, so deleting a folder leaves
// its id behind in the artifacts.
DbResult<void> clear_orphaned_artifact_folders() {
  return retry_on_busy([]() -> DbResult<void> {
    auto connection = open_app_db_connection();
    if (!connection) return std::unexpected(connection.error());
    // A single UPDATE is atomic by itself, so no transaction is opened. If folder f1 is gone, a
    // workspace artifact with folder_id f1 gets null, while one with another source_kind keeps its
    // value. With no folders left, NOT IN holds for every id and all workspace artifacts lose
    // theirs.
    auto changed = connection->execute(
        "UPDATE artifacts SET folder_id = NULL WHERE source_kind = 'artifact_workspace' AND folder_id IS NOT NULL "
        "AND folder_id NOT IN "
        "(SELECT id FROM document_folders)");
    if (!changed) return std::unexpected(changed.error());
    // The count is the number of rows changed. A second run finds these ids already null, changes
    // nothing and prints nothing.
    if (*changed > 0) {
      fmt::print("Moved {} artifact(s) out of deleted folders back to the root\n", *changed);
      std::fflush(stdout);
    }
    return {};
  });
}

}  // namespace zarvo::database
