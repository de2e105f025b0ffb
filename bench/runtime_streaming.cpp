// A 100 KB answer streamed as 25,000 deltas through the stream handler, the
// journal and the throttled flushes on a real database file; one run alone
// and four at once. The reference is the sqlite3 shell inserting the same
// number of rows one statement (one commit) at a time into a file of its own.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "database/sqlite.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/streaming_output.h"
#include "runtime_streaming/streaming_fixture.h"
#include "support/temp_dir.h"

namespace store = zarvo::runtime::store;
namespace streaming = zarvo::runtime::streaming;

namespace {

constexpr int DELTAS = 25'000;
constexpr const char* DELTA = "abcd";  // 4 bytes: 100 KB in all
constexpr double TOKENS_PER_SECOND = 20.0;

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "benchmark setup failed: {}\n", what);
    std::abort();
  }
}

struct Db {
  zarvo::testing::TempDir dir;
  zarvo::database::Connection db;
  Db() {
    check(zarvo::database::open_app_db(dir.path(), &store::create_runtime_schema).has_value(), "open");
    auto opened = store::open_runtime_database();
    check(opened.has_value(), "connection");
    db = std::move(*opened);
  }

  streaming::StreamEventContext attempt(const std::string& id) {
    auto context = streaming::testing::insert_running_attempt(db, id, "thread_" + id);
    check(context.has_value(), "attempt");
    return std::move(*context);
  }

  std::int64_t count(const char* sql) {
    return db.query_row(sql, [](const zarvo::database::Statement& s) { return s.get<std::int64_t>(0); })
        .value_or(-1);
  }
};

void stream_answer(const streaming::StreamEventContext& context, int deltas) {
  for (int i = 0; i < deltas; ++i) streaming::handle_provider_stream_event(context, streaming::event::TextDelta{DELTA});
  streaming::close_streaming_flush_state(*context.state, true);
}

void BM_StreamAnswer(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  // A second length shows whether the cost per delta grows with the answer.
  const int deltas = static_cast<int>(state.range(1));
  double seconds = 0;
  std::int64_t rows = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Db>();
    std::vector<streaming::StreamEventContext> contexts;
    for (int r = 0; r < runs; ++r) contexts.push_back(db->attempt(fmt::format("{}_{}", round, r)));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (const auto& context : contexts) threads.emplace_back([&context, deltas] { stream_answer(context, deltas); });
    for (auto& t : threads) t.join();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += elapsed;
    state.PauseTiming();
    rows += db->count("SELECT COUNT(*) FROM streaming_output_journal");
    db.reset();
    state.ResumeTiming();
    ++round;
  }
  const double per_delta_ms = seconds / state.iterations() / deltas * 1000.0;
  state.counters["ms_per_delta"] = per_delta_ms;
  state.counters["journal_rows_per_s"] = static_cast<double>(rows) / seconds;
  // Wall time of one run's 25,000 tokens at 20 tokens/s is 1250 s.
  state.counters["overhead_pct_at_20tps"] = 100.0 * (seconds / state.iterations()) / (deltas / TOKENS_PER_SECOND);
}
BENCHMARK(BM_StreamAnswer)
    ->Args({1, DELTAS})
    ->Args({1, 2 * DELTAS})
    ->Args({4, DELTAS})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Reference: the sqlite3 shell, 25,000 single-row inserts, each its own
// commit, into a WAL database with the same journal table shape.
void BM_Sqlite3ShellInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    zarvo::testing::TempDir dir;
    const auto script = dir.path() / "insert.sql";
    {
      std::ofstream out(script);
      out << "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n"
             "CREATE TABLE j (id TEXT PRIMARY KEY, attempt_id TEXT NOT NULL, sequence INTEGER NOT NULL, "
             "event_type TEXT NOT NULL, payload_json TEXT NOT NULL, created_at TEXT NOT NULL, "
             "UNIQUE(attempt_id, sequence));\n";
      for (int i = 1; i <= DELTAS; ++i) {
        out << fmt::format(
            "INSERT INTO j VALUES ('stream_journal_{:036}', 'attempt_a', {}, 'text_delta', '{{\"delta\":\"abcd\"}}', "
            "'2026-01-01T00:00:00.123456+00:00');\n",
            i, i);
      }
    }
    const auto command = fmt::format("sqlite3 '{}' < '{}' > /dev/null", (dir.path() / "ref.db").string(),
                                     script.string());
    state.ResumeTiming();
    check(std::system(command.c_str()) == 0, "sqlite3");
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(DELTAS, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Sqlite3ShellInserts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
