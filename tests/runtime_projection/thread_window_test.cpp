// A thread window is the window cut from the thread's whole projection, to the
// byte and the version, on every seeded thread and every cut, and stays so
// after each kind of write between two windows.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "commands/runtime/projection/thread_window_builder.h"
#include "commands/runtime/projection_version.h"
#include "database/app_database.h"
#include "util/base64.h"
#include "runtime/projection/thread_projection.h"
#include "runtime/projection/thread_first_window.h"
#include "runtime/projection/thread_tail.h"
#include "runtime/store/row_reader.h"
#include "runtime/store/thread_view_stamps.h"
#include "situations.h"

namespace zarvo::runtime::projection::testing {
namespace {

namespace cr = commands::runtime;
using Cursor = std::optional<std::string>;
using Limit = std::optional<std::int64_t>;

std::optional<std::string_view> view(const Cursor& c) {
  return c ? std::optional<std::string_view>(*c) : std::nullopt;
}

std::string text_of(const std::expected<cr::ThreadWindowProjection, std::string>& window) {
  return window ? json::write_text(cr::ThreadWindowResult{*window}) : "error: " + window.error();
}

// The reference: the whole projection built and cut.
std::string whole_then_cut(const std::string& thread, const Cursor& cursor, Limit limit) {
  auto built = build_thread_projection(thread);
  if (!built) return "error: " + built.error();
  return text_of(cr::cut_thread_window(std::move(*built), view(cursor), limit));
}

std::string window(const std::string& thread, const Cursor& cursor, Limit limit) {
  auto got = commands::runtime::projection::build_thread_window(thread, view(cursor), limit);
  return got ? got->json : "error: " + got.error();
}

// Builds the thread whole and keeps it, as paging back through it does: a
// newest window of a thread nothing is kept of may be built of the runs it
// shows alone, keeping nothing, when the process's version of the thread is
// of the same rows (an earlier case may have left it).
void keep_whole(const std::string& thread) {
  static const std::string past_every_row =
      util::base64_encode(R"({"createdAt":"9999-12-31T23:59:59+00:00","sequence":0,"rowId":""})");
  (void)window(thread, past_every_row, 1);
}

// The window first: had it taken a version the build would not, the build
// after it would move the version on and the texts would differ.
void expect_same_window(const std::string& thread, const Cursor& cursor, Limit limit) {
  SCOPED_TRACE(fmt::format("thread {} cursor {} limit {}", thread, cursor.value_or("none"),
                           limit ? std::to_string(*limit) : "none"));
  const std::string got = window(thread, cursor, limit);
  const std::string want = whole_then_cut(thread, cursor, limit);
  if (got == want) return;
  // A thread with nothing stored is dated at the time of its build.
  auto a = Json::parse(got, nullptr, false), b = Json::parse(want, nullptr, false);
  for (Json* j : {&a, &b}) {
    if (j->contains("projection") && (*j)["projection"]["rows"].empty()) (*j)["projection"].erase("updatedAt");
  }
  EXPECT_EQ(a, b) << got << "\n" << want;
}

std::optional<std::string> oldest_cursor(const std::string& thread, const Cursor& cursor, Limit limit) {
  auto built = build_thread_projection(thread);
  if (!built) return std::nullopt;
  auto cut = cr::cut_thread_window(std::move(*built), view(cursor), limit);
  if (!cut || !cut->has_older) return std::nullopt;
  return cut->oldest_cursor;
}

Json text_part(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

// t-turns: twelve turns with what changes rows across their neighbours: a run
// of two answers and a tool call (merged into one row), a child run's rows
// imported into its parent's, a failed and a cancelled run without answers,
// a manual resume, two turns of one client token (page keys made unique),
// usage, and a last turn waiting for the user's reply.
void seed_long_thread(ProjectionTest& t) {
  t.conversation("t-turns", "Long", 200);
  for (int k = 0; k < 12; ++k) {
    const std::string n = std::to_string(k);
    const int base = 10 * k;
    RunSeed run{.id = "lr" + n, .thread = "t-turns", .initiating_message = "lu" + n, .created = base + 1,
                .updated = base + 8, .completed = base + 8, .turn_count = 1};
    if (k == 5) run.status = "failed", run.error = Json{{"message", "Provider refused"}, {"code", "provider_error"}};
    if (k == 7) run.status = "cancelled", run.result = Json{{"message", "USER_CANCELLED"}};
    if (k == 11) run.status = "waiting", run.completed.reset();
    t.run(run);
    std::optional<Json> payload;
    if (k == 3 || k == 6) payload = Json{{"clientToken", "tok-same"}};
    if (k == 9) payload = Json{{"clientToken", "tok9"}};
    t.item("lu" + n, "lr" + n, "user", "Question " + n, base + 1, 1, payload);
    if (k != 5 && k != 7 && k != 11) t.item("la" + n, "lr" + n, "assistant", text_part("Answer " + n), base + 3, 2);
  }
  // Turn 2: a tool call named by its answer, then a second answer.
  t.tool("lte2", "lr2", "read_file", "completed", 24, "lcall-2", Json{{"path", "a.txt"}}, Json("alpha"));
  t.item("la2b", "lr2", "assistant", text_part("Second answer 2"), 25, 3);
  // Turn 4: a child run with an answer of its own.
  t.tool("lte4", "lr4", "spawn_agent", "completed", 42, "lcall-4", Json{{"assistantId", "helper"}, {"task", "dig"}},
         Json{{"childRunId", "lch4"}});
  t.run({.id = "lch4", .thread = "t-turns", .parent = "lr4", .thread_id_set = false, .created = 43, .updated = 46,
         .completed = 46, .config = Json{{"assistantName", "Helper"}}, .result = Json{{"result", "Found it"}}});
  t.item("lc4", "lch4", "assistant", text_part("Child answer"), 44, 1);
  // Turn 8 resumed by hand; turn 11 waits for the user.
  t.event("lr8", "run.queued", Json{{"reason", "manual_resume"}}, 85);
  t.tool("lte11", "lr11", "request_user_input", "waiting", 113, "lcall-11", Json{{"question", "Which?"}});
  t.wait("lw11", "lr11", "human_reply", 114, "lte11", "Which one?");
  t.attempt("lat1", "lr1", 12, 14, 100, 20);
  t.attempt("lat10", "lr10", 102, 104, 300, 40);
}

// t-pair2: a turn that got no answer before the next question, so two user
// rows stand side by side and no row may be deleted.
void seed_same_role_pair(ProjectionTest& t) {
  t.conversation("t-pair2", "Pair", 30);
  t.run({.id = "pr1", .thread = "t-pair2", .initiating_message = "pu1", .created = 1, .updated = 5, .completed = 5});
  t.item("pu1", "pr1", "user", "Unanswered", 1, 1);
  t.run({.id = "pr2", .thread = "t-pair2", .initiating_message = "pu2", .created = 10, .updated = 15,
         .completed = 15});
  t.item("pu2", "pr2", "user", "Asked again", 10, 1);
  t.item("pa2", "pr2", "assistant", text_part("Answered"), 12, 2);
  t.run({.id = "pr3", .thread = "t-pair2", .initiating_message = "pu3", .created = 20, .updated = 25,
         .completed = 25});
  t.item("pu3", "pr3", "user", "Thanks", 20, 1);
  t.item("pa3", "pr3", "assistant", text_part("Welcome"), 22, 2);
}

// w-a and w-b: a chain of runs across threads, root and c1 in w-a, c2 in w-b
// and c3 in no thread, each with an answer.
void seed_run_chain(ProjectionTest& t) {
  t.conversation("w-a", "Chain A", 50);
  t.conversation("w-b", "Chain B", 50);
  t.run({.id = "wroot", .thread = "w-a", .initiating_message = "wu", .created = 1, .updated = 40, .completed = 40});
  t.item("wu", "wroot", "user", "Start the chain", 1, 1);
  t.item("wa", "wroot", "assistant", text_part("Chain done"), 39, 2);
  t.run({.id = "wc1", .thread = "w-a", .parent = "wroot", .root = "wroot", .created = 2, .updated = 30,
         .completed = 30, .config = Json{{"assistantName", "First"}}});
  t.item("wc1a", "wc1", "assistant", text_part("First helper"), 5, 1);
  t.run({.id = "wc2", .thread = "w-b", .parent = "wc1", .root = "wroot", .initiating_message = "wc2u", .created = 6,
         .updated = 25, .completed = 25});
  t.item("wc2u", "wc2", "user", "Second task", 6, 1);
  t.item("wc2a", "wc2", "assistant", text_part("Second helper"), 8, 2);
  t.run({.id = "wc3", .thread = "w-b", .parent = "wc2", .root = "wroot", .thread_id_set = false, .created = 9,
         .updated = 20, .completed = 20, .result = Json{{"result", "Third result"}}});
}

void seed_every_thread(ProjectionTest& t) {
  seed_all(t);
  seed_images(t);
  seed_long_thread(t);
  seed_same_role_pair(t);
  seed_run_chain(t);
}

class ThreadWindow : public ProjectionTest {
 protected:
  // A fresh database holding the long thread and the same-role pair, for a
  // table's next case.
  void reseed_long_thread_and_pair() {
    TearDown();
    SetUp();
    seed_long_thread(*this);
    seed_same_role_pair(*this);
  }
  void reseed_first_window_thread();
};

TEST_F(ThreadWindow, EveryCutOfEverySeededThreadIsTheCutOfItsWholeProjection) {
  seed_every_thread(*this);
  const std::vector<std::string> threads = {"t-plain", "t-tools", "t-wait", "t-child", "t-comp", "t-legacy",
                                            "t-mixed", "t-fail",  "t-img",  "t-turns", "t-pair2", "w-a",
                                            "w-b",     "nobody"};
  // A cursor at no row's position, and cursors that do not decode or parse.
  const std::vector<Cursor> odd_cursors = {
      util::base64_encode(R"({"createdAt":"2026-01-01T00:00:50+00:00","sequence":0,"rowId":"none"})"), "e30-",
      util::base64_encode(R"({"createdAt":"x","sequence":1,"rowId":"r"} x)")};
  for (const auto& thread : threads) {
    // First windows of every size, the largest clamped and the smallest
    // raised: every row of a thread is once a window's first.
    for (Limit limit : {Limit{}, Limit{-5}, Limit{0}, Limit{500}}) expect_same_window(thread, std::nullopt, limit);
    for (std::int64_t limit = 1; limit <= 30; ++limit) {
      // Every other window after a commit that touches no row of any thread:
      // the kept window is taken again on the digest of the thread's rows.
      if (limit % 2 == 0) exec("UPDATE conversations SET name = name || '.' WHERE uuid = 'w-b'");
      expect_same_window(thread, std::nullopt, limit);
    }
    // Paging back to the first row, three and five rows at a time.
    for (std::int64_t limit : {3, 5}) {
      Cursor cursor;
      for (int page = 0; page < 40; ++page) {
        cursor = oldest_cursor(thread, cursor, limit);
        if (!cursor) break;
        expect_same_window(thread, cursor, limit);
      }
    }
    for (const auto& cursor : odd_cursors) expect_same_window(thread, cursor, 4);
  }
  // The long thread has the rows the cuts are meant to cross.
  const std::string whole = whole_then_cut("t-turns", std::nullopt, 200);
  for (const char* part : {"Second answer 2", "Child answer", "Continue.", "turn:tok-same", "Which one?",
                           "Run failed", "\"delete\":{"}) {
    EXPECT_NE(whole.find(part), std::string::npos) << part;
  }
  // Two user rows side by side: only deleting the unanswered turn keeps the
  // turns alternating.
  const std::string pair = whole_then_cut("t-pair2", std::nullopt, 200);
  const std::string only_delete = R"("delete":{"target":{"kind":"output_item","id":"pu1"}})";
  EXPECT_NE(pair.find(only_delete), std::string::npos);
  // The chain's later runs show in the root's answer.
  const std::string chain = whole_then_cut("w-a", std::nullopt, 200);
  EXPECT_NE(chain.find("Second helper"), std::string::npos);
  EXPECT_NE(chain.find("Third result"), std::string::npos);
  EXPECT_EQ(pair.find("\"delete\":{"), pair.rfind("\"delete\":{"));
}

// Opened as another program would open the file: nothing of this process
// hears of its commits.
void write_from_outside(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database::app_db_path()->c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

void write_on_the_threads_own_connection(const std::string& sql) {
  auto db = database::thread_app_db_connection();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->exec(sql).has_value());
}

TEST_F(ThreadWindow, AWriteBetweenTwoWindowsShowsInTheSecond) {
  struct Case {
    const char* what;
    std::function<void(ProjectionTest&)> write;
    bool changes_the_window;
    // Only the thread's latest run changed: its rows alone are rebuilt.
    bool latest_run_alone = false;
  };
  const Case cases[] = {
      {"a new turn",
       [](ProjectionTest& t) {
         t.run({.id = "lr12", .thread = "t-turns", .initiating_message = "lu12", .created = 130, .updated = 131});
         t.item("lu12", "lr12", "user", "Question 12", 130, 1);
       },
       true},
      // Outside the window and of the same length: only the version tells.
      {"an old answer rewritten",
       [](ProjectionTest& t) {
         t.exec("UPDATE output_items SET content_json = replace(content_json, 'Answer 1', 'Answer X') "
                "WHERE id = 'la1'");
       },
       true},
      {"an old run failed", [](ProjectionTest& t) { t.exec("UPDATE runs SET status = 'failed' WHERE id = 'lr1'"); },
       true},
      {"the child run's answer rewritten",
       [](ProjectionTest& t) {
         t.exec("UPDATE output_items SET content_json = replace(content_json, 'Child', 'Other') WHERE id = 'lc4'");
       },
       true},
      {"an older message of the conversation",
       [](ProjectionTest& t) { t.legacy_message("lm0", "t-turns", "user", "From before", 0); }, true},
      {"the wait answered",
       [](ProjectionTest& t) { t.exec("UPDATE run_waits SET status = 'resolved' WHERE id = 'lw11'"); }, true, true},
      {"written on the calling thread's own connection",
       [](ProjectionTest&) {
         write_on_the_threads_own_connection("UPDATE runs SET status = 'cancelled' WHERE id = 'lr10'");
       },
       true},
      {"written by another program",
       [](ProjectionTest&) {
         write_from_outside("UPDATE output_items SET content_json = replace(content_json, 'Answer 9', 'Answer Z') "
                            "WHERE id = 'la9'");
       },
       true},
      {"another thread renamed", [](ProjectionTest& t) { t.exec("UPDATE conversations SET name = 'x' WHERE uuid = 't-pair2'"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reseed_long_thread_and_pair();
    const std::string before = window("t-turns", std::nullopt, 3);
    ASSERT_EQ(window("t-turns", std::nullopt, 3), before);
    ASSERT_EQ(whole_then_cut("t-turns", std::nullopt, 3), before);
    keep_whole("t-turns");
    c.write(*this);
    const auto tails = commands::runtime::projection::thread_window_tails_rebuilt();
    const std::string after = window("t-turns", std::nullopt, 3);
    EXPECT_EQ(commands::runtime::projection::thread_window_tails_rebuilt() - tails, c.latest_run_alone ? 1u : 0u);
    EXPECT_EQ(after, whole_then_cut("t-turns", std::nullopt, 3));
    EXPECT_EQ(after != before, c.changes_the_window);
  }
}

// Every column of every table that the build reads, as SQLite's authorizer
// sees the build's statements prepared, the digest reads too: a read added to
// the build and not to the digest would keep windows that a write to it
// should have dropped. The build is the window's: with the facts of the
// latest run, and that run's rows rebuilt alone from them where it can be.
using Columns = std::set<std::pair<std::string, std::string>>;

// A row's rowid is left out: reading it only finds the row again (listings
// sort rowids and read each row by its own), it is no value any view shows.
int record_read(void* into, int action, const char* table, const char* column, const char*, const char*) {
  if (action == SQLITE_READ && table && column && sqlite3_stricmp(column, "rowid") != 0)
    static_cast<Columns*>(into)->emplace(table, column);
  return SQLITE_OK;
}

void seed_tail_thread(ProjectionTest& t);

TEST_F(ThreadWindow, TheDigestReadsEveryColumnTheBuildReads) {
  seed_every_thread(*this);
  seed_tail_thread(*this);
  const std::vector<std::string> threads = {"t-turns", "t-tail", "t-comp",  "t-mixed",
                                            "t-legacy", "w-a",    "t-tools", "nobody"};
  // The threads whose latest run's rows the window rebuilds alone.
  const std::set<std::string> rebuilt_alone = {"t-turns", "t-tail"};
  Columns built, rebuilt, digested;
  auto by_build = database::open_app_db_connection();
  auto by_digest = database::open_app_db_connection();
  ASSERT_TRUE(by_build.has_value() && by_digest.has_value());
  sqlite3_set_authorizer(by_digest->raw(), &record_read, &digested);
  for (const auto& thread : threads) {
    SCOPED_TRACE(thread);
    std::shared_ptr<const ThreadTailFacts> facts;
    sqlite3_set_authorizer(by_build->raw(), &record_read, &built);
    ASSERT_TRUE(build_unstamped_thread_projection(*by_build, thread, &facts).has_value());
    ASSERT_EQ(facts != nullptr, rebuilt_alone.contains(thread));
    if (facts) {
      sqlite3_set_authorizer(by_build->raw(), &record_read, &rebuilt);
      auto tail = rebuild_thread_tail(*by_build, thread, *facts);
      ASSERT_TRUE(tail.has_value() && tail->has_value()) << (tail ? "" : tail.error());
      ASSERT_TRUE(thread_projection_source_digests(*by_digest, thread, facts->run_id).has_value());
    }
    ASSERT_TRUE(thread_projection_source_digest(*by_digest, thread).has_value());
  }
  sqlite3_set_authorizer(by_build->raw(), nullptr, nullptr);
  sqlite3_set_authorizer(by_digest->raw(), nullptr, nullptr);
  // The authorizer saw the reads of the tables that hold a view, by the
  // build and by the rebuild of a latest run.
  for (const auto& read : Columns{{"runs", "config_snapshot_json"}, {"output_items", "content_json"},
                                  {"messages", "content"}, {"compression_memory_records", "content_json"}}) {
    EXPECT_TRUE(built.contains(read)) << read.first << "." << read.second;
  }
  for (const auto& read : Columns{{"runs", "config_snapshot_json"}, {"output_items", "content_json"},
                                  {"run_attempts", "output_tokens"}, {"runtime_events", "payload_json"}}) {
    EXPECT_TRUE(rebuilt.contains(read)) << read.first << "." << read.second;
  }
  for (const Columns* reads : {&built, &rebuilt}) {
    for (const auto& read : *reads) EXPECT_TRUE(digested.contains(read)) << read.first << "." << read.second;
  }
}

// A write to a row the build of a thread reads moves the thread's digest and
// shows in its next window; a write to another thread's rows moves neither,
// and the window kept from before it is still the cut of the whole.
TEST_F(ThreadWindow, TheDigestMovesWithTheThreadsOwnRowsOnly) {
  struct Case {
    const char* what;
    const char* thread;
    std::string sql;
    bool reads_it;
    // Only the thread's latest run changed: its rows alone are rebuilt.
    bool latest_run_alone = false;
  };
  const std::string later = at(150);
  const Case cases[] = {
      {"its run failed", "t-turns", "UPDATE runs SET status = 'failed' WHERE id = 'lr1'", true},
      {"another thread's run failed", "t-turns", "UPDATE runs SET status = 'failed' WHERE id = 'pr1'", false},
      {"a run moved into it", "t-turns", "UPDATE runs SET thread_id = 't-turns' WHERE id = 'pr1'", true},
      {"a run of another thread made a child of its run", "t-turns",
       "UPDATE runs SET parent_run_id = 'lr3' WHERE id = 'pr2'", true},
      {"a descendant in another thread failed", "w-a", "UPDATE runs SET status = 'failed' WHERE id = 'wc2'", true},
      {"the deepest descendant's result", "w-a",
       "UPDATE runs SET result_json = '{\"result\":\"Other result\"}' WHERE id = 'wc3'", true},
      {"its answer deleted", "t-turns", "DELETE FROM output_items WHERE id = 'la4'", true},
      {"a descendant's answer in another thread", "w-a",
       "UPDATE output_items SET content_json = replace(content_json, 'Second', 'Later') WHERE id = 'wc2a'", true},
      {"another thread's answer", "t-turns",
       "UPDATE output_items SET content_json = replace(content_json, 'Answered', 'Said') WHERE id = 'pa2'", false},
      {"its tool call's outcome", "t-turns",
       "UPDATE tool_executions SET outcome_json = '\"beta\"' WHERE id = 'lte2'", true},
      {"another thread's tool call", "t-turns", "UPDATE tool_executions SET status = 'failed' WHERE id = 'te1'", false},
      {"its wait expired", "t-turns", "UPDATE run_waits SET status = 'expired' WHERE id = 'lw11'", true, true},
      {"another thread's wait", "t-turns", "UPDATE run_waits SET status = 'resolved' WHERE id = 'w-reply'", false},
      {"its run's job", "t-turns",
       "UPDATE jobs SET status = 'running', last_heartbeat_at = '" + later + "' WHERE id = 'job-lr10'", true},
      {"another thread's job", "t-turns", "UPDATE jobs SET status = 'running' WHERE id = 'job-r1'", false},
      {"its job and attempt's tokens", "t-turns", "UPDATE run_attempts SET output_tokens = 77 WHERE id = 'lat10'", true},
      {"another thread's attempt", "t-turns", "UPDATE run_attempts SET output_tokens = 77 WHERE id = 'at1'", false},
      {"a manual resume of its run", "t-turns",
       "INSERT INTO runtime_events (id, event_no, aggregate_type, aggregate_id, category, type, payload_json, run_id, "
       "created_at) VALUES ('e-resume', 900, 'run', 'lr9', 'domain', 'run.queued', '{\"reason\":\"manual_resume\"}', "
       "'lr9', '" + later + "')",
       true},
      {"a compression pass of its run", "t-turns",
       "INSERT INTO runtime_events (id, event_no, aggregate_type, aggregate_id, category, type, payload_json, run_id, "
       "created_at) VALUES ('e-comp', 901, 'run', 'lr9', 'domain', 'context.compaction.completed', '{}', 'lr9', '" +
           later + "')",
       true},
      {"an event of its run that the view does not show", "t-turns",
       "INSERT INTO runtime_events (id, event_no, aggregate_type, aggregate_id, category, type, payload_json, run_id, "
       "created_at) VALUES ('e-other', 902, 'run', 'lr9', 'domain', 'run.progress', '{}', 'lr9', '" + later + "')",
       false},
      {"an older message of its conversation", "t-turns",
       "INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid, created_at, "
       "updated_at) VALUES ('lm9', 't-turns', 'user', 'Before', 'Before', 'a', '" + at(0) + "', '" + at(0) + "')",
       true},
      {"an older message of another conversation", "t-turns",
       "UPDATE messages SET content = 'Changed' WHERE uuid = 'm1'", false},
      {"its observation", "t-comp",
       "UPDATE compression_memory_records SET content_json = replace(content_json, 'Oslo', 'Bergen') "
       "WHERE id = 'obs1'", true},
      {"its observer state", "t-comp",
       "UPDATE observational_memory_states SET generation = 2, updated_at = '" + later + "' WHERE id = 'oms1'", true},
      {"another thread's observation", "t-turns",
       "UPDATE compression_memory_records SET content_json = replace(content_json, 'Oslo', 'Bergen') "
       "WHERE id = 'obs1'", false},
      {"a conversation renamed", "t-turns", "UPDATE conversations SET name = 'x' WHERE uuid = 't-turns'", false},
  };
  auto digest_of = [](const std::string& thread) {
    auto db = database::open_app_db_connection();
    EXPECT_TRUE(db.has_value());
    auto d = thread_projection_source_digest(*db, thread);
    EXPECT_TRUE(d.has_value());
    return d.value_or(0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    seed_every_thread(*this);
    const std::string before = window(c.thread, std::nullopt, 4);
    ASSERT_EQ(before, whole_then_cut(c.thread, std::nullopt, 4));
    keep_whole(c.thread);
    const auto digest = digest_of(c.thread);
    ASSERT_EQ(digest_of(c.thread), digest);
    exec(c.sql);
    EXPECT_EQ(digest_of(c.thread) != digest, c.reads_it);
    const auto tails = commands::runtime::projection::thread_window_tails_rebuilt();
    EXPECT_EQ(window(c.thread, std::nullopt, 4), whole_then_cut(c.thread, std::nullopt, 4));
    EXPECT_EQ(commands::runtime::projection::thread_window_tails_rebuilt() - tails, c.latest_run_alone ? 1u : 0u);
    // And a cursor window of the same stored state, from what is now kept.
    const auto cursor = oldest_cursor(c.thread, std::nullopt, 2);
    if (cursor) {
      EXPECT_EQ(window(c.thread, cursor, 2), whole_then_cut(c.thread, cursor, 2));
    }
  }
}

// t-tail: three finished turns, the first with a tool call answered by its
// execution, the second and third of one client token; nothing links the
// latest run's rows with the earlier ones until a write does.
void seed_tail_thread(ProjectionTest& t) {
  t.conversation("t-tail", "Tail", 100);
  for (int k = 1; k <= 3; ++k) {
    const std::string n = std::to_string(k);
    const int base = 10 * k;
    t.run({.id = "tr" + n, .thread = "t-tail", .initiating_message = "tu" + n, .created = base, .updated = base + 5,
           .completed = base + 5});
    std::optional<Json> payload;
    if (k >= 2) payload = Json{{"clientToken", "tok"}};
    t.item("tu" + n, "tr" + n, "user", "Question " + n, base, 1, payload);
  }
  t.item("ta1", "tr1", "assistant",
         Json::array({Json{{"type", "text"}, {"text", "Reading"}},
                      Json{{"type", "toolCall"}, {"toolCallId", "tcall-1"}, {"toolName", "read_file"}}}),
         12, 2);
  t.tool("tte1", "tr1", "read_file", "completed", 12, "tcall-1", Json{{"path", "a.txt"}}, Json("alpha"));
  t.item("ta2", "tr2", "assistant", text_part("Answer 2"), 22, 2);
  t.item("ta3", "tr3", "assistant", text_part("Answer 3"), 32, 2);
  t.attempt("tat2", "tr2", 21, 23, 100, 20);
}

// A write between two windows of t-tail: where it changed only the latest
// run and links nothing across, the second window is built from the kept
// earlier rows and that run's rows alone; wherever a link would make that
// differ from the whole build, the whole is built. Either way the window is
// the cut of the whole projection, and so is the next one after another
// write to the latest run.
TEST_F(ThreadWindow, AChangeToTheLatestRunAloneIsTheWholeBuildsWindow) {
  struct Case {
    const char* what;
    std::string sql;
    bool latest_run_alone;
    // And for the next write to the latest run (the link, if any, stays).
    bool again_alone;
    std::string seed = "";  // written before the first window
  };
  const std::string outcome_naming = R"('{"childRunId":"tr1"}')";
  // A child run of the first turn in no thread, with an answer and a tool
  // call at `answered` (the call's block is shown after the latest question
  // of the child's tree before it).
  auto child_of_the_first_turn = [](int answered) {
    return "INSERT INTO runs (id, root_run_id, parent_run_id, conversation_id, thread_id, target_kind, "
           "config_snapshot_json, status, task, turn_count, version, created_at, updated_at) VALUES ('tch1', 'tr1', "
           "'tr1', 't-tail', NULL, 'assistant', '{}', 'completed', 'task', 1, 1, '" + at(11) + "', '" + at(answered) +
           "'); INSERT INTO output_items (id, run_id, sequence, type, role, content_json, created_at) VALUES ('tch1a', "
           "'tch1', 1, 'message', 'assistant', '[{\"type\":\"text\",\"text\":\"Child\"}]', '" + at(answered) + "'); "
           "INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, args_json, created_at) "
           "VALUES ('tche1', 'tch1', 1, 'tchcall', 'completed', 'native', 'read_file', '{}', '" + at(answered) + "')";
  };
  const Case cases[] = {
      {"its answer rewritten", "UPDATE output_items SET content_json = replace(content_json, 'Answer 3', 'Other') "
                               "WHERE id = 'ta3'", true, true},
      {"a second answer streams in",
       "INSERT INTO output_items (id, run_id, sequence, type, role, content_json, created_at) VALUES ('ta3b', 'tr3', "
       "3, 'message', 'assistant', '[{\"type\":\"text\",\"text\":\"More\"}]', '" + at(34) + "')",
       true, true},
      {"it runs again", "UPDATE runs SET status = 'running', completed_at = NULL WHERE id = 'tr3'", true, true},
      {"it failed", "UPDATE runs SET status = 'failed', error_json = '{\"message\":\"Broke\"}' WHERE id = 'tr3'", true, true},
      {"it was cancelled without an answer",
       "DELETE FROM output_items WHERE id = 'ta3'; UPDATE runs SET status = 'cancelled' WHERE id = 'tr3'", true, true},
      {"its tool call and execution",
       "UPDATE output_items SET content_json = '[{\"type\":\"toolCall\",\"toolCallId\":\"tcall-3\",\"toolName\":"
       "\"read_file\"}]' WHERE id = 'ta3'; INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, "
       "tool_name, args_json, created_at) VALUES ('tte3', 'tr3', 1, 'tcall-3', 'running', 'native', 'read_file', "
       "'{}', '" + at(33) + "')",
       true, true},
      {"it waits for the user's reply",
       "UPDATE runs SET status = 'waiting', completed_at = NULL WHERE id = 'tr3'; INSERT INTO run_waits (id, run_id, "
       "kind, status, target_kind, description, request_payload_json, created_at) VALUES ('tw3', 'tr3', "
       "'human_reply', 'pending', 'user', 'Which one?', '{}', '" + at(34) + "')",
       true, true},
      {"its job and attempt's tokens",
       "INSERT INTO jobs (id, run_id, root_job_id, kind, status, queue, priority, available_at, payload_json, "
       "created_at, updated_at) VALUES ('job-tr3', 'tr3', 'job-tr3', 'run', 'completed', 'default', 100, '" + at(31) +
           "', '{}', '" + at(31) + "', '" + at(31) + "'); "
       "INSERT INTO run_attempts (id, run_id, job_id, status, worker_id, input_tokens, output_tokens, "
       "last_call_input_tokens, last_call_output_tokens, started_at, last_heartbeat_at, finished_at) VALUES ('tat3', "
       "'tr3', 'job-tr3', 'completed', 'w1', 300, 30, 300, 30, '" + at(31) + "', '" + at(31) + "', '" + at(40) + "')",
       true, true},
      {"it is started again from the second question (regenerate, keys of that turn)",
       "DELETE FROM output_items WHERE id = 'tu3'; UPDATE runs SET initiating_message_id = 'tu2' WHERE id = 'tr3'",
       false, true},
      {"it is started again from the second question and fails without an answer (its token on the error row)",
       "DELETE FROM output_items WHERE id = 'ta3'; UPDATE runs SET initiating_message_id = 'tu2', status = 'failed' "
       "WHERE id = 'tr3'",
       false, false},
      {"it is started from the first question, its own question kept",
       "UPDATE runs SET initiating_message_id = 'tu1' WHERE id = 'tr3'", true, true},
      {"its answer rewritten beside a child run of an earlier turn",
       "UPDATE output_items SET content_json = replace(content_json, 'Answer 3', 'Other') WHERE id = 'ta3'", true,
       true, child_of_the_first_turn(13)},
      // Each link below makes the latest run's rows or the earlier ones differ
      // from what they are apart.
      {"it joins the tree of an earlier turn that has a child run",
       "UPDATE runs SET root_run_id = 'tr1' WHERE id = 'tr3'", false, false, child_of_the_first_turn(35)},
      {"its execution takes an earlier call id",
       "INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, args_json, created_at) "
       "VALUES ('tte3', 'tr3', 1, 'tcall-1', 'completed', 'native', 'read_file', '{}', '" + at(33) + "')",
       false, false},
      {"its answer calls the tool an earlier execution answered",
       "UPDATE output_items SET content_json = '[{\"type\":\"toolCall\",\"toolCallId\":\"tcall-1\",\"toolName\":"
       "\"read_file\"}]' WHERE id = 'ta3'",
       false, false},
      // The child's call keeps the call's own id; the latest run's takes one
      // of its own, which only the whole build can tell.
      {"its answer calls, with no execution, under the id a child of an earlier turn calls under",
       "UPDATE output_items SET content_json = '[{\"type\":\"toolCall\",\"toolCallId\":\"tshared\",\"toolName\":"
       "\"read_file\"}]' WHERE id = 'ta3'",
       false, false,
       "INSERT INTO runs (id, root_run_id, parent_run_id, conversation_id, thread_id, target_kind, "
       "config_snapshot_json, status, task, turn_count, version, created_at, updated_at) VALUES ('tch1', 'tr1', "
       "'tr1', 't-tail', NULL, 'assistant', '{}', 'completed', 'task', 1, 1, '" + at(11) + "', '" + at(13) +
           "'); INSERT INTO output_items (id, run_id, sequence, type, role, content_json, created_at) VALUES ('tch1a', "
           "'tch1', 1, 'message', 'assistant', '[{\"type\":\"toolCall\",\"toolCallId\":\"tshared\",\"toolName\":"
           "\"read_file\"}]', '" + at(13) + "')"},
      {"its answer shows an earlier execution's block",
       "UPDATE output_items SET content_json = '[{\"type\":\"tool_interaction\",\"id\":\"tool_interaction:tte1\","
       "\"name\":\"read_file\"}]' WHERE id = 'ta3'",
       false, false},
      {"its execution names an earlier run as its child",
       "INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, args_json, outcome_json, "
       "created_at) VALUES ('tte3', 'tr3', 1, 'tcall-3', 'completed', 'native', 'spawn_agent', '{}', " +
           outcome_naming + ", '" + at(33) + "')",
       false, false},
      {"an earlier execution names it as its child",
       "UPDATE runs SET status = 'failed' WHERE id = 'tr3'", false, false,
       "UPDATE tool_executions SET tool_name = 'spawn_agent', outcome_json = '{\"childRunId\":\"tr3\"}' "
       "WHERE id = 'tte1'"},
      {"its wait is on an earlier execution",
       "INSERT INTO run_waits (id, run_id, kind, status, target_kind, source_tool_execution_id, request_payload_json, "
       "created_at) VALUES ('tw3', 'tr3', 'approval', 'pending', 'user', 'tte1', '{}', '" + at(34) + "')",
       false, false},
      {"an earlier execution is answered by its item's call",
       "UPDATE output_items SET content_json = '[{\"type\":\"toolCall\",\"toolCallId\":\"tcall-9\"}]' WHERE id = 'ta3'",
       false, false, "UPDATE tool_executions SET call_id = 'tcall-9' WHERE id = 'tte1'"},
      {"its user message started an earlier run (whose answer takes that message's key)",
       "UPDATE output_items SET id = 'tu2x' WHERE id = 'tu3'", false, false,
       "DELETE FROM output_items WHERE id = 'tu2'; UPDATE runs SET initiating_message_id = 'tu2x' WHERE id = 'tr2'"},
      {"its question deleted (two answers side by side: no earlier row may be deleted)",
       "DELETE FROM output_items WHERE id = 'tu3'", false, true},
      {"its answer dated before an earlier row",
       "UPDATE output_items SET created_at = '" + at(21) + "' WHERE id = 'ta3'", false, false},
      {"it moved before an earlier run", "UPDATE runs SET created_at = '" + at(15) + "' WHERE id = 'tr3'", false, false},
      {"it moved to another thread", "UPDATE runs SET thread_id = 'elsewhere' WHERE id = 'tr3'", false, false},
      {"it was deleted", "DELETE FROM output_items WHERE run_id = 'tr3'; DELETE FROM runs WHERE id = 'tr3'", false, false},
      {"a new turn", "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, target_kind, config_snapshot_json, "
                     "status, task, turn_count, version, created_at, updated_at) VALUES ('tr4', 'tr4', 't-tail', "
                     "'t-tail', 'assistant', '{}', 'running', 'task', 1, 1, '" + at(50) + "', '" + at(50) + "')",
       false, false},
      {"a child run of it",
       "INSERT INTO runs (id, root_run_id, parent_run_id, conversation_id, thread_id, target_kind, "
       "config_snapshot_json, status, task, turn_count, version, created_at, updated_at) VALUES ('tc3', 'tr3', 'tr3', "
       "'t-tail', NULL, 'assistant', '{}', 'completed', 'task', 1, 1, '" + at(33) + "', '" + at(34) + "')",
       false, false},
      {"a manual resume of it",
       "INSERT INTO runtime_events (id, event_no, aggregate_type, aggregate_id, category, type, payload_json, run_id, "
       "created_at) VALUES ('e-resume', 900, 'run', 'tr3', 'domain', 'run.queued', '{\"reason\":\"manual_resume\"}', "
       "'tr3', '" + at(40) + "')",
       false, false},
      {"a compression pass of it",
       "INSERT INTO runtime_events (id, event_no, aggregate_type, aggregate_id, category, type, payload_json, run_id, "
       "created_at) VALUES ('e-comp', 901, 'run', 'tr3', 'domain', 'context.compaction.completed', '{}', 'tr3', '" +
           at(40) + "')",
       false, false},
      {"an earlier answer rewritten", "UPDATE output_items SET content_json = '[]' WHERE id = 'ta2'", false, true},
  };
  namespace wb = commands::runtime::projection;
  // The latest run's rows alone, after the earlier rows or, where only its
  // items' content changed, in their place.
  auto alone = [] { return wb::thread_window_tails_rebuilt() + wb::thread_window_runs_rebuilt(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    seed_tail_thread(*this);
    if (!c.seed.empty()) exec(c.seed);
    const std::string before = window("t-tail", std::nullopt, 3);
    ASSERT_EQ(before, whole_then_cut("t-tail", std::nullopt, 3));
    keep_whole("t-tail");
    auto tails = alone();
    exec(c.sql);
    EXPECT_EQ(window("t-tail", std::nullopt, 3), whole_then_cut("t-tail", std::nullopt, 3));
    EXPECT_EQ(alone() - tails, c.latest_run_alone ? 1u : 0u);
    // A cursor window from what is now kept, and the window after the latest
    // run is written again, by another program.
    if (const auto cursor = oldest_cursor("t-tail", std::nullopt, 2)) {
      EXPECT_EQ(window("t-tail", cursor, 2), whole_then_cut("t-tail", cursor, 2));
    }
    tails = alone();
    write_from_outside("UPDATE runs SET updated_at = '" + at(45) + "' WHERE id = 'tr3'");
    EXPECT_EQ(window("t-tail", std::nullopt, 50), whole_then_cut("t-tail", std::nullopt, 50));
    EXPECT_EQ(alone() - tails, c.again_alone ? 1u : 0u);
  }
}

// A write to the items of one of t-turns's runs between two windows: where
// it rewrote only their content and the run's rows meet no other run's
// records, that run's rows are rebuilt in their place; every other write is
// the whole build's. Either way the windows (the last rows, and the whole
// thread) are the cuts of the whole projection, and so are they after the
// first turn's answer is rewritten next by another program. t-pair2's first
// question is its one row that may be deleted.
TEST_F(ThreadWindow, ARewriteOfOneRunsItemsRebuildsThatRunsRowsInTheirPlace) {
  struct Case {
    const char* what;
    std::string sql;
    bool in_place;
    bool again_in_place = true;
    std::string seed = "";  // written before the first window
    std::string thread = "t-turns";
    // Rewritten next by another program.
    std::string again = "UPDATE output_items SET content_json = replace(content_json, 'Answer 0', 'First reply') "
                        "WHERE id = 'la0'";
  };
  auto rewrite = [](const std::string& id, const std::string& from, const std::string& to) {
    return "UPDATE output_items SET content_json = replace(content_json, '" + from + "', '" + to + "') WHERE id = '" +
           id + "';";
  };
  const std::string observed =
      "INSERT INTO observational_memory_states (id, scope_kind, scope_ref, conversation_id, thread_id, "
      "last_observed_output_sequence, last_observed_output_item_id, generation, created_at, updated_at) VALUES "
      "('om', 'thread', 't-turns', 't-turns', 't-turns', 1, 'lu0', 1, '" + at(5) + "', '" + at(5) + "');";
  const std::string child_elsewhere =
      "INSERT INTO runs (id, root_run_id, parent_run_id, conversation_id, thread_id, target_kind, "
      "config_snapshot_json, status, task, turn_count, version, created_at, updated_at) VALUES ('lch9', 'lr9', 'lr9', "
      "'t-pair2', 't-pair2', 'assistant', '{}', 'completed', 'task', 1, 1, '" + at(92) + "', '" + at(93) + "'); "
      "INSERT INTO output_items (id, run_id, sequence, type, role, content_json, created_at) VALUES ('lc9', 'lch9', 1, "
      "'message', 'assistant', '[{\"type\":\"text\",\"text\":\"Helper 9\"}]', '" + at(93) + "');";
  const std::string second_answer =
      "INSERT INTO output_items (id, run_id, sequence, type, role, content_json, created_at) VALUES ('la1b', 'lr1', 3, "
      "'message', 'assistant', '[{\"type\":\"text\",\"text\":\"More\"}]', '" + at(14) + "');";
  const Case cases[] = {
      {"an answer outside the window", rewrite("la1", "Answer 1", "Reply one"), true},
      {"the answer inside the window", rewrite("la10", "Answer 10", "Reply ten"), true},
      {"a question with a token of its own", rewrite("lu9", "Question 9", "Asked 9"), true},
      {"a question whose token another turn shares (keys made unique)", rewrite("lu6", "Question 6", "Asked 6"), true},
      {"the question of a run that failed without an answer", rewrite("lu5", "Question 5", "Asked 5"), true},
      {"an answer rewritten twice before one window", rewrite("la1", "Answer 1", "A") + rewrite("la1", "A", "B"),
       true},
      {"an answer beside a child run in another thread", rewrite("la3", "Answer 3", "Reply"), true, true,
       child_elsewhere},
      {"the one question that may be deleted", rewrite("pu1", "Unanswered", "Left open"), true, true, "", "t-pair2",
       rewrite("pa2", "Answered", "Answered again")},
      {"the second answer of the run with a tool call", rewrite("la2b", "Second", "Other"), true},
      {"the first answer of the run with a tool call emptied (its row keeps the call)",
       "UPDATE output_items SET content_json = '[]' WHERE id = 'la2'", true},
      {"an answer that now calls its own run's tool",
       "UPDATE output_items SET content_json = '[{\"type\":\"toolCall\",\"toolCallId\":\"lcall-2\"}]' "
       "WHERE id = 'la2'",
       true},
      // Whole builds: the run's rows meet another run's records, or more
      // than the content changed.
      {"the child run's answer in another thread", rewrite("lc9", "Helper", "Aide"), false, true, child_elsewhere},
      {"the answer of the run that has a child run in another thread", rewrite("la9", "Answer 9", "Reply"), false,
       true, child_elsewhere},
      {"the answer of a run whose execution another run's answer shows", rewrite("la2b", "Second", "Other"), false,
       true,
       "UPDATE output_items SET content_json = '[{\"type\":\"tool_interaction\",\"id\":\"tool_interaction:lte2\","
       "\"name\":\"read_file\"}]' WHERE id = 'la1'"},
      {"an answer of the run with a tool call that now calls the child run's spawn",
       "UPDATE output_items SET content_json = '[{\"type\":\"toolCall\",\"toolCallId\":\"lcall-4\"}]' "
       "WHERE id = 'la2b'",
       false},
      {"the imported child run's answer", rewrite("lc4", "Child", "Other"), false},
      {"an answer emptied (its row goes)", "UPDATE output_items SET content_json = '[]' WHERE id = 'la1'", false},
      {"the first of two merged answers emptied (the row is the second's)",
       "UPDATE output_items SET content_json = '[]' WHERE id = 'la1'", false, true, second_answer},
      {"an answer that now calls a tool",
       "UPDATE output_items SET content_json = '[{\"type\":\"toolCall\",\"toolCallId\":\"lcall-2\"}]' "
       "WHERE id = 'la1'",
       false},
      {"an answer that now shows a tool block",
       "UPDATE output_items SET content_json = '[{\"type\":\"tool_interaction\",\"id\":\"tool_interaction:lte2\","
       "\"name\":\"read_file\"}]' WHERE id = 'la1'",
       false},
      {"a question's token changed", "UPDATE output_items SET provider_payload_json = '{\"clientToken\":\"tok-same\"}' "
                                     "WHERE id = 'lu9'", false},
      {"an answer moved in time", "UPDATE output_items SET created_at = '" + at(16) + "' WHERE id = 'la1'", false},
      {"an answer and its run rewritten",
       rewrite("la1", "Answer 1", "Reply") + "UPDATE runs SET updated_at = '" + at(19) + "' WHERE id = 'lr1';", false},
      {"two runs' answers rewritten", rewrite("la1", "Answer 1", "Reply") + rewrite("la3", "Answer 3", "Reply"),
       false},
      {"an answer added to a run", second_answer, false},
      {"an answer deleted", "DELETE FROM output_items WHERE id = 'la1'", false},
      {"an answer rewritten as the thread is compressed", rewrite("la1", "Answer 1", "Reply") + observed, false,
       false},
      {"an answer of a compressed thread", rewrite("la1", "Answer 1", "Reply"), false, false, observed},
  };
  namespace wb = commands::runtime::projection;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reseed_long_thread_and_pair();
    if (!c.seed.empty()) exec(c.seed);
    const std::string& thread = c.thread;
    const std::string before = window(thread, std::nullopt, 3);
    ASSERT_EQ(before, whole_then_cut(thread, std::nullopt, 3));
    ASSERT_EQ(window(thread, std::nullopt, 50), whole_then_cut(thread, std::nullopt, 50));
    keep_whole(thread);
    auto rebuilt = wb::thread_window_runs_rebuilt();
    exec(c.sql);
    EXPECT_EQ(window(thread, std::nullopt, 3), whole_then_cut(thread, std::nullopt, 3));
    EXPECT_EQ(wb::thread_window_runs_rebuilt() - rebuilt, c.in_place ? 1u : 0u);
    EXPECT_EQ(window(thread, std::nullopt, 50), whole_then_cut(thread, std::nullopt, 50));
    if (const auto cursor = oldest_cursor(thread, std::nullopt, 4)) {
      EXPECT_EQ(window(thread, cursor, 4), whole_then_cut(thread, cursor, 4));
    }
    rebuilt = wb::thread_window_runs_rebuilt();
    write_from_outside(c.again);
    EXPECT_EQ(window(thread, std::nullopt, 50), whole_then_cut(thread, std::nullopt, 50));
    EXPECT_EQ(wb::thread_window_runs_rebuilt() - rebuilt, c.again_in_place ? 1u : 0u);
  }
}

// Windows taken on two threads while another commits, each window read
// between commits: once the writer stops, no window may show what a build
// read before the last commit.
// t-first: ten plain turns, one of them with a tool call, two started by the
// same client token, one with usage; and eight small threads whose windows
// (built whole and kept) push it out of what the process keeps.
void seed_first_window_thread(ProjectionTest& t) {
  t.conversation("t-first", "First", 300);
  for (int k = 0; k < 10; ++k) {
    const std::string n = std::to_string(k);
    const int base = 20 * k;
    t.run({.id = "fr" + n, .thread = "t-first", .initiating_message = "fu" + n, .created = base + 1,
           .updated = base + 8, .completed = base + 8});
    std::optional<Json> payload;
    if (k == 4 || k == 6) payload = Json{{"clientToken", "tok-a"}};
    t.item("fu" + n, "fr" + n, "user", text_part("Question " + n), base + 1, 1, payload);
    t.item("fa" + n, "fr" + n, "assistant", text_part("Answer " + n), base + 3, 2);
  }
  t.tool("fte2", "fr2", "read_file", "completed", 42, "fcall-2", Json{{"path", "a.txt"}}, Json("alpha"));
  t.attempt("fat1", "fr1", 22, 24, 100, 20);
  for (int k = 0; k < 8; ++k) {
    const std::string n = std::to_string(k);
    t.conversation("t-o" + n, "Other", 10);
    t.run({.id = "or" + n, .thread = "t-o" + n, .initiating_message = "ou" + n, .created = 1, .updated = 5,
           .completed = 5});
    t.item("ou" + n, "or" + n, "user", text_part("Hello"), 1, 1);
    t.item("oa" + n, "or" + n, "assistant", text_part("Hi"), 3, 2);
    // Older messages make their windows whole builds, which are kept.
    t.legacy_message("om" + n, "t-o" + n, "user", "Earlier", 0);
  }
}

void ThreadWindow::reseed_first_window_thread() {
  TearDown();
  SetUp();
  seed_first_window_thread(*this);
}

// Windows of as many other threads as the process keeps, none of them kept
// now (the four not pushed in last time), so that each is kept anew.
void push_out_of_what_is_kept() {
  static int turn = 0;
  const int first = 4 * (turn++ % 2);
  for (int k = first; k < first + 4; ++k) {
    ASSERT_TRUE(commands::runtime::projection::build_thread_window("t-o" + std::to_string(k), std::nullopt, 50));
  }
}

std::string item_sql(const std::string& id, const std::string& run, const std::string& role, const std::string& content,
                     int created, int sequence, const std::string& payload = "NULL") {
  return fmt::format("INSERT INTO output_items (id, run_id, sequence, type, role, content_json, provider_payload_json, "
                     "created_at) VALUES ('{}', '{}', {}, 'message', '{}', {}, {}, '{}')",
                     id, run, sequence, role, content, payload, at(created));
}

std::string run_sql(const std::string& id, int created, const std::string& status = "completed") {
  return fmt::format("INSERT INTO runs (id, root_run_id, conversation_id, thread_id, initiating_message_id, "
                     "target_kind, config_snapshot_json, status, task, turn_count, version, created_at, updated_at) "
                     "VALUES ('{0}', '{0}', 't-first', 't-first', '{0}u', 'assistant', '{{}}', '{1}', 'task', 1, 1, "
                     "'{2}', '{3}')",
                     id, status, at(created), at(created + 7));
}

// The newest window of a thread that nothing is kept of, once the process
// has its version for the same rows, is the cut of the whole projection,
// whether it builds only the runs it shows or the whole thread.
TEST_F(ThreadWindow, AFirstWindowWithNothingKeptIsTheCutOfTheWhole) {
  struct Case {
    const char* what;
    std::string sql;
    bool only_its_runs;  // for the window of 50 rows
    std::function<void(ThreadWindow&)> seed = nullptr;
  };
  const std::string plain = R"('[{"type":"text","text":"Later"}]')";
  const Case cases[] = {
      {"as seeded", "", true},
      {"a turn added", run_sql("fr10", 201) + "; " + item_sql("fr10u", "fr10", "user", plain, 201, 1) + "; " +
                           item_sql("fr10a", "fr10", "assistant", plain, 203, 2),
       true},
      {"an earlier answer rewritten",
       "UPDATE output_items SET content_json = '[{\"text\":\"Rewritten\",\"type\":\"text\"}]' WHERE id = 'fa3'", true},
      {"questions and an answer stored as a text alone",
       "UPDATE output_items SET content_json = '\"Asked plainly\"' WHERE role = 'user'; UPDATE output_items SET "
       "content_json = '\"Said plainly\"' WHERE id = 'fa4'",
       true},
      {"an answer of two text parts",
       R"(UPDATE output_items SET content_json = '[{"type":"text","text":"A"},{"type":"text","text":"B"}]' WHERE id = 'fa1')",
       true},
      // Not known to stand until its run is built (a blank text's block keeps it).
      {"an answer of blank text", R"(UPDATE output_items SET content_json = '[{"type":"text","text":" \n"}]' WHERE id = 'fa5')",
       true},
      // Two questions side by side: no row may be deleted.
      {"an answer with no content", "UPDATE output_items SET content_json = NULL WHERE id = 'fa5'", true},
      {"a question left unanswered", "DELETE FROM output_items WHERE id = 'fa7'", true},
      {"a second answer merged into its run's row",
       item_sql("fa8b", "fr8", "assistant", plain, 20 * 8 + 4, 3), true},
      {"two runs' rows interleaved", run_sql("fr11", 20 * 8 + 2) + "; " +
                                         item_sql("fr11u", "fr11", "user", plain, 20 * 8 + 2, 1) + "; " +
                                         item_sql("fr11a", "fr11", "assistant", plain, 20 * 8 + 5, 2),
       true},
      {"an answer calling an earlier run's tool",
       R"(UPDATE output_items SET content_json = '[{"type":"toolCall","toolCallId":"fcall-2","toolName":"read_file"}]' WHERE id = 'fa9')",
       true},
      {"a partial answer before the retry's",
       "UPDATE output_items SET provider_payload_json = '{\"interrupted\":true}' WHERE id = 'fa6'; " +
           item_sql("fa6b", "fr6", "assistant", plain, 20 * 6 + 5, 3),
       true},
      // The tool's own row, which no shape stands for.
      {"a tool call without an answer", "DELETE FROM output_items WHERE id = 'fa2'", false},
      {"usage of a later run", "", true, [](ThreadWindow& t) { t.attempt("fat9", "fr9", 182, 186, 300, 40); }},
      {"a failed run", "UPDATE runs SET status = 'failed', error_json = '{\"message\":\"Broke\"}' WHERE id = 'fr3'", false},
      {"older messages", "", false, [](ThreadWindow& t) { t.legacy_message("fm1", "t-first", "user", "Before", 0); }},
      {"a pending wait", "", false, [](ThreadWindow& t) { t.wait("fw9", "fr9", "human_reply", 187); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reseed_first_window_thread();
    if (!c.sql.empty()) exec(c.sql);
    if (c.seed) c.seed(*this);
    // The process's version of the thread, from a build of these rows.
    window("t-first", std::nullopt, 50);
    for (Limit limit : {Limit{1}, Limit{2}, Limit{3}, Limit{7}, Limit{200}, Limit{50}}) {
      push_out_of_what_is_kept();
      const auto before = commands::runtime::projection::thread_window_first_windows_built();
      expect_same_window("t-first", std::nullopt, limit);
      const auto built = commands::runtime::projection::thread_window_first_windows_built() - before;
      if (limit == 50) {
        EXPECT_EQ(built, c.only_its_runs ? 1u : 0u);
      }
    }
    // A commit to the thread's rows: the version moves, and the next first
    // window is the whole build's again (the version is not of these rows).
    exec("UPDATE output_items SET content_json = '[{\"type\":\"text\",\"text\":\"Changed\"}]' WHERE id = 'fa0'");
    push_out_of_what_is_kept();
    const auto before = commands::runtime::projection::thread_window_first_windows_built();
    expect_same_window("t-first", std::nullopt, 3);
    EXPECT_EQ(commands::runtime::projection::thread_window_first_windows_built(), before);
  }
}

// A finished answer's payload holds its whole text. The window's shapes read
// its client token and interrupted mark through the parse the reads of the
// item's record share: the fields as the record reads them, and the text kept
// parsed for the reads that follow instead of parsed once more by each.
TEST_F(ThreadWindow, TheShapesReadALongPayloadThroughTheSharedParse) {
  const std::string filler(96 * 1024, 'z');
  struct Case {
    const char* what;
    std::string payload;
    std::optional<std::string> token;
    bool interrupted;
  };
  const Case cases[] = {
      {"both at the top", json::dump(Json{{"clientToken", "tok-l"}, {"content", filler}, {"interrupted", true}}),
       "tok-l", true},
      {"an escaped key", R"({"client\u0054oken":"tok-e","content":")" + filler + R"("})", "tok-e", false},
      {"the names only deeper",
       json::dump(Json{{"content", filler}, {"meta", {{"clientToken", "deep"}, {"interrupted", true}}}}),
       std::nullopt, false},
      {"a mark that is no boolean", json::dump(Json{{"content", filler}, {"interrupted", "true"}}), std::nullopt,
       false},
      {"a repeated key", R"({"clientToken":"first","content":")" + filler + R"(","clientToken":"last"})", "last",
       false},
      {"no object", json::dump(Json::array({filler, {{"clientToken", "in-array"}}})), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reseed_first_window_thread();
    exec(fmt::format("UPDATE output_items SET provider_payload_json = '{}' WHERE id = 'fu2'", c.payload));
    store::forget_parsed_column_texts();
    auto db = database::open_app_db_connection();
    ASSERT_TRUE(db);
    ThreadRowShapes shapes;
    ASSERT_TRUE(read_thread_row_shapes(*db, "t-first", shapes));
    EXPECT_FALSE(shapes.unreadable);
    auto item = std::find_if(shapes.items.begin(), shapes.items.end(), [](const auto& i) { return i.id == "fu2"; });
    ASSERT_NE(item, shapes.items.end());
    EXPECT_EQ(item->client_token, c.token);
    EXPECT_EQ(item->interrupted, c.interrupted);
    EXPECT_TRUE(store::parsed_column_text_kept(c.payload));
    // The newest window from such shapes is the whole build's cut.
    window("t-first", std::nullopt, 50);
    push_out_of_what_is_kept();
    expect_same_window("t-first", std::nullopt, 3);
  }
}

std::int64_t version_of(const std::string& window_text) {
  const auto parsed = Json::parse(window_text, nullptr, false);
  if (!parsed.contains("projection")) return -1;
  return parsed["projection"].value("version", std::int64_t{-1});
}

// The newest window of a thread nothing is kept of takes the version the
// process gave to the same stored rows: a write to any row the build reads,
// far from the window's own rows, moves it on, as the whole build's does.
// Had the rows' digest or their stamp missed the write, the window would
// carry the version of the rows before it. A row that leaves the window to
// the whole build is undone as well: had the stamp missed both writes, the
// window of the rows as they were would carry the version of the rows with it.
TEST_F(ThreadWindow, AWriteToAnyRowTheBuildReadsMovesTheFirstWindowsVersion) {
  struct Case {
    const char* what;
    std::function<void(ThreadWindow&)> write;
    std::string undo = "";
  };
  const Case cases[] = {
      {"an earlier answer rewritten",
       [](ThreadWindow& t) {
         t.exec("UPDATE output_items SET content_json = '[{\"type\":\"text\",\"text\":\"Other\"}]' WHERE id = 'fa1'");
       }},
      {"an earlier question's item added",
       [](ThreadWindow& t) { t.item("fu1b", "fr1", "user", text_part("And also"), 20 + 4, 3); }},
      {"a tool execution's outcome",
       [](ThreadWindow& t) { t.exec("UPDATE tool_executions SET outcome_json = '\"beta\"' WHERE id = 'fte2'"); }},
      {"an attempt's tokens", [](ThreadWindow& t) { t.exec("UPDATE run_attempts SET output_tokens = 77 WHERE id = 'fat1'"); }},
      {"a pending wait", [](ThreadWindow& t) { t.wait("fw1", "fr1", "human_reply", 25); },
       "DELETE FROM run_waits WHERE id = 'fw1'"},
      {"a shown event", [](ThreadWindow& t) { t.event("fr1", "run.queued", Json{{"reason", "manual_resume"}}, 26); },
       "DELETE FROM runtime_events WHERE run_id = 'fr1' AND type = 'run.queued'"},
      {"an older message", [](ThreadWindow& t) { t.legacy_message("fm1", "t-first", "user", "Before", 0); },
       "DELETE FROM messages WHERE uuid = 'fm1'"},
      {"an observation of the thread",
       [](ThreadWindow& t) {
         t.exec("INSERT INTO compression_memory_records (id, kind, scope_kind, scope_ref, thread_id, content_json, "
                "generation, status, visibility, token_count, idempotency_key, created_at, updated_at) VALUES ('fobs', "
                "'observation', 'thread', 't-first', 't-first', '{\"observations\":[{\"text\":\"likes tea\"}],"
                "\"fromOutputSequence\":1,\"throughOutputSequence\":2}', 1, 'active', 'private', 40, 'fk', '" +
                at(30) + "', '" + at(30) + "')");
       },
       "DELETE FROM compression_memory_records WHERE id = 'fobs'"},
      {"the thread's observer state",
       [](ThreadWindow& t) {
         t.exec("INSERT INTO observational_memory_states (id, scope_kind, scope_ref, thread_id, "
                "last_observed_output_sequence, last_observed_output_item_id, generation, created_at, updated_at) "
                "VALUES ('foms', 'thread', 't-first', 't-first', 2, 'fa0', 1, '" + at(30) + "', '" + at(30) + "')");
       },
       "DELETE FROM observational_memory_states WHERE id = 'foms'"},
      {"a child run in no thread",
       [](ThreadWindow& t) {
         t.run({.id = "fch1", .thread = "t-first", .parent = "fr1", .root = "fr1", .thread_id_set = false,
                .created = 22, .updated = 23, .completed = 23, .config = Json{{"assistantName", "Helper"}}});
         t.item("fch1a", "fch1", "assistant", text_part("Helped"), 23, 1);
       },
       "DELETE FROM output_items WHERE run_id = 'fch1'; DELETE FROM runs WHERE id = 'fch1'"},
      {"a child run in another thread",
       [](ThreadWindow& t) {
         t.run({.id = "fch2", .thread = "t-o0", .parent = "fr1", .root = "fr1", .initiating_message = "fch2u",
                .created = 22, .updated = 23, .completed = 23});
         t.item("fch2u", "fch2", "user", text_part("Sub task"), 22, 1);
         t.item("fch2a", "fch2", "assistant", text_part("Sub answer"), 23, 2);
       },
       "DELETE FROM output_items WHERE run_id = 'fch2'; DELETE FROM runs WHERE id = 'fch2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reseed_first_window_thread();
    // The process's version of the thread, from a whole build of these rows,
    // and a newest window of two rows (the last turn's) that takes it.
    const auto kept = version_of(window("t-first", std::nullopt, 50));
    push_out_of_what_is_kept();
    const auto first = commands::runtime::projection::thread_window_first_windows_built();
    const std::string before = window("t-first", std::nullopt, 2);
    ASSERT_EQ(commands::runtime::projection::thread_window_first_windows_built() - first, 1u);
    ASSERT_EQ(version_of(before), kept);
    c.write(*this);
    push_out_of_what_is_kept();
    const std::string after = window("t-first", std::nullopt, 2);
    EXPECT_GT(version_of(after), kept) << after;
    EXPECT_EQ(after, whole_then_cut("t-first", std::nullopt, 2));
    if (c.undo.empty()) continue;
    exec(c.undo);
    push_out_of_what_is_kept();
    const std::string undone = window("t-first", std::nullopt, 2);
    EXPECT_GT(version_of(undone), version_of(after)) << undone;
    EXPECT_EQ(undone, whole_then_cut("t-first", std::nullopt, 2));
  }
}

// A write the view does not show still moves the thread's stamp: the digest
// of the rows then finds them as they were, and the newest window keeps its
// version, built from the shapes the digest's pass read; the next one, with
// the stamp taken anew for those rows, needs no digest at all.
TEST_F(ThreadWindow, AWriteTheViewDoesNotShowKeepsTheFirstWindowsVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"an event of a kind no view shows",
       "INSERT INTO runtime_events (id, event_no, aggregate_type, aggregate_id, category, type, payload_json, run_id, "
       "created_at) VALUES ('fev', 9001, 'run', 'fr1', 'attempt', 'attempt.started', '{}', 'fr1', 'x')"},
      {"an item's search text", "UPDATE output_items SET search_text = 'other words' WHERE id = 'fa1'"},
  };
  for (const auto& [what, sql] : cases) {
    SCOPED_TRACE(what);
    reseed_first_window_thread();
    const auto kept = version_of(window("t-first", std::nullopt, 50));
    auto stamp = [] {
      auto db = database::thread_app_db_connection();
      if (!db) {
        ADD_FAILURE() << db.error().text();
        return std::int64_t{0};
      }
      auto read = store::read_thread_view_stamp(**db, "t-first");
      EXPECT_TRUE(read && *read);
      return read && *read ? (*read)->thread : 0;
    };
    const auto before = stamp();
    exec(sql);
    EXPECT_NE(stamp(), before);
    for (int pass = 0; pass < 2; ++pass) {
      push_out_of_what_is_kept();
      const auto built = commands::runtime::projection::thread_window_first_windows_built();
      const std::string first = window("t-first", std::nullopt, 2);
      EXPECT_EQ(commands::runtime::projection::thread_window_first_windows_built() - built, 1u);
      EXPECT_EQ(version_of(first), kept) << first;
      EXPECT_EQ(first, whole_then_cut("t-first", std::nullopt, 2));
    }
  }
}

// The same newest window asked for again, with nothing committed since or
// only what the thread's view does not show, is the text built of its runs
// the first time, not a second pass over every row's shape; another window
// of the thread, or one after a write to any of its rows, is built again
// and is the cut of the whole projection.
TEST_F(ThreadWindow, TheSameNewestWindowAgainIsTheOneBuiltOfItsRuns) {
  reseed_first_window_thread();
  const auto kept = version_of(window("t-first", std::nullopt, 50));
  push_out_of_what_is_kept();
  auto built = [last = commands::runtime::projection::thread_window_first_windows_built()]() mutable {
    const auto now = commands::runtime::projection::thread_window_first_windows_built();
    return now - std::exchange(last, now);
  };
  const std::string first = window("t-first", std::nullopt, 2);
  ASSERT_EQ(built(), 1u);
  ASSERT_EQ(first, whole_then_cut("t-first", std::nullopt, 2));
  EXPECT_EQ(window("t-first", std::nullopt, 2), first);
  EXPECT_EQ(built(), 0u);
  exec("UPDATE conversations SET name = name || '.' WHERE uuid = 't-o7'");
  EXPECT_EQ(window("t-first", std::nullopt, 2), first);
  EXPECT_EQ(built(), 0u);

  // Another number of rows is another window.
  EXPECT_EQ(window("t-first", std::nullopt, 3), whole_then_cut("t-first", std::nullopt, 3));
  EXPECT_EQ(built(), 1u);
  // An earlier answer, outside the window, rewritten: the version moves on.
  EXPECT_EQ(window("t-first", std::nullopt, 2), first);
  exec("UPDATE output_items SET content_json = '[{\"type\":\"text\",\"text\":\"Other\"}]' WHERE id = 'fa1'");
  const std::string after = window("t-first", std::nullopt, 2);
  EXPECT_GT(version_of(after), kept) << after;
  EXPECT_EQ(after, whole_then_cut("t-first", std::nullopt, 2));
  // An older page is never the newest window kept.
  const auto cursor = oldest_cursor("t-first", std::nullopt, 2);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(window("t-first", cursor, 2), whole_then_cut("t-first", cursor, 2));
}

// t-long: 500 turns of a question and an answer, 1,000 rows, every tenth
// turn with a tool call.
void seed_thousand_row_thread(ProjectionTest& t) {
  t.conversation("t-long", "Long", 3000);
  const std::string turns = "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 499) ";
  const std::string time = "printf('2026-01-01T00:%02d:%02d+00:00', ({0}) / 60, ({0}) % 60)";
  t.exec(turns + fmt::format(
      "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, initiating_message_id, target_kind, "
      "config_snapshot_json, status, task, turn_count, version, completed_at, created_at, updated_at) SELECT "
      "printf('lr%03d', k), printf('lr%03d', k), 't-long', 't-long', printf('lr%03d_u', k), 'assistant', '{{}}', "
      "'completed', 'task', 1, 1, {1}, {0}, {1} FROM n",
      fmt::format(fmt::runtime(time), "6 * k + 1"), fmt::format(fmt::runtime(time), "6 * k + 4")));
  t.exec(turns + fmt::format(
      "INSERT INTO output_items (id, run_id, sequence, type, role, content_json, created_at) SELECT "
      "printf('lr%03d_%s', k, r.suffix), printf('lr%03d', k), r.sequence, 'message', r.role, "
      "json_array(json_object('type', 'text', 'text', r.role || ' ' || k)), {0} FROM n, "
      "(SELECT 'u' AS suffix, 'user' AS role, 1 AS sequence UNION ALL SELECT 'a', 'assistant', 2) r",
      fmt::format(fmt::runtime(time), "6 * k + r.sequence")));
  t.exec(turns + fmt::format(
      "INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, args_json, outcome_json, "
      "created_at) SELECT printf('lr%03d_t', k), printf('lr%03d', k), 1, printf('lr%03d_c', k), 'completed', "
      "'native', 'read_file', '{{\"path\":\"a.txt\"}}', '\"alpha\"', {0} FROM n WHERE k % 10 = 0",
      fmt::format(fmt::runtime(time), "6 * k + 2")));
}

// What a new process knows of threads: no kept windows, no versions.
void as_a_later_process() {
  push_out_of_what_is_kept();
  commands::runtime::thread_projection_versions().forget_all();
}

// A later process finds the version an earlier one's build kept with the
// thread's stamp: while the stamp stands, its first window builds only the
// runs it shows and carries the version the whole build gives the same rows.
// After a change between the processes, or beside a version kept in another
// format, the first window is the whole build's, its version above the kept
// one; and the process after it takes the version that build kept.
TEST_F(ThreadWindow, AFirstWindowInALaterProcessTakesTheVersionKeptWithTheStamp) {
  struct Case {
    const char* what;
    std::string sql;
  };
  const std::string reply = R"('[{"type":"text","text":"Later"}]')";
  const Case cases[] = {
      {"nothing changed", ""},
      {"an earlier answer rewritten", "UPDATE output_items SET content_json = " + reply + " WHERE id = 'lr100_a'"},
      {"an answer added to the latest turn",
       "INSERT INTO output_items (id, run_id, sequence, type, role, content_json, created_at) VALUES ('lr499_b', "
       "'lr499', 3, 'message', 'assistant', " + reply + ", '" + at(6 * 499 + 3) + "')"},
      {"an earlier run deleted", "DELETE FROM output_items WHERE run_id = 'lr200'; DELETE FROM runs WHERE id = 'lr200'"},
      {"a tool's outcome", "UPDATE tool_executions SET outcome_json = '\"beta\"' WHERE id = 'lr490_t'"},
      {"kept in an older format", "UPDATE thread_view_versions SET format = format - 1"},
      {"kept in a newer format", "UPDATE thread_view_versions SET format = format + 1"},
  };
  reseed_first_window_thread();
  seed_thousand_row_thread(*this);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The earlier process's window, which learns the thread's version.
    as_a_later_process();
    const auto earlier = version_of(window("t-long", std::nullopt, 50));
    if (!c.sql.empty()) exec(c.sql);
    as_a_later_process();
    const auto built = commands::runtime::projection::thread_window_first_windows_built();
    const std::string first = window("t-long", std::nullopt, 50);
    const bool unchanged = c.sql.empty();
    EXPECT_EQ(commands::runtime::projection::thread_window_first_windows_built() - built, unchanged ? 1u : 0u);
    if (unchanged) {
      EXPECT_EQ(version_of(first), earlier) << first;
    } else {
      EXPECT_GT(version_of(first), earlier) << first;
    }
    // The whole build after it: had the window taken a version the whole
    // build would not give these rows, the version would move on.
    EXPECT_EQ(first, whole_then_cut("t-long", std::nullopt, 50));
    as_a_later_process();
    const auto again = commands::runtime::projection::thread_window_first_windows_built();
    EXPECT_EQ(window("t-long", std::nullopt, 50), first);
    EXPECT_EQ(commands::runtime::projection::thread_window_first_windows_built() - again, 1u);
  }
}

// Some services number their calls afresh in each answer: "call_0" names the
// call of both turns of the first run and the call of the second run, and
// each answer's block shows its own call's execution, in every window. The
// first run was resumed by hand between its turns, so each turn has a row.
TEST_F(ThreadWindow, ACallIdReusedAcrossTurnsAndRunsShowsEachCallsOwnExecution) {
  conversation("t-reuse", "Reused call ids", 60);
  const Json call = Json::array({Json{{"type", "toolCall"}, {"toolCallId", "call_0"}, {"toolName", "read_file"}}});
  run({.id = "ur1", .thread = "t-reuse", .initiating_message = "uu1", .created = 1, .updated = 9, .completed = 9,
       .turn_count = 3});
  item("uu1", "ur1", "user", "Read both", 1, 1);
  item("ua1", "ur1", "assistant", call, 2, 2);
  tool("ue1", "ur1", "read_file", "completed", 3, "call_0", Json{{"path", "a"}}, Json("alpha"), 1);
  event("ur1", "run.queued", Json{{"reason", "manual_resume"}}, 4);
  item("ua2", "ur1", "assistant", call, 5, 3);
  tool("ue2", "ur1", "read_file", "failed", 6, "call_0", Json{{"path", "b"}}, Json("no such file"), 2);
  item("ua3", "ur1", "assistant", text_part("Read them"), 7, 4);
  run({.id = "ur2", .thread = "t-reuse", .initiating_message = "uu2", .created = 10, .updated = 19, .completed = 19,
       .turn_count = 2});
  item("uu2", "ur2", "user", "Read it again", 10, 1);
  item("ub1", "ur2", "assistant", call, 12, 2);
  tool("ue3", "ur2", "read_file", "completed", 13, "call_0", Json{{"path", "c"}}, Json("gamma"), 1);
  item("ub2", "ur2", "assistant", text_part("Read it"), 14, 3);

  auto built = build_thread_projection("t-reuse");
  ASSERT_TRUE(built.has_value()) << built.error();
  std::vector<std::string> shown;
  for (const auto& row : built->rows) {
    for (const auto& block : row.blocks) {
      if (block.value("type", "") != "tool_interaction") continue;
      shown.push_back(fmt::format("{} {} {} {}", row.id, block["id"].get<std::string>(),
                                  block["status"].get<std::string>(), json::dump(block["output"])));
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"ua1 tool_interaction:ue1 complete \"alpha\"",
                                              "ua2 tool_interaction:ue2 error \"no such file\"",
                                              "ub1 tool_interaction:ue3 complete \"gamma\""}));
  for (int pass = 0; pass < 2; ++pass) {
    for (Limit limit : {Limit{1}, Limit{2}, Limit{3}, Limit{50}}) expect_same_window("t-reuse", std::nullopt, limit);
    Cursor cursor;
    while ((cursor = oldest_cursor("t-reuse", cursor, 1))) expect_same_window("t-reuse", cursor, 1);
    // A later write to the latest run alone.
    exec("UPDATE output_items SET content_json = '[{\"type\":\"text\",\"text\":\"Read it twice\"}]' WHERE id = 'ub2'");
  }
}

// Which execution each answer's call shows, where turns and call ids do not
// line up one for one: a partial answer salvaged from a broken attempt
// stands for the turn it was cut from (its retry makes that turn again), a
// call whose turn made no execution of its id takes one that no answer's own
// turn made, and a call left with none shows alone, under an id that no
// other block of the thread has. Manual resumes between turns give each
// answer a row of its own, so the rows tell which answer shows what.
TEST_F(ThreadWindow, EachCallShowsTheExecutionOfItsOwnTurnOrOneNoOtherTurnMade) {
  auto call = [](std::initializer_list<std::pair<const char*, const char*>> calls) {
    Json parts = Json::array();
    for (const auto& [id, name] : calls) parts.push_back(Json{{"type", "toolCall"}, {"toolCallId", id}, {"toolName", name}});
    return parts;
  };
  const Json call_0 = call({{"call_0", "read_file"}});
  const Json interrupted{{"interrupted", true}};
  struct Case {
    const char* what;
    std::function<void(ThreadWindow&, const std::string& thread, int base)> seed;
    std::vector<std::string> shown;  // "row block status" of each tool block
  };
  auto resume = [](ThreadWindow& t, const std::string& run, int at) {
    t.event(run, "run.queued", Json{{"reason", "manual_resume"}}, at);
  };
  // A run that failed after its first turn's call ran, leaving the partial
  // answer of its second turn.
  auto partial_after_answer = [&](ThreadWindow& t, const std::string& th, int b) {
    t.run({.id = th + "r", .thread = th, .status = "failed", .initiating_message = th + "u", .created = b,
           .updated = b + 20, .completed = b + 20, .turn_count = 1, .error = Json{{"message", "Stream broke"}}});
    t.item(th + "u", th + "r", "user", "Read twice", b, 1);
    t.item(th + "a", th + "r", "assistant", call_0, b + 2, 2);
    t.tool(th + "e1", th + "r", "read_file", "completed", b + 3, "call_0", Json{{"path", "a"}}, Json("alpha"), 1);
    resume(t, th + "r", b + 4);
    t.item(th + "p", th + "r", "assistant", call_0, b + 5, 3, interrupted);
  };
  const Case cases[] = {
      {"a salvaged partial counts as the turn its retry makes again",
       [&](ThreadWindow& t, const std::string& th, int b) {
         t.run({.id = th + "r", .thread = th, .initiating_message = th + "u", .created = b, .updated = b + 20,
                .completed = b + 20, .turn_count = 4});
         t.item(th + "u", th + "r", "user", "Read thrice", b, 1);
         t.item(th + "a", th + "r", "assistant", call_0, b + 2, 2);
         t.tool(th + "e1", th + "r", "read_file", "completed", b + 3, "call_0", Json{{"path", "a"}}, Json("alpha"), 1);
         resume(t, th + "r", b + 4);
         t.item(th + "p", th + "r", "assistant", call_0, b + 5, 3, interrupted);
         t.item(th + "b", th + "r", "assistant", call_0, b + 6, 4);
         t.tool(th + "e2", th + "r", "read_file", "completed", b + 7, "call_0", Json{{"path", "b"}}, Json("beta"), 2);
         resume(t, th + "r", b + 8);
         t.item(th + "c", th + "r", "assistant", call_0, b + 9, 5);
         t.tool(th + "e3", th + "r", "read_file", "completed", b + 10, "call_0", Json{{"path", "c"}}, Json("gamma"), 3);
         t.item(th + "d", th + "r", "assistant", text_part("Read them"), b + 11, 6);
       },
       {"a tool_interaction:e1 complete", "b tool_interaction:e2 complete", "c tool_interaction:e3 complete"}},
      {"a partial left as the run's last answer shows the call its turn began",
       [&](ThreadWindow& t, const std::string& th, int b) {
         partial_after_answer(t, th, b);
         t.tool(th + "e2", th + "r", "read_file", "created", b + 6, "call_0", Json{{"path", "b"}}, std::nullopt, 2);
       },
       {"a tool_interaction:e1 complete", "p tool_interaction:e2 error"}},
      // The fault this guards: the partial showed the first turn's execution,
      // under that execution's block id.
      {"a partial cut off before its call was recorded shows the call alone", partial_after_answer,
       {"a tool_interaction:e1 complete", "p tool_interaction:call:call_0 error"}},
      {"a call whose turn made no execution of it takes the run's last",
       [&](ThreadWindow& t, const std::string& th, int b) {
         t.run({.id = th + "r", .thread = th, .initiating_message = th + "u", .created = b, .updated = b + 20,
                .completed = b + 20});
         t.item(th + "u", th + "r", "user", "Read", b, 1);
         t.item(th + "a", th + "r", "assistant", call({{"call_a", "read_file"}}), b + 2, 2);
         t.tool(th + "e1", th + "r", "read_file", "failed", b + 3, "call_a", Json{{"path", "a"}}, Json("gone"), 3);
         t.tool(th + "e2", th + "r", "read_file", "completed", b + 4, "call_a", Json{{"path", "a"}}, Json("alpha"), 4);
       },
       // Every execution shows: the one no call took on its own.
       {"a tool_interaction:e1 error", "a tool_interaction:e2 complete"}},
      {"calls whose turns made none take the executions no answer's turn made, the latest the latest",
       [&](ThreadWindow& t, const std::string& th, int b) {
         t.run({.id = th + "r", .thread = th, .initiating_message = th + "u", .created = b, .updated = b + 20,
                .completed = b + 20, .turn_count = 6});
         t.item(th + "u", th + "r", "user", "Read twice", b, 1);
         t.item(th + "a", th + "r", "assistant", call_0, b + 2, 2);
         resume(t, th + "r", b + 3);
         t.item(th + "b", th + "r", "assistant", call_0, b + 4, 3);
         t.tool(th + "e5", th + "r", "read_file", "completed", b + 5, "call_0", Json{{"path", "a"}}, Json("five"), 5);
         t.tool(th + "e6", th + "r", "read_file", "failed", b + 6, "call_0", Json{{"path", "b"}}, Json("six"), 6);
       },
       {"a tool_interaction:e5 complete", "b tool_interaction:e6 error"}},
      {"a call id of two answers and of two runs, never executed",
       [&](ThreadWindow& t, const std::string& th, int b) {
         t.run({.id = th + "r", .thread = th, .initiating_message = th + "u", .created = b, .updated = b + 9,
                .completed = b + 9, .turn_count = 3});
         t.item(th + "u", th + "r", "user", "Read twice", b, 1);
         t.item(th + "a", th + "r", "assistant", call_0, b + 2, 2);
         t.item(th + "b", th + "r", "assistant", call_0, b + 4, 3);
         t.run({.id = th + "s", .thread = th, .initiating_message = th + "v", .created = b + 10, .updated = b + 19,
                .completed = b + 19, .turn_count = 2});
         t.item(th + "v", th + "s", "user", "Again", b + 10, 1);
         t.item(th + "c", th + "s", "assistant", call_0, b + 12, 2);
       },
       {"a tool_interaction:call:call_0 complete", "a tool_interaction:call:call_0:b:0 complete",
        "c tool_interaction:call:call_0:c:0 complete"}},
      {"a call id of a run and of the child it started, never executed",
       [&](ThreadWindow& t, const std::string& th, int b) {
         t.run({.id = th + "r", .thread = th, .initiating_message = th + "u", .created = b, .updated = b + 9,
                .completed = b + 9});
         t.item(th + "u", th + "r", "user", "Ask the helper", b, 1);
         t.item(th + "a", th + "r", "assistant", call({{"call_s", "spawn_agent"}, {"call_0", "read_file"}}), b + 2, 2);
         t.tool(th + "es", th + "r", "spawn_agent", "completed", b + 3, "call_s",
                Json{{"assistantId", "helper"}, {"task", "dig"}}, Json{{"childRunId", th + "k"}});
         t.run({.id = th + "k", .thread = th, .parent = th + "r", .thread_id_set = false, .created = b + 4,
                .updated = b + 6, .completed = b + 6, .config = Json{{"assistantName", "Helper"}}});
         t.item(th + "ka", th + "k", "assistant", call_0, b + 5, 1);
       },
       {"a tool_interaction:es complete", "a tool_interaction:call:call_0 complete",
        "a tool_interaction:call:call_0:ka:0 complete"}},
      {"older messages repeating a call id among themselves",
       [&](ThreadWindow& t, const std::string& th, int b) {
         t.legacy_message(th + "m1", th, "assistant", json::dump(call_0), b);
         t.legacy_message(th + "m2", th, "assistant", json::dump(call_0), b + 1);
       },
       {"m1 tool_interaction:call:call_0 complete", "m2 tool_interaction:call:call_0:m2:0 complete"}},
  };
  int base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base += 100;
    const std::string th = fmt::format("t-pair{}-", base / 100);
    conversation(th, c.what, base + 60);
    c.seed(*this, th, base);
    auto built = build_thread_projection(th);
    ASSERT_TRUE(built.has_value()) << built.error();
    std::vector<std::string> shown;
    std::set<std::string> ids;
    for (const auto& row : built->rows) {
      for (const auto& block : row.blocks) {
        const std::string id = block.value("id", "");
        EXPECT_TRUE(ids.insert(id).second) << "two blocks under " << id;
        if (block.value("type", "") != "tool_interaction") continue;
        // The thread's prefix left out of the ids, for a table that reads.
        auto cut = [&](std::string s) {
          for (std::size_t at; (at = s.find(th)) != std::string::npos;) s.erase(at, th.size());
          return s;
        };
        shown.push_back(fmt::format("{} {} {}", cut(row.id), cut(id), block.value("status", "")));
      }
    }
    // Which block shows what is the point here, not their order in a row.
    auto want = c.shown;
    std::sort(shown.begin(), shown.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(shown, want);
    for (Limit limit : {Limit{1}, Limit{2}, Limit{50}}) expect_same_window(th, std::nullopt, limit);
  }
}

TEST_F(ThreadWindow, WindowsTakenWhileAnotherConnectionCommitsEndAtTheLastCommit) {
  seed_long_thread(*this);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    auto db = database::open_app_db_connection();
    ASSERT_TRUE(db.has_value());
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(db->execute("UPDATE output_items SET content_json = ?1 WHERE id = 'la10'",
                              json::dump(text_part("Answer " + std::to_string(i))))
                      .has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    writing = false;
  });
  std::vector<std::string> last(2);
  std::vector<std::thread> readers;
  // The last windows are taken once both readers are past the commits: a
  // window built from older rows that ends after another reader's last one
  // moves the version on, and that last one would carry an older version.
  std::atomic<int> past_the_commits{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (writing) last[r] = window("t-turns", std::nullopt, 3);
      ++past_the_commits;
      while (past_the_commits < 2) std::this_thread::yield();
      last[r] = window("t-turns", std::nullopt, 3);
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  const std::string want = whole_then_cut("t-turns", std::nullopt, 3);
  ASSERT_NE(want.find("Answer 59"), std::string::npos);
  for (const auto& got : last) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zarvo::runtime::projection::testing
