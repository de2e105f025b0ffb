// Claim-and-finish cycles per second through the scheduler's worker lanes
// (claim, attempt, run running, events, then the executor's finishing write)
// with 1, 4 and 16 lanes, beside a plain indexed queue on the same database
// file claimed and finished by the same number of threads.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "database/app_database.h"
#include "database/sqlite.h"
#include "runtime/scheduler/worker_lanes.h"
#include "runtime/store/jobs.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_schema.h"
#include "support/temp_dir.h"
#include "util/time.h"

namespace scheduler = zarvo::runtime::scheduler;
namespace store = zarvo::runtime::store;
using zarvo::database::Connection;

namespace {

// Two benchmarks drain 2000 queued rows per round, and a round ends once that many finishes have
// been counted. Db builds the database first, because both the scheduler's executor and the plain
// queue's threads depend on it being there. In the scheduler benchmark the lanes outlive the
// rounds and report through a counter guarded by a mutex and a condition variable. In the plain
// benchmark each round starts and joins its own threads, which share an atomic counter. Filling
// the queue is untimed in both.
constexpr int JOBS = 2000;

// Also called from lane threads and inside timed loops, where abort ends the whole process, so no
// lane is left waiting for a failed one.
void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "benchmark setup failed: {}\n", what);
    std::abort();
  }
}

// Members are destroyed in reverse order, so the connection closes before the directory object
// goes. open_runtime_database takes no path, so open_app_db has to run before it.
struct Db {
  zarvo::testing::TempDir dir;
  Connection db;
  Db() {
    check(zarvo::database::open_app_db(dir.path(), &store::create_runtime_schema).has_value(), "open");
    auto opened = store::open_runtime_database();
    check(opened.has_value(), "connection");
    db = std::move(*opened);
    check(db.exec("CREATE TABLE plain_queue (id INTEGER PRIMARY KEY, status TEXT NOT NULL, priority INTEGER NOT NULL, "
                  "claimed_by TEXT); CREATE INDEX plain_queue_next ON plain_queue (status, priority, id);")
              .has_value(),
          "plain queue");
  }

  // JOBS runs, each in a thread of its own, with a queued job each.
  void fill(int round) {
    // One transaction around all 4000 inserts means a single commit, and other connections see the
    // whole batch at once or nothing of it.
    check(db.exec("BEGIN").has_value(), "begin");
    auto now = zarvo::util::now_rfc3339();
    for (int i = 0; i < JOBS; ++i) {
      store::NewRun run;
      // The round number keeps ids unique, because finished rows stay in the tables between
      // rounds: round 1, index 5 gives run_1_5, thread_1_5 and job_1_5.
      run.id = fmt::format("run_{}_{}", round, i);
      run.root_run_id = run.id;
      run.conversation_id = run.thread_id.emplace(fmt::format("thread_{}_{}", round, i));
      run.target_kind = "agent";
      run.config_snapshot = zarvo::json::Json::object();
      run.status = "pending";
      run.task = "t";
      run.created_at = run.updated_at = now;
      check(store::insert_run(db, run).has_value(), "run");
      store::NewJob job;
      job.id = fmt::format("job_{}_{}", round, i);
      job.run_id = run.id;
      job.root_job_id = job.id;
      job.kind = "start_interaction";
      job.status = "queued";
      job.available_at = job.created_at = job.updated_at = now;
      job.payload = zarvo::json::Json::object();
      check(store::insert_job(db, job).has_value(), "job");
    }
    check(db.exec("COMMIT").has_value(), "commit");
  }
};

void BM_SchedulerClaimAndFinish(benchmark::State& state) {
  Db db;
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0;
  scheduler::SchedulerOptions options;
  options.lanes = static_cast<std::size_t>(state.range(0));
  // The lambda holds references to mutex, done and finished, so these are declared before the
  // scheduler and outlive it.
  options.executor = [&](const scheduler::ClaimedJob& claim,
                         const zarvo::framework::CancellationToken&) -> scheduler::OpResult<void> {
    auto clock = scheduler::read_frame_clock();
    // One clock reading stamps all three rows. The first write that fails ends the frame with the
    // name of its row as the error, and the later ones are not tried.
    auto written = scheduler::run_in_frame("bench_finish", "bench_finish", [&](Connection& c) -> scheduler::OpResult<void> {
      if (!store::mark_job_completed(c, claim.job_id, std::nullopt, clock.now)) return std::unexpected(std::string("job"));
      if (!store::mark_attempt_completed(c, claim.attempt_id, clock.now)) return std::unexpected(std::string("attempt"));
      if (!store::mark_run_completed(c, claim.run_id, std::nullopt, std::nullopt, clock.now)) {
        return std::unexpected(std::string("run"));
      }
      return {};
    });
    {
      // Counting under the mutex that the waiting thread holds while it tests its condition means
      // a notify can't slip in between that test and its sleep.
      std::lock_guard lock(mutex);
      ++finished;
    }
    done.notify_all();
    return written;
  };
  scheduler::RuntimeScheduler lanes(std::move(options));
  lanes.start();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db.fill(round++);
    {
      std::lock_guard lock(mutex);
      finished = 0;
    }
    state.ResumeTiming();
    // The rows went straight into the tables without passing through the scheduler, so the lanes
    // are told of them here, with one call per lane: 16 calls for Arg(16).
    for (int i = 0; i < state.range(0); ++i) lanes.wake();
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished >= JOBS; });
  }
  lanes.stop();
  // Three iterations give 2000 * 3 = 6000 cycles, which kIsRate divides by the measured time; 2
  // seconds would show 3000 per second.
  state.counters["cycles"] = benchmark::Counter(static_cast<double>(JOBS) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
// Wall time is needed because the benchmark's own thread mostly sleeps in the wait, so its CPU
// time would say little about the lanes.
BENCHMARK(BM_SchedulerClaimAndFinish)->Arg(1)->Arg(4)->Arg(16)->ArgName("lanes")->UseRealTime()
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: the same number of threads, each on its own connection,
// claiming the lowest queued row and finishing it in two IMMEDIATE
// transactions, waiting in SQLite's busy handler for each other.
void BM_PlainIndexedQueue(benchmark::State& state) {
  Db db;
  int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    check(db.db.exec("DELETE FROM plain_queue").has_value(), "clear");
    check(db.db.exec("BEGIN").has_value(), "begin");
    for (int i = 0; i < JOBS; ++i) {
      // All rows share priority 100, so the claim order falls back to id, which is insertion
      // order.
      check(db.db.execute("INSERT INTO plain_queue (status, priority) VALUES ('queued', 100)").has_value(), "insert");
    }
    check(db.db.exec("COMMIT").has_value(), "commit");
    state.ResumeTiming();
    std::atomic<int> finished{0};
    std::vector<std::thread> lanes;
    for (int t = 0; t < threads; ++t) {
      // t is copied because the loop goes on changing it. Starting the threads and opening their
      // connections falls within the timed part.
      lanes.emplace_back([&, t] {
        auto opened = store::open_runtime_database();
        check(opened.has_value(), "lane connection");
        auto& c = *opened;
        auto worker = fmt::format("lane-{}", t);
        // The loop counts finished rows, not claimed ones. A lane that finds nothing queued while
        // others still finish their last rows rolls back, which frees the write lock, and tries
        // again.
        while (finished.load() < JOBS) {
          // IMMEDIATE takes the write lock before the SELECT, so two lanes can't read the same id
          // as queued.
          check(c.exec("BEGIN IMMEDIATE").has_value(), "claim begin");
          auto id = c.query_row("SELECT id FROM plain_queue WHERE status = 'queued' ORDER BY priority, id LIMIT 1",
                                [](const zarvo::database::Statement& s) { return s.column_int64(0); });
          if (!id) {
            check(c.exec("ROLLBACK").has_value(), "rollback");
            continue;
          }
          check(c.execute("UPDATE plain_queue SET status = 'claimed', claimed_by = ?2 WHERE id = ?1", *id, worker)
                    .has_value(),
                "claim");
          check(c.exec("COMMIT").has_value(), "claim commit");
          check(c.exec("BEGIN IMMEDIATE").has_value(), "finish begin");
          check(c.execute("UPDATE plain_queue SET status = 'done' WHERE id = ?1", *id).has_value(), "finish");
          check(c.exec("COMMIT").has_value(), "finish commit");
          ++finished;
        }
      });
    }
    for (auto& lane : lanes) lane.join();
  }
  state.counters["cycles"] = benchmark::Counter(static_cast<double>(JOBS) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainIndexedQueue)->Arg(1)->Arg(4)->Arg(16)->ArgName("lanes")->UseRealTime()
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Defines main, so this benchmark is linked as a program of its own.
BENCHMARK_MAIN();
