// Thread views on a real database file: building and writing the thread
// projection of a thread with 1,000 and 10,000 rows as its command does, and
// the thread list's first and a deep page and its search over 10,000 threads.
// Beside them, the sqlite3 shell reading the same rows as JSON (process start
// included), as a floor for "read it all and write it out", and the shell's
// own timer over the list's and the search's statements on the same file
// (counter sqlite3_ms).
//
// The database is built once into ZARVO_BENCH_VIEWS_DB (default
// /tmp/zarvo-bench-thread-views) and reused by later runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "database/app_database.h"
#include "database/message_plain_text.h"
#include "json/record.h"
#include "commands/runtime/projection/thread_search.h"
#include "commands/runtime/projection_version.h"
#include "commands/runtime/projection/thread_window_builder.h"
#include "commands/runtime/thread_window.h"
#include "sqlite_shell.h"
#include "runtime/projection/thread_list.h"
#include "runtime/projection/thread_projection.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/search_text.h"

namespace {

namespace fs = std::filesystem;
namespace rp = zarvo::runtime::projection;
using zarvo::json::Json;

constexpr int THREADS = 10000;
const char* const WORDS[] = {"budget", "travel", "recipe", "garden", "invoice", "python", "holiday", "meeting"};

std::string at(int n) { return fmt::format("2026-01-01T{:02}:{:02}:{:02}+00:00", n / 3600 % 24, n / 60 % 60, n % 60); }

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "benchmark setup failed: {}\n", what);
    std::abort();
  }
}

fs::path db_dir() {
  const char* env = std::getenv("ZARVO_BENCH_VIEWS_DB");
  return env ? fs::path(env) : fs::path("/tmp/zarvo-bench-thread-views");
}

// A thread of `rows` rows: rows/2 finished turns (a user prompt and an
// answer), every fifth turn with a tool call and its result.
void seed_thread(zarvo::database::Connection& db, const std::string& thread, int rows) {
  check(db.execute("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at, is_favorite, "
                   "exclude_from_history) VALUES (?1, ?1, 'a', ?2, ?2, 0, 0)",
                   thread, at(0))
            .has_value(),
        "conversation");
  for (int t = 0; t < rows / 2; ++t) {
    const std::string run = fmt::format("{}_r{:05}", thread, t);
    const std::string user = run + "_u", answer = run + "_a";
    check(db.execute("INSERT INTO runs (id, root_run_id, conversation_id, thread_id, initiating_message_id, "
                     "target_kind, config_snapshot_json, status, task, turn_count, completed_at, version, created_at, "
                     "updated_at) VALUES (?1, ?1, ?2, ?2, ?3, 'assistant', '{\"assistantName\":\"Analyst\"}', "
                     "'completed', 'task', 1, ?4, 1, ?4, ?4)",
                     run, thread, user, at(t * 4))
              .has_value(),
          "run");
    const Json prompt = fmt::format("Question {} about the {} plan and what changed since last week?", t, WORDS[t % 8]);
    const Json reply = Json::array({Json{{"type", "text"}, {"text", fmt::format(
        "Here is what changed for turn {}:\n\n- revenue rose by 4%\n- costs fell slightly\n- the outlook holds.", t)}}});
    for (const auto& [id, role, content, seq] :
         {std::tuple{user, "user", prompt, 1}, std::tuple{answer, "assistant", reply, 2}}) {
      check(db.execute("INSERT INTO output_items (id, run_id, sequence, type, role, content_json, search_text, "
                       "created_at) VALUES (?1, ?2, ?3, 'message', ?4, ?5, ?6, ?7)",
                       id, run, seq, role, zarvo::json::dump(content),
                       zarvo::runtime::store::build_output_item_search_text(content, std::nullopt),
                       at(t * 4 + seq))
                .has_value(),
            "item");
    }
    if (t % 5 == 0) {
      check(db.execute("INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, args_json, "
                       "outcome_json, created_at) VALUES (?1, ?2, 1, ?1, 'completed', 'native', 'read_document', "
                       "'{\"path\":\"docs/q3.pdf\"}', '{\"content\":[{\"type\":\"text\",\"text\":\"Revenue 4.2M\"}]}', "
                       "?3)",
                       run + "_t", run, at(t * 4 + 1))
                .has_value(),
            "tool");
    }
  }
}

void seed_threads(zarvo::database::Connection& db) {
  for (int i = 0; i < THREADS; ++i) {
    const std::string id = fmt::format("c{:05}", i);
    const std::string name = fmt::format("{} notes {}", WORDS[i % 8], i % 97 == 0 ? "zanzibar" : "weekly");
    check(db.execute("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at, is_favorite, "
                     "favorite_order, exclude_from_history) VALUES (?1, ?2, 'a', ?3, ?3, ?4, ?5, 0)",
                     id, name, at(i), static_cast<std::int64_t>(i % 500 == 0),
                     i % 500 == 0 ? std::optional<std::int64_t>(i / 500) : std::nullopt)
              .has_value(),
          "conversation");
    for (int m = 0; m < 2; ++m) {
      const std::string content = fmt::format("Message {} of {} about {}", m, id, WORDS[(i + m) % 8]);
      check(db.execute("INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, "
                       "assistant_uuid, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4, 'a', ?5, ?5)",
                       fmt::format("{}_m{}", id, m), id, m ? "assistant" : "user", content, at(i + m))
                .has_value(),
            "message");
    }
  }
}

struct Fixture {
  Fixture() {
    const bool fresh = !fs::exists(db_dir() / "db" / "app.db");
    check(zarvo::database::open_app_db(db_dir(), &zarvo::runtime::store::create_runtime_schema).has_value(), "open");
    if (!fresh) return;
    auto db = zarvo::database::open_app_db_connection();
    check(db.has_value(), "connection");
    check(db->exec("BEGIN").has_value(), "begin");
    seed_thread(*db, "big1k", 1000);
    seed_thread(*db, "big10k", 10000);
    seed_threads(*db);
    check(db->exec("COMMIT").has_value(), "commit");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ThreadProjectionBuildAndWrite(benchmark::State& state) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  std::size_t bytes = 0, rows = 0;
  for (auto _ : state) {
    auto projection = rp::build_unstamped_thread_projection(thread);
    check(projection.has_value(), "build");
    rows = projection->rows.size();
    zarvo::json::JsonWriter out(256 * 1024);
    zarvo::commands::runtime::write_stamped_thread_projection(out, *projection);
    bytes = out.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ThreadProjectionBuildAndWrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same projection built with its version stamped first and then written,
// as the projection events are: every row is written twice.
void BM_ThreadProjectionStampThenWrite(benchmark::State& state) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  for (auto _ : state) {
    auto projection = rp::build_thread_projection(thread);
    check(projection.has_value(), "build");
    benchmark::DoNotOptimize(zarvo::json::write_text(*projection).size());
  }
}
BENCHMARK(BM_ThreadProjectionStampThenWrite)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 50-row window of the thread, newest rows first, as `runtime_get_thread_window`
// answers it (its text) while the thread is paged through and
// nothing is committed in between; beside it the window cut from a whole
// projection built for it (the command before it kept the thread's rows),
// and the window after a commit, which builds the thread again.
void write_window(zarvo::commands::runtime::ThreadWindowProjection&& window, std::size_t& rows) {
  rows = window.projection.rows.size();
  benchmark::DoNotOptimize(zarvo::json::write_text(zarvo::commands::runtime::ThreadWindowResult{std::move(window)}));
}

// The thread's newest 50-row window, timed after `before` each time.
template <class Before>
void time_windows(benchmark::State& state, const std::string& thread, Before&& before) {
  std::size_t rows = 0;
  for (auto _ : state) {
    before();
    auto window = zarvo::commands::runtime::projection::build_thread_window(thread, std::nullopt, 50);
    check(window.has_value(), "window");
    rows = window->rows;
    benchmark::DoNotOptimize(window->json.size());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ThreadWindow(benchmark::State& state) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  // The thread's first window builds it (the figure after a commit, below).
  check(zarvo::commands::runtime::projection::build_thread_window(thread, std::nullopt, 50).has_value(), "window");
  time_windows(state, thread, [] {});
}
BENCHMARK(BM_ThreadWindow)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreadWindowCutFromAWholeProjection(benchmark::State& state) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  std::size_t rows = 0;
  for (auto _ : state) {
    auto projection = rp::build_thread_projection(thread);
    check(projection.has_value(), "build");
    auto window = zarvo::commands::runtime::cut_thread_window(std::move(*projection), std::nullopt, 50);
    check(window.has_value(), "window");
    write_window(std::move(*window), rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ThreadWindowCutFromAWholeProjection)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Windows of a thread, each after a commit (its time included; it is well
// under a millisecond), the thread's first window, which builds it, taken
// before.
template <class Commit>
void windows_after_commits(benchmark::State& state, const std::string& thread, Commit&& commit) {
  auto db = zarvo::database::open_app_db_connection();
  check(db.has_value(), "connection");
  check(zarvo::commands::runtime::projection::build_thread_window(thread, std::nullopt, 50).has_value(), "window");
  std::int64_t n = 0;
  time_windows(state, thread, [&] { commit(*db, ++n); });
}

// A commit to another thread before each window.
void BM_ThreadWindowAfterACommit(benchmark::State& state) {
  fixture();
  windows_after_commits(state, state.range(0) == 1000 ? "big1k" : "big10k",
                        [](zarvo::database::Connection& db, std::int64_t n) {
                          check(db.execute("UPDATE conversations SET name = ?1 WHERE uuid = 'c00001'",
                                           fmt::format("notes {}", n))
                                    .has_value(),
                                "commit");
                        });
}
BENCHMARK(BM_ThreadWindowAfterACommit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// An answer rewritten before each window: in another thread's runtime rows
// (the other seeded thread's last answer), in this thread's own (its last
// answer, which the window shows), or an earlier answer of this thread (of a
// run with a tool call). Only the rewritten run's rows are built again.
void BM_ThreadWindowAfterAnAnswerIsRewritten(benchmark::State& state) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  const bool own = state.range(1) >= 1;
  const std::string other = thread == "big1k" ? "big10k" : "big1k";
  const std::string item = state.range(1) == 2 ? thread + "_r00100_a"
                           : own ? (thread == "big1k" ? "big1k_r00499_a" : "big10k_r04999_a")
                                 : (other == "big1k" ? "big1k_r00499_a" : "big10k_r04999_a");
  // The first window is of the thread as it is stored now: an earlier case
  // may have rewritten its answer.
  windows_after_commits(state, thread, [&](zarvo::database::Connection& db, std::int64_t n) {
    const Json reply = Json::array({Json{{"type", "text"}, {"text", fmt::format("Rewritten answer {}", n)}}});
    check(db.execute("UPDATE output_items SET content_json = ?1 WHERE id = ?2", zarvo::json::dump(reply), item)
              .has_value(),
          "commit");
  });
  state.SetLabel(state.range(1) == 2 ? "this thread's earlier answer"
                 : own               ? "this thread's answer"
                                     : "another thread's answer");
}
BENCHMARK(BM_ThreadWindowAfterAnAnswerIsRewritten)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An earlier run's own row changed before each window (its update time): the
// whole thread is built, as for the thread's first window, with what a later
// window keeps of it.
void BM_ThreadWindowAfterAnEarlierRunChanged(benchmark::State& state) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  windows_after_commits(state, thread, [&](zarvo::database::Connection& db, std::int64_t n) {
    check(db.execute("UPDATE runs SET updated_at = ?1 WHERE id = ?2", at(static_cast<int>(n % 60)), thread + "_r00001")
              .has_value(),
          "commit");
  });
}
BENCHMARK(BM_ThreadWindowAfterAnEarlierRunChanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The thread's first window in the process: nothing kept of it (the windows
// of as many other threads as are kept, untimed, push it out before each).
// One window of it taken before, untimed, as the page took one when the
// thread was opened last: the process has its version. In a later process,
// the process's versions are forgotten too before each, as a new process
// starts knowing none.
void first_windows(benchmark::State& state, bool in_a_later_process) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  check(zarvo::commands::runtime::projection::build_thread_window(thread, std::nullopt, 50).has_value(), "window");
  time_windows(state, thread, [&] {
    state.PauseTiming();
    for (int i = 1; i <= 4; ++i) {
      check(zarvo::commands::runtime::projection::build_thread_window(fmt::format("c{:05}", i), std::nullopt, 50)
                .has_value(),
            "other window");
    }
    if (in_a_later_process) zarvo::commands::runtime::thread_projection_versions().forget_all();
    state.ResumeTiming();
  });
}

void BM_ThreadFirstWindow(benchmark::State& state) { first_windows(state, false); }
BENCHMARK(BM_ThreadFirstWindow)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreadFirstWindowInANewProcess(benchmark::State& state) { first_windows(state, true); }
BENCHMARK(BM_ThreadFirstWindowInANewProcess)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the window reads after a commit to learn whether the thread's rows
// changed: the digest of the rows its build reads.
void BM_ThreadProjectionSourceDigest(benchmark::State& state) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  auto db = zarvo::database::open_app_db_connection();
  check(db.has_value(), "connection");
  for (auto _ : state) {
    auto digest = rp::thread_projection_source_digest(*db, thread);
    check(digest.has_value(), "digest");
    benchmark::DoNotOptimize(*digest);
  }
}
BENCHMARK(BM_ThreadProjectionSourceDigest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sqlite3 shell reading the thread's output items as JSON.
void BM_Sqlite3ShellReadsTheThreadItems(benchmark::State& state) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  const std::string command = fmt::format(
      "sqlite3 -json '{}' \"SELECT oi.* FROM output_items oi JOIN runs r ON r.id = oi.run_id WHERE r.thread_id = "
      "'{}' ORDER BY oi.created_at, oi.sequence, oi.id\" > /dev/null",
      (db_dir() / "db" / "app.db").string(), thread);
  for (auto _ : state) check(std::system(command.c_str()) == 0, "sqlite3");
}
BENCHMARK(BM_Sqlite3ShellReadsTheThreadItems)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

fs::path db_file() { return db_dir() / "db" / "app.db"; }

void BM_ThreadListPage(benchmark::State& state) {
  fixture();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto page = rp::list_thread_list_entries(state.range(0), 50);
    check(page.has_value(), "page");
    entries = page->entries.size();
    benchmark::DoNotOptimize(zarvo::json::write_text(*page));
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["sqlite3_ms"] = zarvo::bench::sqlite3_shell_ms(
      db_file(), {{rp::thread_list_page_statement(), {"51", std::to_string(state.range(0) * 50)}}});
}
BENCHMARK(BM_ThreadListPage)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A long thread's summary (its list entry, rebuilt at each of its commits),
// beside the shell reading the thread's runs and every item of it whole.
void BM_ThreadSummary(benchmark::State& state) {
  fixture();
  const std::string thread = state.range(0) == 1000 ? "big1k" : "big10k";
  const std::vector<std::string> ids{thread};
  for (auto _ : state) {
    auto summaries = rp::build_thread_summaries(ids);
    check(summaries.has_value() && summaries->size() == 1, "summary");
    benchmark::DoNotOptimize(summaries->front().version);
  }
  state.counters["sqlite3_ms"] = zarvo::bench::sqlite3_shell_ms(
      db_file(), {{"SELECT * FROM runs WHERE thread_id = ?1 ORDER BY created_at, id", {fmt::format("'{}'", thread)}},
                  {"SELECT oi.* FROM output_items oi JOIN runs r ON r.id = oi.run_id WHERE r.thread_id = ?1 "
                   "ORDER BY oi.created_at, oi.sequence, oi.id",
                   {fmt::format("'{}'", thread)}}});
}
BENCHMARK(BM_ThreadSummary)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreadSearch(benchmark::State& state) {
  fixture();
  const char* query = state.range(0) == 0 ? "budget notes" : state.range(0) == 1 ? "zanzibar" : "holiday message";
  std::size_t entries = 0;
  for (auto _ : state) {
    auto page = zarvo::commands::runtime::projection::search_thread_list(query, 0, 20);
    check(page.has_value(), "search");
    entries = page->entries.size();
  }
  state.SetLabel(query);
  state.counters["entries"] = static_cast<double>(entries);
  // The shell runs the title statement and the three content statements once
  // each with the search's match text and row limit (the first page of 20).
  const auto parsed = zarvo::commands::runtime::projection::parse_thread_search_query(query);
  check(parsed.has_value(), "query");
  std::vector<zarvo::bench::ShellStatement> statements;
  for (auto sql : zarvo::commands::runtime::projection::thread_search_statements()) {
    statements.push_back({std::string(sql), {fmt::format("'{}'", parsed->all_terms_match), "168"}});
  }
  state.counters["sqlite3_ms"] = zarvo::bench::sqlite3_shell_ms(db_file(), statements);
}
BENCHMARK(BM_ThreadSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
