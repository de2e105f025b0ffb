// The app schema: a fresh database, a second start, old databases, the
// plain-text backfill and the artifact folder clean-up.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "database/app_schema.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace zarvo::database {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every row of a query, each column as text ("NULL" for null).
Rows query(Connection& c, const std::string& sql) {
  Rows rows;
  auto st = c.prepare(sql);
  // A statement that does not prepare is recorded as a test failure and gives no rows, so a check
  // that expects an empty result still cannot pass unnoticed.
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return rows;
  while (st->step() == StepResult::Row) {
    std::vector<std::string> row;
    for (int i = 0; i < st->column_count(); ++i) {
      switch (st->column_type(i)) {
        case ColumnType::Null: row.push_back("NULL"); break;
        case ColumnType::Integer: row.push_back(std::to_string(*st->get<std::int64_t>(i))); break;
        // Text, real and blob columns all come this way; "?" marks a value the string getter could
        // not give, which keeps it apart from "NULL".
        default: row.push_back(st->get<std::string>(i).value_or("?"));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> column_names(Connection& c, const std::string& table) {
  std::vector<std::string> names;
  for (auto& row : query(c, "PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
  return names;
}

// Opens a new connection on the path stored by the last open_app_db, so a test has to call that
// first. Each call gives a separate connection, which lets one test look at the database through
// two of them.
Connection connect() {
  auto c = open_app_db_connection();
  EXPECT_TRUE(c) << c.error().text();
  // The move is written out because *c is not a local variable by name: a plain return would ask
  // for a copy.
  return std::move(*c);
}

// Records where the runtime tables were made: after directories, before linked_folders.
std::vector<std::string> hook_log;
// Passed to open_app_db as the runtime schema step. Each call appends one string listing which of
// the two tables exist at that moment, so the log shows both how often the hook ran and when. Its
// result is that of the CREATE, so a failure here would reach the caller of open_app_db.
DbResult<void> recording_hook(Connection& c) {
  auto names = query(c, "SELECT name FROM sqlite_master WHERE name IN ('directories', 'linked_folders')");
  std::string seen;
  for (auto& r : names) seen += r[0] + ";";
  hook_log.push_back(seen);
  return c.exec("CREATE TABLE IF NOT EXISTS runtime_probe (id TEXT PRIMARY KEY)");
}

TEST(AppSchema, FreshDatabaseGetsEveryObjectAndMigratedColumnsLast) {
  testing::TempDir dir;
  // The log is a global, so a repeated run in the same process would otherwise start with the
  // entries of the run before.
  hook_log.clear();
  ASSERT_TRUE(open_app_db(dir.path(), &recording_hook));
  // One entry means one call; "directories;" without "linked_folders;" places that call between
  // the making of the two tables.
  EXPECT_EQ(hook_log, std::vector<std::string>{"directories;"});
  auto c = connect();
  std::map<std::string, std::string> objects;
  // The first pattern drops SQLite's own objects, such as automatic indexes. The second drops the
  // shadow tables behind each full-text table: messages_fts_data matches it, while messages_fts
  // does not, because the pattern wants at least one character after "fts".
  for (auto& row : query(c, "SELECT name, type FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE "
                            "'%_fts_%'"))
    objects[row[0]] = row[1];
  // The whole map is compared, so an object too many fails as surely as one missing: a table,
  // index or trigger added to the schema needs its entry here. runtime_probe is there because
  // recording_hook makes it.
  std::map<std::string, std::string> expected{
      {"memories", "table"}, {"conversations", "table"}, {"messages", "table"}, {"message_events", "table"},
      {"document_folders", "table"}, {"documents", "table"}, {"directories", "table"}, {"runtime_probe", "table"},
      {"linked_folders", "table"}, {"linked_folder_files", "table"}, {"artifacts", "table"},
      {"linked_folder_files_fts", "table"}, {"memories_fts", "table"}, {"conversations_fts", "table"},
      {"messages_fts", "table"}, {"documents_fts", "table"},
      {"idx_message_events_message", "index"}, {"idx_artifacts_assistant", "index"},
      {"idx_artifacts_thread", "index"}, {"idx_artifacts_updated", "index"},
      {"idx_linked_folder_files_folder", "index"}, {"idx_linked_folder_files_path", "index"},
      {"idx_messages_conversation_uuid", "index"}, {"idx_memories_assistant", "index"},
      {"idx_documents_folder", "index"}, {"idx_documents_created", "index"}, {"idx_conversations_assistant", "index"},
      {"idx_messages_conversation_created", "index"}, {"idx_conversations_list_order", "index"},
      {"idx_messages_created", "index"}, {"idx_messages_plain_text_missing", "index"},
      {"conversations_ai", "trigger"}, {"conversations_ad", "trigger"}, {"conversations_au", "trigger"},
      {"messages_ai", "trigger"}, {"messages_ad", "trigger"}, {"messages_au", "trigger"},
      {"messages_update_conversation_ai", "trigger"}, {"documents_ai", "trigger"}, {"documents_ad", "trigger"},
      {"documents_au", "trigger"}, {"memories_ai", "trigger"}, {"memories_ad", "trigger"},
      {"memories_au", "trigger"}};
  EXPECT_EQ(objects, expected);

  // Fifteen columns, of which indexes 12 to 14 are the last three. A database migrated from the
  // old tables also ends with fifteen, but in a different order, so code reading this table should
  // go by column name.
  auto conv = column_names(c, "conversations");
  ASSERT_EQ(conv.size(), 15u);
  EXPECT_EQ(conv[12], "runtime_seen_completed_at");
  EXPECT_EQ(conv[13], "context_summary");
  EXPECT_EQ(conv[14], "summary_watermark_message_uuid");
  // The last three names are compared without fixing the table's total, so a column added before
  // them does not disturb this check.
  auto msgs = column_names(c, "messages");
  EXPECT_EQ(std::vector<std::string>(msgs.end() - 3, msgs.end()),
            (std::vector<std::string>{"files", "token_count", "model_id"}));
  EXPECT_EQ(column_names(c, "linked_folders").back(), "description");
  EXPECT_EQ(column_names(c, "documents").size(), 20u);
  EXPECT_EQ(column_names(c, "artifacts").size(), 17u);
}

TEST(AppSchema, SecondStartChangesAndPrintsNothing) {
  testing::TempDir dir;
  ASSERT_TRUE(open_app_db(dir.path()));
  // The lambda is called on the spot so that its connection is gone before the second start.
  // Keeping the sql column in the snapshot means an object recreated with a different definition
  // is noticed, not just one added or dropped.
  auto before = [&] {
    auto c = connect();
    return query(c, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  }();
  ::testing::internal::CaptureStdout();
  // Capturing begins after the first start, so what that one may print does not count here.
  ASSERT_TRUE(open_app_db(dir.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto c = connect();
  EXPECT_EQ(query(c, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"), before);
}

// Three tables as an early version made them, without the columns added
// since and without full-text tables.
constexpr std::string_view OLD_TABLES = R"(
  CREATE TABLE memories (rowid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
    content TEXT NOT NULL, embedding BLOB, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
  CREATE TABLE conversations (uuid TEXT PRIMARY KEY, name TEXT NOT NULL, assistant_uuid TEXT NOT NULL,
    files TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
  CREATE TABLE documents (id TEXT PRIMARY KEY, name TEXT NOT NULL, original_name TEXT NOT NULL,
    mime_type TEXT NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL, token_count INTEGER,
    content_preview TEXT, assigned_to TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
)";

// The database file of the data folder `dir`, made by running `sql`.
void make_old_database(const testing::TempDir& dir, const std::string& sql) {
  // The folder and file name have to match the place open_app_db uses, or it would create a fresh
  // database beside this one and nothing would be migrated. A failed ASSERT returns from this
  // helper alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  std::filesystem::create_directories(dir.path() / "db");
  auto old = Connection::open((dir.path() / "db" / "app.db").string(), open_flags::READ_WRITE | open_flags::CREATE);
  ASSERT_TRUE(old) << old.error().text();
  auto done = old->exec(sql);
  ASSERT_TRUE(done) << done.error().text();
}

TEST(AppSchema, OldDatabaseIsMigratedKeepingRowsAndLosesRetiredObjects) {
  testing::TempDir dir;
  // The memories row lacks the columns added since, to show what they are filled with. The rest is
  // meant to disappear: a retired search table, the two triggers on conversations that write to
  // it, and acp_sessions.
  ASSERT_NO_FATAL_FAILURE(make_old_database(dir, std::string(OLD_TABLES) + R"(
      INSERT INTO memories (uuid, name, content, created_at, updated_at) VALUES ('m1', 'n', 'c', 't', 't');
      CREATE TABLE conversation_search (uuid TEXT, body TEXT);
      CREATE TRIGGER cs_ins AFTER INSERT ON conversations BEGIN
        INSERT INTO conversation_search VALUES (new.uuid, new.name); END;
      CREATE TRIGGER cs_del AFTER DELETE ON conversations BEGIN
        DELETE FROM conversation_search WHERE uuid = old.uuid; END;
      CREATE TABLE acp_sessions (id TEXT);
    )"));
  ::testing::internal::CaptureStdout();
  // The result is kept and checked after the capture has ended, since an ASSERT that returned in
  // between would leave stdout captured.
  auto r = open_app_db(dir.path());
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().text();
  // The comparison is exact: one line per trigger, in the order they were created, and nothing
  // printed about the two dropped tables.
  EXPECT_EQ(out, "Dropping orphaned trigger: cs_ins\nDropping orphaned trigger: cs_del\n");
  auto c = connect();
  // The row keeps its uuid and takes the defaults of the added columns; assistant_uuid has none
  // and reads as null.
  EXPECT_EQ(query(c, "SELECT uuid, memory_type, category, assistant_uuid FROM memories"),
            (Rows{{"m1", "factual", "misc", "NULL"}}));
  EXPECT_TRUE(query(c, "SELECT name FROM sqlite_master WHERE name IN ('conversation_search', 'acp_sessions', "
                       "'cs_ins', 'cs_del')")
                  .empty());
  // The new conversations columns arrive in the migration's order.
  auto conv = column_names(c, "conversations");
  // The old table had six columns, uuid to updated_at, so everything from index 6 on was added by
  // the migration.
  EXPECT_EQ(std::vector<std::string>(conv.begin() + 6, conv.end()),
            (std::vector<std::string>{"parent_uuid", "active_resources", "is_favorite", "favorite_order",
                                      "exclude_from_history", "context_summary", "summary_watermark_message_uuid",
                                      "runtime_seen_completed_run_id", "runtime_seen_completed_at"}));
  // A migrated documents.folder_id has no foreign key; a fresh one has.
  EXPECT_TRUE(query(c, "PRAGMA foreign_key_list(documents)").empty());
}

// A database from before the full-text tables, holding rows (some messages
// still without plain text): the start indexes every old row, so that the
// backfill and later writes to those rows keep the index sound.
TEST(AppSchema, OldRowsAreIndexedWhenTheirFullTextTableIsCreated) {
  testing::TempDir dir;
  // The three messages cover the states plain text can be in: m1 has it, m2 holds NULL and m3 an
  // empty string. The messages table also lacks token_count, which an update further down sets
  // once the migration has added it.
  ASSERT_NO_FATAL_FAILURE(make_old_database(dir, std::string(OLD_TABLES) + R"(
      INSERT INTO memories (uuid, name, content, created_at, updated_at) VALUES ('mem1', 'walrus', 'c', 't', 't');
      INSERT INTO conversations VALUES ('c1', 'Trip to Oslo', 'a', NULL, 't', 't'),
                                       ('c2', 'Groceries', 'a', NULL, 't', 't');
      CREATE TABLE messages (uuid TEXT PRIMARY KEY, conversation_uuid TEXT NOT NULL, role TEXT NOT NULL,
        content TEXT NOT NULL, plain_text_content TEXT, assistant_uuid TEXT NOT NULL, created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL, provider TEXT, snippet_uuid TEXT, files TEXT,
        FOREIGN KEY (conversation_uuid) REFERENCES conversations (uuid) ON DELETE CASCADE);
      INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid, created_at,
        updated_at) VALUES
        ('m1', 'c1', 'user', 'fjords by ferry', 'fjords by ferry', 'a', 't1', 't1'),
        ('m2', 'c1', 'assistant', '[{"type":"text","text":"pack a raincoat"}]', NULL, 'a', 't2', 't2'),
        ('m3', 'c2', 'user', 'apples and pears', '', 'a', 't3', 't3');
      INSERT INTO documents VALUES ('d1', 'budget', 'budget.xlsx', 'x', '/p', 1, NULL, 'quarterly', '[]', 't', 't');
    )"));
  auto opened = open_app_db(dir.path());
  ASSERT_TRUE(opened) << opened.error().text();
  // A second start finds the indexes filled and leaves them so.
  ASSERT_TRUE(open_app_db(dir.path()));

  auto c = connect();
  // Writing 'integrity-check' into the column named after the table is a full-text command, not a
  // row: the statement fails when the index is inconsistent. It runs once after the two starts and
  // again after the writes below.
  auto check_indexes = [&] {
    for (const char* fts : {"memories_fts", "conversations_fts", "messages_fts", "documents_fts"}) {
      auto checked = c.exec(fmt::format("INSERT INTO {0} ({0}) VALUES ('integrity-check')", fts));
      EXPECT_TRUE(checked) << fts << ": " << checked.error().text();
    }
  };
  check_indexes();
  // Gives the key of the first match, or an empty string when the word is not indexed, so an
  // expected "" means the word is gone.
  auto found = [&](const char* fts, const char* key, const char* word) {
    auto rows = query(c, fmt::format("SELECT {} FROM {} WHERE {} MATCH '{}'", key, fts, fts, word));
    return rows.empty() ? std::string() : rows[0][0];
  };
  EXPECT_EQ(found("messages_fts", "uuid", "fjords"), "m1");
  EXPECT_EQ(found("messages_fts", "uuid", "raincoat"), "m2");  // backfilled, then indexed by the update trigger
  EXPECT_EQ(found("messages_fts", "uuid", "apples"), "m3");
  EXPECT_EQ(found("conversations_fts", "uuid", "oslo"), "c1");
  EXPECT_EQ(found("memories_fts", "uuid", "walrus"), "mem1");
  EXPECT_EQ(found("documents_fts", "id", "quarterly"), "d1");

  // Old rows take updates and deletes through the triggers.
  ASSERT_TRUE(c.exec(R"(
    UPDATE conversations SET name = 'Trip to Bergen' WHERE uuid = 'c1';
    UPDATE messages SET plain_text_content = 'fjords by train', token_count = 3 WHERE uuid = 'm1';
    INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid, created_at,
      updated_at) VALUES ('m4', 'c2', 'user', 'more pears', 'more pears', 'a', 't4', 't4');
    DELETE FROM conversations WHERE uuid = 'c2';
    UPDATE memories SET name = 'seal' WHERE uuid = 'mem1';
  )"));
  EXPECT_EQ(found("conversations_fts", "uuid", "bergen"), "c1");
  // An update has to take the old words out of the index as well as put the new ones in.
  EXPECT_EQ(found("conversations_fts", "uuid", "oslo"), "");
  EXPECT_EQ(found("messages_fts", "uuid", "train"), "m1");
  // Both m3 and m4 held this word, and neither was deleted directly: removing c2 cascades to its
  // messages, and the index has to follow those deletes too.
  EXPECT_EQ(found("messages_fts", "uuid", "pears"), "");
  EXPECT_EQ(found("memories_fts", "uuid", "seal"), "mem1");
  check_indexes();
}

TEST(AppSchema, ForeignKeysActOnEveryConnection) {
  testing::TempDir dir;
  ASSERT_TRUE(open_app_db(dir.path()));
  auto c = connect();
  // The conversation starts at 't0' and its message is created at 't1', so a moved updated_at can
  // be told from an untouched one.
  ASSERT_TRUE(c.exec(R"(
    INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) VALUES ('c1', 'n', 'a', 't0', 't0');
    INSERT INTO messages (uuid, conversation_uuid, role, content, assistant_uuid, created_at, updated_at)
      VALUES ('m1', 'c1', 'user', '"hi"', 'a', 't1', 't1');
    INSERT INTO document_folders (id, name, created_at, updated_at) VALUES ('f1', 'F', 't', 't');
    INSERT INTO documents (id, name, original_name, mime_type, path, size, assigned_to, folder_id, created_at,
      updated_at) VALUES ('d1', 'n', 'o', 'text/plain', '/p', 1, '[]', 'f1', 't', 't');
  )"));
  // The insert trigger moved the conversation's updated_at.
  EXPECT_EQ(query(c, "SELECT updated_at FROM conversations"), (Rows{{"t1"}}));
  // SQLite switches foreign keys on per connection, so the deletes go through a second one, while
  // the results are read through the first.
  auto other = connect();
  ASSERT_TRUE(other.exec("DELETE FROM conversations WHERE uuid = 'c1'; DELETE FROM document_folders;"));
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM messages"), (Rows{{"0"}}));
  // The document outlives its folder and merely loses the reference, unlike the messages, which go
  // with their conversation.
  EXPECT_EQ(query(c, "SELECT folder_id FROM documents"), (Rows{{"NULL"}}));
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hi'"), (Rows{{"0"}}));
}

TEST(AppSchema, BackfillFillsPlainTextAndIndexesIt) {
  testing::TempDir dir;
  // This start makes the tables, so that rows without plain text can be inserted; the start after
  // the block is the one that fills them.
  ASSERT_TRUE(open_app_db(dir.path()));
  {
    auto c = connect();
    ASSERT_TRUE(c.exec(R"(
      INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) VALUES ('c', 'n', 'a', 't', 't');
      INSERT INTO messages (uuid, conversation_uuid, role, content, assistant_uuid, created_at, updated_at) VALUES
        ('m1', 'c', 'assistant', '[{"type":"text","text":"Hello"}]', 'a', 't', 't'),
        ('m2', 'c', 'user', '  plain words  ', 'a', 't', 't'),
        ('m3', 'c', 'user', '{broken', 'a', 't', 't'),
        ('m4', 'c', 'user', '"kept"', 'a', 't', 't');
      UPDATE messages SET plain_text_content = 'kept already' WHERE uuid = 'm4';
    )"));
  }
  ASSERT_TRUE(open_app_db(dir.path()));
  auto c = connect();
  // m1 gives the text of its JSON part, and m2, which is not JSON, its content trimmed. m3 begins
  // like JSON but does not parse and gets an empty string. m4's text differs from its content, so
  // overwriting it would show.
  EXPECT_EQ(query(c, "SELECT uuid, plain_text_content FROM messages ORDER BY uuid"),
            (Rows{{"m1", "Hello"}, {"m2", "plain words"}, {"m3", ""}, {"m4", "kept already"}}));
  EXPECT_EQ(query(c, "SELECT uuid FROM messages_fts WHERE messages_fts MATCH 'hello'"), (Rows{{"m1"}}));
}

TEST(AppSchema, OrphanedArtifactFoldersAreCleared) {
  testing::TempDir dir;
  ASSERT_TRUE(open_app_db(dir.path()));
  {
    auto c = connect();
    // These inserts succeed although no folder has the id gone1 or gone2, so the database itself
    // does not guard folder_id here and the start has to clear it.
    ASSERT_TRUE(c.exec(R"(
      INSERT INTO document_folders (id, name, created_at, updated_at) VALUES ('live', 'L', 't', 't');
      INSERT INTO artifacts (id, title, type, source_path, folder_id, relative_path, content_hash, size_bytes,
        created_at, updated_at) VALUES
        ('a1', 't', 'code', '/s', 'gone1', 'r', 'h', 1, 't', 't'),
        ('a2', 't', 'code', '/s', 'gone2', 'r', 'h', 1, 't', 't'),
        ('a3', 't', 'code', '/s', 'live', 'r', 'h', 1, 't', 't'),
        ('a4', 't', 'code', '/s', NULL, 'r', 'h', 1, 't', 't');
      -- a linked-folder row keeps its linked folder's id in folder_id
      INSERT INTO artifacts (id, title, type, source_kind, source_path, folder_id, relative_path, content_hash,
        size_bytes, created_at, updated_at) VALUES ('a5', 't', 'html', 'linked_folder', 's', 'lf1', 'r', 'h', 1, 't', 't');
    )"));
  }
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(open_app_db(dir.path()));
  // a1 and a2 make up the count. a3's folder exists, a4 is at the root already, and a5 is left
  // alone although lf1 is no document folder, because its source_kind is linked_folder.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Moved 2 artifact(s) out of deleted folders back to the root\n");
  auto c = connect();
  EXPECT_EQ(query(c, "SELECT id, folder_id FROM artifacts ORDER BY id"),
            (Rows{{"a1", "NULL"}, {"a2", "NULL"}, {"a3", "live"}, {"a4", "NULL"}, {"a5", "lf1"}}));
}

TEST(AppSchema, RuntimeSchemaFailureEndsTheRunButKeepsThePath) {
  testing::TempDir dir;
  // The unfinished statement makes SQLite report "incomplete input"; finding that exact text below
  // shows the hook's error is passed on unchanged.
  auto failing = [](Connection& c) -> DbResult<void> { return c.exec("CREATE TABLE broken ("); };
  auto r = open_app_db(dir.path(), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "incomplete input");
  EXPECT_TRUE(open_app_db_connection());  // the path stays stored
}

}  // namespace
}  // namespace zarvo::database
