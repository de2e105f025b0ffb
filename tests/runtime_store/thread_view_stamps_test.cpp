// The database's own stamp of each thread's view: every write to a row the
// view is built from moves it, whoever writes, and writes elsewhere do not.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/store/thread_view_stamps.h"
#include "runtime/store/thread_view_versions.h"
#include "store_fixture.h"

namespace zarvo::runtime::store::testing {
namespace {

class ThreadViewStampsTest : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    make_run("r1", "t", "completed");
    // Below r1: a run in no thread and one in another thread.
    make_run("c1", "t", "completed", "r1", false);
    make_run("c2", "u", "completed", "r1");
    make_run("o1", "other", "completed");
    make_job("j1", "r1");
    exec("INSERT INTO run_attempts (id, run_id, job_id, status, worker_id, started_at, last_heartbeat_at) "
         "VALUES ('a1', 'r1', 'j1', 'running', 'w', 'x', 'x')");
    for (const char* run : {"r1", "c1", "c2", "o1"}) exec(item(std::string(run) + "_i", run, 1));
    exec("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) "
         "VALUES ('t', 't', 'a', 'x', 'x')");
  }

  static std::string item(const std::string& id, const std::string& run, int sequence) {
    return "INSERT INTO output_items (id, run_id, sequence, type, role, content_json, created_at) VALUES ('" + id +
           "', '" + run + "', " + std::to_string(sequence) + ", 'message', 'assistant', '\"hi\"', 'x')";
  }

  void exec(const std::string& sql) {
    auto done = db_.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
  }

  ThreadViewStamp stamp(std::string_view thread) {
    auto read = read_thread_view_stamp(db_, thread);
    EXPECT_TRUE(read.has_value()) << read.error().text();
    EXPECT_TRUE(read && *read) << thread << " has no stamp";
    return read && *read ? **read : ThreadViewStamp{};
  }

  // Which of the stamps of "t", "u" and "other" and the shared one the
  // write moved, in that order.
  std::string moved_by(const std::string& sql) {
    const auto t = stamp("t"), u = stamp("u"), other = stamp("other");
    exec(sql);
    std::string moved;
    auto add = [&](bool changed, const char* name) {
      if (!changed) return;
      if (!moved.empty()) moved += " ";
      moved += name;
    };
    add(stamp("t").thread != t.thread, "t");
    add(stamp("u").thread != u.thread, "u");
    add(stamp("other").thread != other.thread, "other");
    add(stamp("t").runs_below != t.runs_below, "below");
    return moved;
  }
};

TEST_F(ThreadViewStampsTest, EveryWriteToARowAViewReadsMovesItsThreadsStampAndNoOther) {
  struct Case {
    const char* what;
    std::string sql;
    const char* moved;
  };
  const Case cases[] = {
      {"an item added", item("r1_i2", "r1", 2), "t"},
      {"an item rewritten", "UPDATE output_items SET content_json = '\"ho\"' WHERE id = 'r1_i'", "t"},
      {"an item deleted", "DELETE FROM output_items WHERE id = 'r1_i'", "t"},
      {"an item moved to another thread's run",
       "UPDATE output_items SET run_id = 'o1', sequence = 5 WHERE id = 'r1_i2'",
       "t other"},
      {"a tool execution",
       "INSERT INTO tool_executions (id, run_id, turn, status, domain, tool_name, created_at) "
       "VALUES ('e1', 'r1', 1, 'completed', 'native', 'read_file', 'x')",
       "t"},
      {"a wait",
       "INSERT INTO run_waits (id, run_id, kind, status, target_kind, request_payload_json, created_at) "
       "VALUES ('w1', 'r1', 'human_reply', 'pending', 'user', '{}', 'x')",
       "t"},
      {"a job's lease", "UPDATE jobs SET lease_expires_at = 'y' WHERE id = 'j1'", "t"},
      {"an attempt's beat", "UPDATE run_attempts SET last_heartbeat_at = 'y' WHERE id = 'a1'", "t"},
      {"an event of the run",
       "INSERT INTO runtime_events (id, event_no, aggregate_type, aggregate_id, category, type, payload_json, run_id, "
       "created_at) VALUES ('ev1', 1, 'run', 'r1', 'run', 'run.queued', '{}', 'r1', 'x')",
       "t"},
      {"the run itself", "UPDATE runs SET updated_at = 'y' WHERE id = 'r1'", "t"},
      {"a run moved to another thread", "UPDATE runs SET thread_id = 'other' WHERE id = 'o1'", "other"},
      {"an older message",
       "INSERT INTO messages (uuid, conversation_uuid, role, content, assistant_uuid, created_at, updated_at) "
       "VALUES ('m1', 't', 'user', 'Before', 'a', 'x', 'x')",
       "t"},
      {"an observation of the thread",
       "INSERT INTO compression_memory_records (id, kind, scope_kind, scope_ref, content_json, status, visibility, "
       "idempotency_key, created_at, updated_at) VALUES ('cm1', 'observation', 'thread', 't', '{}', 'active', "
       "'private', 'k1', 'x', 'x')",
       "t"},
      {"an observation of no thread",
       "INSERT INTO compression_memory_records (id, kind, scope_kind, scope_ref, content_json, status, visibility, "
       "idempotency_key, created_at, updated_at) VALUES ('cm2', 'observation', 'resource', 't', '{}', 'active', "
       "'private', 'k2', 'x', 'x')",
       ""},
      // Written twice by an upsert, whose policy the trigger's statements
      // take: the second write must not fail on the stamp already there.
      {"the thread's observer state, twice",
       "INSERT INTO observational_memory_states (id, scope_kind, scope_ref, created_at, updated_at) VALUES "
       "('s1', 'thread', 't', 'x', 'x') ON CONFLICT(scope_kind, scope_ref) DO UPDATE SET updated_at = 'y'; "
       "INSERT INTO observational_memory_states (id, scope_kind, scope_ref, created_at, updated_at) VALUES "
       "('s1', 'thread', 't', 'x', 'x') ON CONFLICT(scope_kind, scope_ref) DO UPDATE SET updated_at = 'z'",
       "t"},
      {"an item of the run below in no thread", "UPDATE output_items SET content_json = '\"ho\"' WHERE id = 'c1_i'",
       "below"},
      {"an item of the run below in another thread",
       "UPDATE output_items SET content_json = '\"ho\"' WHERE id = 'c2_i'", "u below"},
      // The thread had none below elsewhere: its own stamp tells.
      {"a new run below another thread's run",
       "INSERT INTO runs (id, root_run_id, parent_run_id, conversation_id, target_kind, config_snapshot_json, status, "
       "task, created_at, updated_at) VALUES ('c3', 'o1', 'o1', 'other', 'assistant', '{}', 'running', 'k', 'x', "
       "'x')",
       "other below"},
      {"another thread's item", "UPDATE output_items SET content_json = '\"ho\"' WHERE id = 'o1_i'", "other"},
      {"a streamed piece of an answer",
       "INSERT INTO streaming_output_journal (id, run_id, job_id, attempt_id, sequence, event_type, payload_json, "
       "created_at) VALUES ('sj1', 'r1', 'j1', 'a1', 1, 'text_delta', '{}', 'x')",
       ""},
      {"the thread's runs deleted", "DELETE FROM runs WHERE thread_id = 't'", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(moved_by(c.sql), c.moved);
  }
}

TEST_F(ThreadViewStampsTest, StampsTellOfRunsBelowOnlyWhereTheRowsHadThem) {
  const auto seen = stamp("t");
  auto alone = seen;
  alone.with_runs_below = false;
  exec("UPDATE output_items SET content_json = '\"ho\"' WHERE id = 'c1_i'");
  const auto now = stamp("t");
  EXPECT_FALSE(thread_view_unchanged(seen, now));
  EXPECT_TRUE(thread_view_unchanged(alone, now));
  exec("UPDATE output_items SET content_json = '\"ho\"' WHERE id = 'r1_i'");
  EXPECT_FALSE(thread_view_unchanged(alone, stamp("t")));
}

// A trigger body of an earlier program (here one that stamps nothing) is
// this program's again after the next start, a trigger of a table no longer
// stamped is gone, and every stamp is drawn anew: what was seen while writes
// went unstamped vouches for nothing. A start that finds the triggers as this
// program makes them changes nothing.
TEST_F(ThreadViewStampsTest, AnEarlierProgramsTriggersAreReplacedAtTheNextStart) {
  exec("DROP TRIGGER output_items_view_stamp_ai; "
       "CREATE TRIGGER output_items_view_stamp_ai AFTER INSERT ON output_items BEGIN SELECT 1; END; "
       "CREATE TRIGGER streaming_output_journal_view_stamp_ai AFTER INSERT ON streaming_output_journal "
       "BEGIN SELECT 1; END");
  EXPECT_EQ(moved_by(item("r1_i2", "r1", 2)), "") << "the earlier body stamps nothing";
  const auto seen = stamp("t");
  ASSERT_TRUE(create_runtime_schema(db_).has_value());
  EXPECT_FALSE(thread_view_unchanged(seen, stamp("t")));
  EXPECT_EQ(moved_by(item("r1_i3", "r1", 3)), "t");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'streaming_output_journal_view_stamp_ai'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%view_stamp%'"), 30);

  // "other" (whose items the start before gave their search text, which
  // the start writes where it is missing) sees no write at all.
  const auto schema = count("PRAGMA schema_version");
  const auto now = stamp("other");
  ASSERT_TRUE(create_runtime_schema(db_).has_value());
  EXPECT_EQ(count("PRAGMA schema_version"), schema);
  EXPECT_TRUE(thread_view_unchanged(now, stamp("other")));
}

// A kept version comes back as it was written, a fingerprint past the
// signed range and a stamp without runs below included; a lower version
// (of a writer that read the rows earlier and wrote last) leaves it be.
TEST_F(ThreadViewStampsTest, AKeptVersionComesBackAsWrittenAndNeverGoesDown) {
  const KeptThreadViewVersion kept{3, 0xfedcba9876543210u, 7, ThreadViewStamp{-5, 9, false}};
  ASSERT_TRUE(keep_thread_view_version(db_, "t", kept).has_value());
  auto read = read_kept_thread_view_version(db_, "t");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, kept);
  auto lower = kept;
  lower.version = 6;
  lower.stamp.thread = 11;
  ASSERT_TRUE(keep_thread_view_version(db_, "t", lower).has_value());
  EXPECT_EQ(*read_kept_thread_view_version(db_, "t"), kept);
  auto higher = lower;
  higher.version = 8;
  ASSERT_TRUE(keep_thread_view_version(db_, "t", higher).has_value());
  EXPECT_EQ(*read_kept_thread_view_version(db_, "t"), higher);
  auto unknown = read_kept_thread_view_version(db_, "u");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

// A database from before the stamps gains them at its next start, with a
// stamp for each thread it holds; a thread none of whose rows was written
// since has none, and so nothing to vouch for its rows.
TEST(ThreadViewStampsUpgrade, AnOlderDatabaseGainsTheStampsWithOneForEachOfItsThreads) {
  zarvo::testing::TempDir dir;
  {
    ASSERT_TRUE(database::open_app_db(dir.path(), &create_runtime_schema).has_value());
    auto db = open_runtime_database();
    ASSERT_TRUE(db.has_value());
    // What a start before the stamps left: no stamp tables, no triggers.
    auto triggers = db->prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%view_stamp%'");
    ASSERT_TRUE(triggers.has_value());
    std::vector<std::string> names;
    while (*triggers->step() == database::StepResult::Row) names.push_back(*triggers->get<std::string>(0));
    EXPECT_EQ(names.size(), 30u);
    for (const auto& name : names) ASSERT_TRUE(db->exec("DROP TRIGGER " + name).has_value());
    ASSERT_TRUE(db->exec("DROP TABLE thread_view_stamps; DROP TABLE runs_below_view_stamp; "
                         "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, target_kind, "
                         "config_snapshot_json, status, task, created_at, updated_at) VALUES ('r1', 'r1', 't', 't', "
                         "'assistant', '{}', 'completed', 'k', 'x', 'x')")
                    .has_value());
    EXPECT_FALSE(read_thread_view_stamp(*db, "t").has_value());
  }
  ASSERT_TRUE(database::open_app_db(dir.path(), &create_runtime_schema).has_value());
  auto db = open_runtime_database();
  ASSERT_TRUE(db.has_value());
  auto before = read_thread_view_stamp(*db, "t");
  ASSERT_TRUE(before.has_value()) << before.error().text();
  ASSERT_TRUE(before->has_value());
  auto unknown = read_thread_view_stamp(*db, "never-written");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
  ASSERT_TRUE(db->exec("UPDATE runs SET updated_at = 'y' WHERE id = 'r1'").has_value());
  auto after = read_thread_view_stamp(*db, "t");
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_FALSE(thread_view_unchanged(**before, **after));
  // A later start seeds nothing again: the stamp written stands.
  ASSERT_TRUE(create_runtime_schema(*db).has_value());
  auto again = read_thread_view_stamp(*db, "t");
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_TRUE(thread_view_unchanged(**after, **again));
}

}  // namespace
}  // namespace zarvo::runtime::store::testing
