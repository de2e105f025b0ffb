// The runtime schema on new and older databases, and its one-time migrations.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/store/run_attempts.h"
#include "store_fixture.h"

namespace zarvo::runtime::store::testing {
namespace {

// A table new to the schema is not covered by the first test until its name is added here. The two
// names ending in _fts are full-text tables, queried with MATCH further down, and are looked up in
// the same way as the plain ones.
constexpr const char* RUNTIME_TABLES[] = {
    "runtime_schema_meta", "runs", "jobs", "run_attempts", "run_waits", "agent_sdk_sessions", "run_dependencies",
    "tool_executions", "output_items", "runtime_events", "streaming_output_journal", "context_summaries",
    "compression_memory_records", "compression_memory_record_sources", "observational_memory_states",
    "thread_context_items", "output_items_fts", "runs_fts", "thread_view_stamps", "runs_below_view_stamp"};

// Flattens the whole schema into one string, so that two states of a database can be compared with
// a single equality. Sorting by name keeps the text independent of the order in which objects were
// created.
std::string schema_text(database::Connection& db) {
  std::string out;
  // SQLite keeps a NULL sql for automatic indexes, such as the one behind a TEXT primary key.
  // Joining NULL with || makes the whole row NULL, so without COALESCE such an object would have
  // no text to read.
  auto rows = db.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  // An ASSERT needs a void function, so a failed prepare is recorded here and the loop condition
  // tests rows again before using it.
  EXPECT_TRUE(rows.has_value());
  while (rows && *rows->step() == database::StepResult::Row) out += *rows->get<std::string>(0) + "\n";
  return out;
}

// Reads one marker for a direct comparison. A failed read is reported by the EXPECT and then looks
// like a marker that was never written, so a comparison with a version text fails as well.
std::optional<std::string> marker(database::Connection& db, std::string_view key) {
  auto value = read_runtime_schema_meta(db, key);
  EXPECT_TRUE(value.has_value());
  return value.value_or(std::nullopt);
}

// Adds no members to StoreTest; it gives these tests a suite name of their own.
class RuntimeSchemaTest : public StoreTest {};

// The tables are checked without a call to create_runtime_schema first, so the fixture has to hand
// over a database whose schema is already made. The explicit call further down is therefore the
// second start.
TEST_F(RuntimeSchemaTest, NewDatabaseGetsEveryTableAndMarkerAndASecondStartChangesNothing) {
  for (const char* table : RUNTIME_TABLES) {
    auto exists = runtime_table_exists(db_, table);
    ASSERT_TRUE(exists.has_value());
    EXPECT_TRUE(*exists) << table;
  }
  // Shows that the lookup can answer false, without which the loop above would prove nothing.
  EXPECT_FALSE(*runtime_table_exists(db_, "no_such_table"));
  // Markers are text and are compared exactly. Raising a version in the schema code means changing
  // the expected value here too.
  EXPECT_EQ(marker(db_, SEARCH_TEXT_VERSION_KEY), "2");
  EXPECT_EQ(marker(db_, OUTPUT_ITEMS_FTS_VERSION_KEY), "search_text_v2");
  EXPECT_EQ(marker(db_, RUNS_FTS_VERSION_KEY), "1");
  EXPECT_EQ(marker(db_, JOURNAL_SWEEP_KEY), "1");
  // In LIKE an underscore stands for any one character, so the pattern takes names that end in
  // fts, one character, an a and one last character, for example x_fts_ai.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%_fts_a_'"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'tool_executions_call_id_idx'"), 1);

  // Gives the second start a row that it could lose or index twice; the MATCH count of 1 at the
  // end rules out both.
  make_run("run_1", "thread-a");
  auto before = schema_text(db_);
  auto again = create_runtime_schema(db_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(schema_text(db_), before);
  // The four markers read above are the whole table, so a repeated start must neither add a key
  // nor store one twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_schema_meta"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs_fts WHERE runs_fts MATCH 'run_1'"), 1);
}

TEST_F(RuntimeSchemaTest, SearchTextMigrationRunsInFullOnceThenOnlyForMissingText) {
  // The rows below belong to this run. The content of o1 does not parse as JSON, so its text has
  // to come from output_text. o2 already has the right text. o3 has blanks in both sources and
  // should end with none. o4 has usable content but an outdated text.
  make_run("run_1", "t");
  // Rows as an older build left them: no search text, or a stale one.
  ASSERT_TRUE(db_.exec("INSERT INTO output_items (id, run_id, sequence, type, role, content_json, output_text, "
                       "search_text, created_at) VALUES "
                       "('o1', 'run_1', 1, 'message', 'user', 'not json', 'hello', NULL, 'x'),"
                       "('o2', 'run_1', 2, 'message', 'user', '\"same\"', NULL, 'same', 'x'),"
                       "('o3', 'run_1', 3, 'message', 'user', '\"  \"', ' ', 'stale', 'x'),"
                       "('o4', 'run_1', 4, 'message', 'user', '\"fresh words\"', NULL, 'stale', 'x')")
                  .has_value());
  // A marker with a trailing blank is not the marker: the full pass runs.
  ASSERT_TRUE(write_runtime_schema_meta(db_, SEARCH_TEXT_VERSION_KEY, "2 ").has_value());
  // The trigger fires when an UPDATE names search_text, even if the value stays the same, so it
  // exposes needless writes that a look at the column could not. Temporary objects belong to one
  // connection; this works because the migration runs on db_ itself.
  ASSERT_TRUE(db_.exec("CREATE TEMP TABLE touched (id TEXT);"
                       "CREATE TEMP TRIGGER count_updates AFTER UPDATE OF search_text ON output_items "
                       "BEGIN INSERT INTO touched VALUES (new.id); END;")
                  .has_value());
  ASSERT_TRUE(create_runtime_schema(db_).has_value());
  // The result has two layers: the outer one says whether the query worked, the inner one is empty
  // for SQL NULL. The star in the checks below removes the outer layer alone.
  auto search = [&](const char* id) {
    return db_.query_row("SELECT search_text FROM output_items WHERE id = ?1",
                         [](const database::Statement& s) { return s.get<std::optional<std::string>>(0); }, id);
  };
  EXPECT_EQ(*search("o1"), "hello");
  EXPECT_EQ(*search("o2"), "same");
  // The stale text gives way to NULL, not to an empty string.
  EXPECT_EQ(*search("o3"), std::nullopt);
  EXPECT_EQ(*search("o4"), "fresh words");
  EXPECT_EQ(count("SELECT COUNT(*) FROM touched WHERE id = 'o2'"), 0) << "an unchanged text is not rewritten";
  // The full pass ends by replacing "2 " with the exact marker, which is what lets the next start
  // take the short way.
  EXPECT_EQ(marker(db_, SEARCH_TEXT_VERSION_KEY), "2");
  // The full-text table has to follow the migrated column: a word that o4 gained in the pass can
  // be searched at once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items_fts WHERE output_items_fts MATCH 'fresh'"), 1);

  // With the marker in place only missing texts are looked at.
  ASSERT_TRUE(db_.exec("UPDATE output_items SET search_text = 'kept stale' WHERE id = 'o4';"
                       "UPDATE output_items SET search_text = '' WHERE id = 'o1'; DELETE FROM touched;")
                  .has_value());
  ASSERT_TRUE(create_runtime_schema(db_).has_value());
  // A full pass would have put "fresh words" back, so the kept text proves that a row with any
  // text was passed over.
  EXPECT_EQ(*search("o4"), "kept stale");
  // An empty string counts as missing, just like NULL, and the text is built again from
  // output_text.
  EXPECT_EQ(*search("o1"), "hello");
}

TEST_F(RuntimeSchemaTest, FullTextTableDroppedByHandIsRebuiltAndJournalSweepRunsOnce) {
  make_run("run_1", "t");
  ASSERT_TRUE(db_.exec("INSERT INTO output_items (id, run_id, sequence, type, role, content_json, search_text, "
                       "created_at) VALUES ('o1', 'run_1', 1, 'message', 'user', '\"quokka\"', 'quokka', 'x')")
                  .has_value());
  // Dropping the table leaves its version marker in runtime_schema_meta, so the marker alone
  // cannot decide whether a rebuild is due; the absence of the table has to count too.
  ASSERT_TRUE(db_.exec("DROP TABLE output_items_fts").has_value());
  ASSERT_TRUE(create_runtime_schema(db_).has_value());
  // The row was written before the drop, so it can be found only if the rebuild indexes existing
  // rows as well as making the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items_fts WHERE output_items_fts MATCH 'quokka'"), 1);

  // The sweep already ran at start-up: compacted rows written afterwards stay.
  ASSERT_TRUE(db_.exec("INSERT INTO jobs (id, run_id, root_job_id, kind, status, available_at, payload_json, "
                       "created_at, updated_at) VALUES ('j', 'run_1', 'j', 'k', 'queued', 'x', '{}', 'x', 'x');"
                       "INSERT INTO run_attempts (id, run_id, job_id, status, worker_id, started_at, "
                       "last_heartbeat_at) VALUES ('a', 'run_1', 'j', 'running', 'w', 'x', 'x');"
                       "INSERT INTO streaming_output_journal (id, run_id, job_id, attempt_id, sequence, event_type, "
                       "payload_json, created_at, compacted_at) VALUES ('e', 'run_1', 'j', 'a', 1, 'text_delta', "
                       "'{}', 'x', 'y')")
                  .has_value());
  ASSERT_TRUE(create_runtime_schema(db_).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), 1);
  // Any sweep needs the marker to be out of date. With "0" in place of "1" the next start sweeps
  // again, and the row whose compacted_at is set goes away.
  ASSERT_TRUE(write_runtime_schema_meta(db_, JOURNAL_SWEEP_KEY, "0").has_value());
  ASSERT_TRUE(create_runtime_schema(db_).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), 0);
}

// Uses a plain TEST because the file must hold the old layout before the schema code first sees
// it, which a fixture with a ready database cannot offer.
TEST(RuntimeSchemaUpgrade, OlderLayoutGainsLateColumnsAndKeepsItsRows) {
  zarvo::testing::TempDir dir;
  // SQLite creates a missing database file but not a missing folder, so db has to exist before the
  // open.
  std::filesystem::create_directories(dir.path() / "db");
  {
    // The inner block ends the life of this connection before the application opens the same file.
    auto old = database::Connection::open((dir.path() / "db" / "app.db").string(),
                                          database::open_flags::READ_WRITE | database::open_flags::CREATE);
    ASSERT_TRUE(old.has_value());
    // This layout has no marker table, no full-text tables, no usage or finish reason columns in
    // run_attempts and no call id columns in tool_executions. Three tables hold one row, to show
    // that the upgrade keeps data.
    ASSERT_TRUE(old->exec(R"SQL(
      CREATE TABLE runs (id TEXT PRIMARY KEY, root_run_id TEXT NOT NULL, parent_run_id TEXT,
        conversation_id TEXT NOT NULL, thread_id TEXT, initiating_message_id TEXT, target_kind TEXT NOT NULL,
        target_agent_id TEXT, target_agent_revision_id TEXT, config_snapshot_json TEXT NOT NULL,
        status TEXT NOT NULL, task TEXT NOT NULL, turn_count INTEGER NOT NULL DEFAULT 0, latest_attempt_id TEXT,
        latest_output_item_id TEXT, workspace_id TEXT, workspace_ref TEXT, started_at TEXT, last_progress_at TEXT,
        completed_at TEXT, result_json TEXT, error_json TEXT, stale_recovery_count INTEGER NOT NULL DEFAULT 0,
        version INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE jobs (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, parent_job_id TEXT, root_job_id TEXT NOT NULL,
        kind TEXT NOT NULL, status TEXT NOT NULL, queue TEXT NOT NULL DEFAULT 'default',
        priority INTEGER NOT NULL DEFAULT 100, available_at TEXT NOT NULL, lease_expires_at TEXT, claimed_by TEXT,
        dedupe_key TEXT, payload_json TEXT NOT NULL, reason_json TEXT, result_json TEXT, last_heartbeat_at TEXT,
        completed_at TEXT, version INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE run_attempts (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, job_id TEXT NOT NULL,
        status TEXT NOT NULL, worker_id TEXT NOT NULL, provider_request_id TEXT, lease_expires_at TEXT,
        started_at TEXT NOT NULL, last_heartbeat_at TEXT NOT NULL, finished_at TEXT, error_json TEXT);
      CREATE TABLE tool_executions (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, turn INTEGER NOT NULL,
        status TEXT NOT NULL, domain TEXT NOT NULL, tool_name TEXT NOT NULL, args_json TEXT, outcome_json TEXT,
        error_text TEXT, started_at TEXT, completed_at TEXT, duration_ms INTEGER, created_at TEXT NOT NULL);
      INSERT INTO runs (id, root_run_id, conversation_id, target_kind, config_snapshot_json, status, task,
        created_at, updated_at) VALUES ('run_old', 'run_old', 'c', 'assistant', '{}', 'completed', 'old task', 'x', 'x');
      INSERT INTO jobs (id, run_id, root_job_id, kind, status, available_at, payload_json, created_at, updated_at)
        VALUES ('job_old', 'run_old', 'job_old', 'k', 'completed', 'x', '{}', 'x', 'x');
      INSERT INTO run_attempts (id, run_id, job_id, status, worker_id, started_at, last_heartbeat_at)
        VALUES ('attempt_old', 'run_old', 'job_old', 'completed', 'w', 'x', 'x');
    )SQL")
                    .has_value());
  }
  // Runs the schema function on the old file. open_runtime_database takes no path, so it comes
  // after this call.
  auto opened = database::open_app_db(dir.path(), &create_runtime_schema);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto db = open_runtime_database();
  ASSERT_TRUE(db.has_value());
  auto attempt = get_run_attempt(*db, "attempt_old");
  ASSERT_TRUE(attempt.has_value()) << attempt.error().text();
  // The old row has no values for the late columns. The counters must read as their defaults and
  // the finish reason as absent, instead of the read failing.
  EXPECT_EQ(attempt->totals, UsageCounters{});
  EXPECT_EQ(attempt->last_call, UsageCounters{});
  EXPECT_FALSE(attempt->finish_reason.has_value());
  // Holds whether the table is there; the index itself is checked through call_index below.
  auto index = runtime_table_exists(*db, "tool_executions");
  EXPECT_TRUE(index.value_or(false));
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so finding both columns shows
  // that they were added to the old table. A failed query turns into 0 and fails the check too.
  auto columns = db->query_row("SELECT COUNT(*) FROM pragma_table_info('tool_executions') "
                               "WHERE name IN ('call_id', 'external_call_id')",
                               [](const database::Statement& s) { return s.get<std::int64_t>(0); });
  EXPECT_EQ(columns.value_or(0), 2);
  auto call_index = db->query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = 'tool_executions_call_id_idx'",
                                  [](const database::Statement& s) { return s.get<std::int64_t>(0); });
  EXPECT_EQ(call_index.value_or(0), 1);
  // The run written before the full-text table existed is found after the rebuild.
  auto found = db->query_row("SELECT COUNT(*) FROM runs_fts WHERE runs_fts MATCH 'old'",
                             [](const database::Statement& s) { return s.get<std::int64_t>(0); });
  EXPECT_EQ(found.value_or(0), 1);
}

}  // namespace
}  // namespace zarvo::runtime::store::testing
