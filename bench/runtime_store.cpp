// The runtime store's hot paths on a real database file: choosing and
// claiming the next job with 10k queued, the journal append and the event
// append.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "database/sqlite.h"
#include "runtime/store/jobs.h"
#include "runtime/store/output_items.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/runtime_transaction.h"
#include "support/temp_dir.h"
#include "util/time.h"

namespace store = zarvo::runtime::store;
using zarvo::database::Connection;

namespace {

// Builds a queue of 10,000 jobs and times single store operations on it, then whole
// claim-and-finish cycles from several lanes. THREADS counts conversation threads stored as rows,
// not operating system threads. QueueDb supplies the rows for each benchmark, and the later code
// leans on its fixed ids, such as run_0 and job_0_0. The read benchmarks leave the queue
// unchanged, BM_ClaimOne restores what it claimed, and BM_ClaimThroughput builds a new queue for
// each iteration.
constexpr int THREADS = 1000;
constexpr int JOBS_PER_THREAD = 10;
// Far enough ahead that no lease runs out during a benchmark.
constexpr const char* LEASE_END = "9999-12-31T00:00:00+00:00";

// Turns a count of seconds into a time on one fixed day, so n must stay below 86400. The last job
// has n = 9999: 9999 / 3600 = 2, 166 % 60 = 46 and 9999 % 60 = 39, giving 02:46:39. Zero padding
// makes text order match the order of n.
std::string at(int n) { return fmt::format("2026-01-01T{:02}:{:02}:{:02}+00:00", n / 3600, n / 60 % 60, n % 60); }

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "benchmark setup failed: {}\n", what);
    std::abort();
  }
}

// A fresh database whose queue holds THREADS * JOBS_PER_THREAD jobs. With
// `chain_depth` > 0 each thread's jobs belong to the leaf of a chain of that
// many waiting ancestors, so every candidate needs its ancestors walked.
struct QueueDb {
  // Declared before the connection so that it is destroyed after it.
  zarvo::testing::TempDir dir;
  Connection db;

  // With chain_depth 2, thread 5 gets run_5_chain_0 without a parent, run_5_chain_1 below it and
  // the leaf run_5 below that. Depth 16 makes 17 runs per thread, 17,000 in all, while the number
  // of jobs stays the same.
  explicit QueueDb(int chain_depth) {
    check(zarvo::database::open_app_db(dir.path(), &store::create_runtime_schema).has_value(), "open");
    auto opened = store::open_runtime_database();
    check(opened.has_value(), "connection");
    db = std::move(*opened);
    // A single transaction spares a commit for each of the many thousand inserts.
    check(db.exec("BEGIN").has_value(), "begin");
    int n = 0;
    for (int t = 0; t < THREADS; ++t) {
      std::string thread = fmt::format("thread_{}", t);
      std::optional<std::string> parent;
      for (int d = 0; d < chain_depth; ++d) {
        std::string id = fmt::format("run_{}_chain_{}", t, d);
        insert_run(id, thread, "waiting", parent);
        parent = id;
      }
      std::string leaf = fmt::format("run_{}", t);
      insert_run(leaf, thread, "pending", parent);
      for (int j = 0; j < JOBS_PER_THREAD; ++j) {
        store::NewJob job;
        job.id = fmt::format("job_{}_{}", t, j);
        job.run_id = leaf;
        job.root_job_id = job.id;
        job.kind = "start_interaction";
        job.status = "queued";
        // n runs on across threads, so each job has its own second and a thread's ten jobs sit
        // next to each other: job_3_4 has n = 34 and is available from 00:00:34.
        job.available_at = at(n);
        job.created_at = at(n);
        job.updated_at = at(n);
        job.payload = zarvo::json::Json::object();
        ++n;
        check(store::insert_job(db, job).has_value(), "job");
      }
    }
    check(db.exec("COMMIT").has_value(), "commit");
  }

  // Works inside the constructor's transaction and also on its own afterwards, when each call
  // commits separately. The ancestors are linked through parent_run_id alone, since each run names
  // itself as its root.
  void insert_run(const std::string& id, const std::string& thread, const char* status,
                  std::optional<std::string> parent) {
    store::NewRun run;
    run.id = id;
    run.root_run_id = id;
    run.parent_run_id = std::move(parent);
    run.conversation_id = thread;
    run.thread_id = thread;
    run.target_kind = "assistant";
    run.config_snapshot = zarvo::json::Json{{"model", "m"}};
    run.status = status;
    run.task = "task";
    run.created_at = at(0);
    run.updated_at = at(0);
    check(store::insert_run(db, run).has_value(), "run");
  }
};

void BM_SelectNextClaimableJob(benchmark::State& state) {
  // Threads 0, 10, 20 and so on up to 990 get a running run, which holds back 100 * 10 = 1000
  // jobs. By available_at the jobs of thread_0 lead the queue, so job_0_0 to job_0_9 must be
  // passed over before job_1_0.
  QueueDb q(static_cast<int>(state.range(0)));
  // One running run in a tenth of the threads blocks their jobs, which come first.
  for (int t = 0; t < THREADS; t += 10) q.insert_run(fmt::format("busy_{}", t), fmt::format("thread_{}", t), "running", {});
  auto now = zarvo::util::now_rfc3339();
  for (auto _ : state) {
    auto next = store::select_next_claimable_job(q.db, store::DEFAULT_QUEUE, now);
    // The outer value says the query worked, the inner one that it found a job. Without the second
    // test an empty result could be timed as if it were a real selection.
    check(next.has_value() && next->has_value(), "select");
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_SelectNextClaimableJob)->Arg(0)->Arg(16)->ArgName("chain_depth")->Unit(benchmark::kMicrosecond);

// The same queue read as a plain indexed queue, without the thread rule.
void BM_PlainIndexedQueue(benchmark::State& state) {
  QueueDb q(0);
  auto now = zarvo::util::now_rfc3339();
  for (auto _ : state) {
    // Rows are decoded with read_job_row, so the time includes building a job record as well as
    // the index lookup. Nothing changes the table, so each iteration finds the same row, job_0_0.
    // The query relies on the jobs carrying the queue name 'default', which QueueDb leaves to
    // NewJob.
    auto next = q.db.query_row(
        "SELECT * FROM jobs WHERE status = 'queued' AND queue = 'default' AND available_at <= ?1 "
        "ORDER BY priority ASC, available_at ASC, created_at ASC, id ASC LIMIT 1",
        store::read_job_row, now);
    check(next.has_value(), "plain select");
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_PlainIndexedQueue)->Unit(benchmark::kMicrosecond);

// One whole claim as a lane makes it (probe, BEGIN IMMEDIATE, select, claim,
// attempt, run running, commit) with 10k queued; the job is put back untimed.
void BM_ClaimOne(benchmark::State& state) {
  QueueDb q(0);
  auto now = zarvo::util::now_rfc3339();
  for (auto _ : state) {
    // The probe reads before the write transaction opens, so a lane with nothing to do need not
    // take the write lock. The select is repeated inside the transaction because, with several
    // lanes, the probed job could be gone by then.
    auto probe = store::select_next_claimable_job(q.db, store::DEFAULT_QUEUE, now);
    check(probe.has_value() && probe->has_value(), "probe");
    auto tx = store::begin_runtime_write_transaction(q.db, store::CLAIM_NEXT_JOB_LABEL);
    check(tx.has_value(), "begin");
    auto next = store::select_next_claimable_job(q.db, store::DEFAULT_QUEUE, now);
    check(next.has_value() && next->has_value(), "select");
    auto job = store::claim_job_row(q.db, (*next)->id, "lane-0", LEASE_END, now);
    check(job.has_value() && job->has_value(), "claim");
    // A fresh id per iteration is needed because the attempt rows stay in the table when the job
    // is put back.
    store::NewRunAttempt attempt{.id = store::new_runtime_id("attempt"), .run_id = (*job)->run_id,
                                 .job_id = (*job)->id, .status = "running", .worker_id = "lane-0",
                                 .provider_request_id = std::nullopt, .lease_expires_at = LEASE_END,
                                 .started_at = now, .last_heartbeat_at = now};
    check(store::insert_run_attempt(q.db, attempt).has_value(), "attempt");
    check(store::mark_run_running(q.db, (*job)->run_id, attempt.id, now).has_value(), "running");
    check(store::commit_runtime_transaction(std::move(*tx)).has_value(), "commit");
    state.PauseTiming();
    check(q.db.execute("UPDATE jobs SET status = 'queued', claimed_by = NULL, lease_expires_at = NULL WHERE id = ?1",
                       (*job)->id)
              .has_value(),
          "requeue");
    // The run has to leave 'running' too, or it would hold back the jobs of its own thread in the
    // next iteration.
    check(q.db.execute("UPDATE runs SET status = 'pending' WHERE id = ?1", (*job)->run_id).has_value(), "reset");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClaimOne)->Unit(benchmark::kMicrosecond);

// Lanes claiming and finishing jobs from one 10k queue, each on its own
// connection, as the scheduler runs them: claims per second.
void BM_ClaimThroughput(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  constexpr int CLAIMS_PER_ROUND = 1000;
  std::int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the database can be torn down at a chosen point, with the timer
    // paused.
    auto q = std::make_unique<QueueDb>(0);
    std::atomic<int> claimed{0};
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int lane = 0; lane < lanes; ++lane) {
      threads.emplace_back([&, lane] {
        auto opened = store::open_runtime_database();
        check(opened.has_value(), "lane connection");
        Connection c = std::move(*opened);
        std::string worker = fmt::format("lane-{}", lane);
        // Tested before a claim starts, so lanes already at work when the count reaches 1000 still
        // add theirs: with 16 lanes up to 15 more, or 1015.
        while (claimed.load() < CLAIMS_PER_ROUND) {
          auto now = zarvo::util::now_rfc3339();
          auto probe = store::select_next_claimable_job(c, store::DEFAULT_QUEUE, now);
          check(probe.has_value(), "probe");
          if (!*probe) {
            std::this_thread::yield();
            continue;
          }
          // A busy database restarts the whole lambda, so begin, select and claim all sit inside
          // it and a retry chooses its job afresh. now is taken outside and stays the same across
          // retries.
          auto job = zarvo::database::retry_on_busy([&]() -> store::DbResult<std::optional<store::JobRecord>> {
            auto tx = store::begin_runtime_write_transaction(c, store::CLAIM_NEXT_JOB_LABEL);
            if (!tx) return std::unexpected(tx.error());
            auto next = store::select_next_claimable_job(c, store::DEFAULT_QUEUE, now);
            // Passes on an error and an empty result alike; the caller tells them apart, aborting
            // on the first and going round again on the second.
            if (!next || !*next) return next;
            auto row = store::claim_job_row(c, (*next)->id, worker, LEASE_END, now);
            if (!row || !*row) return row;
            // The run gets the fixed text "attempt" as its attempt id; no attempt row is written
            // in this benchmark, unlike in BM_ClaimOne.
            if (auto run = store::mark_run_running(c, (*row)->run_id, "attempt", now); !run) {
              return std::unexpected(run.error());
            }
            if (auto done = store::commit_runtime_transaction(std::move(*tx)); !done) {
              return std::unexpected(done.error());
            }
            return row;
          });
          check(job.has_value(), "claim");
          // Another lane took the job between the probe and the transaction, so nothing is
          // counted.
          if (!*job) continue;
          // The finishing write uses the connection passed in as w, not the lane's own c. If
          // completing the job fails, the run is left alone and the error is returned.
          auto finished = store::run_runtime_write("runtime_execute_claimed_job_success", [&](Connection& w) {
            if (auto m = store::mark_job_completed(w, (*job)->id, std::nullopt, now); !m) {
              return store::DbResult<void>(std::unexpected(m.error()));
            }
            if (auto m = store::mark_run_completed(w, (*job)->run_id, std::nullopt, std::nullopt, now); !m) {
              return store::DbResult<void>(std::unexpected(m.error()));
            }
            return store::DbResult<void>{};
          });
          check(finished.has_value(), "finish");
          ++claimed;
        }
      });
    }
    // Each lane's connection closes as its thread ends, so joining first ensures that none is open
    // when the database is torn down.
    for (auto& t : threads) t.join();
    // Adds the real count, not the target of 1000, because a round can overshoot; two rounds of
    // 1003 give 2006 claims.
    total += claimed.load();
    state.PauseTiming();
    q.reset();
    state.ResumeTiming();
  }
  state.counters["claims"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
// The main thread only waits in join while the lanes work, so wall time is the measure that fits.
BENCHMARK(BM_ClaimThroughput)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->ArgName("lanes")->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// No transaction is opened around the loop, so each insert is committed separately and that cost
// is part of the result. The library may call this function several times to settle on an
// iteration count; each call gets a new database, so the fixed attempt id and the restarted
// sequence don't collide.
void BM_JournalInsert(benchmark::State& state) {
  QueueDb q(0);
  auto now = zarvo::util::now_rfc3339();
  store::NewRunAttempt attempt{.id = "attempt_bench", .run_id = "run_0", .job_id = "job_0_0", .status = "running",
                               .worker_id = "w", .provider_request_id = std::nullopt,
                               .lease_expires_at = std::nullopt, .started_at = now, .last_heartbeat_at = now};
  // The attempt goes in first because each journal entry names it, along with run_0 and job_0_0
  // from QueueDb.
  check(store::insert_run_attempt(q.db, attempt).has_value(), "attempt");
  std::int64_t sequence = 0;
  for (auto _ : state) {
    store::NewStreamingJournalEntry entry{.id = store::new_runtime_id("stream_journal"), .run_id = "run_0",
                                          .job_id = "job_0_0", .attempt_id = "attempt_bench",
                                          .output_item_id = std::nullopt, .event_type = "text_delta",
                                          .payload = zarvo::json::Json{{"delta", "a few streamed words"}},
                                          .created_at = now};
    // Incremented before use, so the entries are numbered 1, 2, 3 and on without repeats.
    check(store::insert_streaming_journal_entry(q.db, entry, ++sequence).has_value(), "journal");
  }
  // Without UseRealTime the rate is per second of CPU time, unlike the claims figure above.
  state.counters["inserts"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalInsert)->Unit(benchmark::kMicrosecond);

// All events belong to job_0_0, so one aggregate's history grows with each iteration. The event is
// built inside the timed loop, so its id and JSON payload count towards the result. The job itself
// stays queued, since only the event is written.
void BM_AppendRuntimeEvent(benchmark::State& state) {
  QueueDb q(0);
  auto now = zarvo::util::now_rfc3339();
  for (auto _ : state) {
    store::NewRuntimeEvent event;
    event.id = store::new_runtime_id("evt");
    event.aggregate_type = "job";
    event.aggregate_id = "job_0_0";
    event.category = "domain";
    event.type = "job.claimed";
    event.created_at = now;
    event.run_id = "run_0";
    event.job_id = "job_0_0";
    event.payload = zarvo::json::Json{{"workerId", "lane-0"}};
    check(store::append_runtime_event(q.db, event).has_value(), "event");
  }
  state.counters["appends"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendRuntimeEvent)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, so these benchmarks form a separate program.
BENCHMARK_MAIN();
