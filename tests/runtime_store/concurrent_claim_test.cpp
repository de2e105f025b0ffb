// Several worker lanes, each on its own connection, claiming from one queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "runtime/store/row_reader.h"
#include "store_fixture.h"
#include "util/time.h"

namespace zarvo::runtime::store::testing {
namespace {

// 160 queued jobs over 40 threads: enough for eight lanes to race for every
// claim (writers then wait on each other in SQLite's busy handler, which
// sleeps), few enough to keep the test short. The claim rate of many more
// jobs is measured by the runtime store's benchmark.
constexpr int THREADS = 40;
// Four runs share a thread, of which one at a time may be active, so each thread keeps three more
// jobs blocked while a lane works on it.
constexpr int RUNS_PER_THREAD = 4;
constexpr int LANES = 8;

class ConcurrentClaimTest : public StoreTest {
 protected:
  // One transaction makes the whole queue visible at once. Jobs of the same round share their
  // times across all threads, so the lanes meet many equal candidates. Dropping the four
  // characters of "run_" turns run_3_1 into job_3_1.
  void fill_queue() {
    ASSERT_TRUE(db_.exec("BEGIN").has_value());
    for (int t = 0; t < THREADS; ++t) {
      for (int r = 0; r < RUNS_PER_THREAD; ++r) {
        auto run = fmt::format("run_{}_{}", t, r);
        make_run(run, fmt::format("thread_{}", t));
        make_job("job_" + run.substr(4), run, 100, at(r), at(r));
      }
    }
    ASSERT_TRUE(db_.exec("COMMIT").has_value());
  }
};

TEST_F(ConcurrentClaimTest, EveryJobIsClaimedOnceAndNoThreadEverHasTwoActiveRuns) {
  fill_queue();
  constexpr int TOTAL = THREADS * RUNS_PER_THREAD;
  // Doubles as the stop signal: lanes run until it reaches 160, and a failing lane sets it to 160
  // itself.
  std::atomic<int> finished{0};
  std::atomic<int> rule_broken{0};
  std::mutex claimed_mutex;
  std::vector<std::string> claimed;
  std::vector<std::string> errors;

  auto lane = [&](int number) {
    auto opened = open_runtime_database();
    if (!opened) {
      std::lock_guard lock(claimed_mutex);
      errors.push_back(opened.error().text());
      return;
    }
    database::Connection connection = std::move(*opened);
    std::string worker = fmt::format("lane-{}", number);
    auto fail = [&](const DbError& e) {
      std::lock_guard lock(claimed_mutex);
      errors.push_back(e.text());
      std::fprintf(stderr, "lane %d stopped: %s (code %d)\n", number, e.text().c_str(), e.extended_code);
      finished = TOTAL;  // the others stop too: a lane that stopped may hold a claim
    };
    // Tested with less than, because a lane still finishing a job after another failed raises the
    // count to 161.
    while (finished.load() < TOTAL) {
      auto now = util::now_rfc3339();
      // A plain read outside the write transaction, so idle lanes don't queue for the write lock.
      // Its answer is only a hint.
      auto probe = select_next_claimable_job(connection, DEFAULT_QUEUE, now);
      if (!probe) return fail(probe.error());
      if (!*probe) {
        // No candidate doesn't mean no work: the remaining jobs may be blocked by active runs of
        // their threads.
        std::this_thread::yield();
        continue;
      }
      auto claim = database::retry_on_busy([&]() -> DbResult<std::optional<JobRecord>> {
        auto tx = begin_runtime_write_transaction(connection, CLAIM_NEXT_JOB_LABEL);
        if (!tx) return std::unexpected(tx.error());
        // Selected again under the write transaction, since another lane may have taken the probed
        // job meanwhile. A retry after busy also starts from here with fresh rows.
        auto next = select_next_claimable_job(connection, DEFAULT_QUEUE, now);
        if (!next || !*next) return next;
        // The far-off lease end keeps expiry out of this test.
        auto job = claim_job_row(connection, (*next)->id, worker, "9999-12-31T00:00:00+00:00", now);
        if (!job || !*job) return job;
        auto run = mark_run_running(connection, (*job)->run_id, "attempt", now);
        if (!run) return std::unexpected(run.error());
        // Looks for a second active run in the same thread before the commit, with the
        // conversation id standing in where the thread id is null. The claimed run itself is
        // excluded, so the expected count is 0.
        auto others = query_integer(connection,
                                    "SELECT COUNT(*) FROM runs WHERE COALESCE(thread_id, conversation_id) = ?1 AND "
                                    "status IN ('running', 'cancelling', 'waiting', 'paused') AND id <> ?2",
                                    run->conversation_id, run->id);
        if (!others) return std::unexpected(others.error());
        if (*others != 0) ++rule_broken;
        if (auto committed = commit_runtime_transaction(std::move(*tx)); !committed) {
          return std::unexpected(committed.error());
        }
        return job;
      });
      if (!claim) return fail(claim.error());
      if (!*claim) continue;
      {
        std::lock_guard lock(claimed_mutex);
        // Recorded after the commit, so an attempt that was retried leaves no id behind.
        claimed.push_back((*claim)->id);
      }
      // Job and run are completed in one write, on the connection handed to the callback.
      // Completing the run is what frees the thread's next job; if it stayed running, the lanes
      // would poll forever.
      auto finish = run_runtime_write("runtime_execute_claimed_job_success", [&](database::Connection& c) {
        auto job = mark_job_completed(c, (*claim)->id, std::nullopt, now);
        if (!job) return DbResult<void>(std::unexpected(job.error()));
        auto run = mark_run_completed(c, (*claim)->run_id, std::nullopt, std::nullopt, now);
        if (!run) return DbResult<void>(std::unexpected(run.error()));
        return DbResult<void>{};
      });
      if (!finish) return fail(finish.error());
      ++finished;
    }
  };

  std::vector<std::thread> lanes;
  for (int i = 0; i < LANES; ++i) lanes.emplace_back(lane, i);
  // After the joins no lane is left, so the results below are read without the mutex.
  for (auto& t : lanes) t.join();

  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(rule_broken.load(), 0);
  // Sorting brings equal ids together for adjacent_find. 160 ids without a repeat, and 160
  // completed rows, mean that no job was lost or doubled.
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(TOTAL));
  EXPECT_EQ(std::adjacent_find(claimed.begin(), claimed.end()), claimed.end()) << "a job was claimed twice";
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 'completed'"), TOTAL);
}

}  // namespace
}  // namespace zarvo::runtime::store::testing
