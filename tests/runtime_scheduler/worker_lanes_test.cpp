#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/scheduler/worker_lanes.h"
#include "scheduler_fixture.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

using namespace std::chrono_literals;

TEST(LanePacing, StaggerAndIdlePause) {
  EXPECT_EQ(lane_name(3), "runtime-background-3");
  EXPECT_EQ(lane_start_delay(1, 3), 0ns);
  EXPECT_EQ(lane_start_delay(2, 3), 166666666ns);
  EXPECT_EQ(lane_start_delay(3, 3), 333333332ns);
  EXPECT_EQ(lane_start_delay(4, 4), 375ms);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto pause = lane_idle_pause().count();
    ASSERT_GE(pause, 500);
    ASSERT_LE(pause, 750);
    seen.insert(pause);
  }
  EXPECT_GT(seen.size(), 100u) << "the pause must vary so idle lanes drift apart";
}

// Counts each run's executions, and checks that no two runs of one thread
// ever execute at the same time. A thread stops being busy just before its
// run is finished: from the commit on, another lane may rightly claim the
// thread's next run, and would be counted as an overlap were the thread still
// marked (before the commit the store still holds that run back).
struct Recorder {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, int> executions;
  std::set<std::string> busy_threads;
  int overlaps = 0;
  int finished = 0;

  OpResult<void> execute(const ClaimedJob& claim) {
    {
      std::lock_guard lock(mutex);
      ++executions[claim.run_id];
      if (!busy_threads.insert(claim.thread_id.value_or("")).second) ++overlaps;
    }
    {
      std::lock_guard lock(mutex);
      busy_threads.erase(claim.thread_id.value_or(""));
    }
    auto finished_job = finish_claimed(claim);
    {
      std::lock_guard lock(mutex);
      ++finished;
    }
    done.notify_all();
    return finished_job;
  }

  bool wait_for(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, limit, [&] { return finished >= count; });
  }
};

TEST_F(SchedulerTest, SixteenLanesFinishEveryRunOfAHundredThreadsExactlyOnce) {
  constexpr int THREADS = 100, PER_THREAD = 10;
  Recorder recorder;
  SchedulerOptions options;
  options.lanes = 16;
  options.executor = [&](const ClaimedJob& claim, const framework::CancellationToken&) {
    return recorder.execute(claim);
  };
  RuntimeScheduler scheduler(std::move(options));
  scheduler.start();

  std::vector<std::thread> starters;
  std::atomic<int> start_failures{0};
  for (int s = 0; s < 4; ++s) {
    starters.emplace_back([&, s] {
      for (int i = s; i < THREADS * PER_THREAD; i += 4) {
        StartInteractionInput input;
        input.conversation_id = "conv";
        input.thread_id = "thread-" + std::to_string(i % THREADS);
        input.task = "task";
        if (!start_interaction(nullptr, input)) ++start_failures;
      }
    });
  }
  for (auto& t : starters) t.join();
  ASSERT_EQ(start_failures.load(), 0);
  ASSERT_TRUE(recorder.wait_for(THREADS * PER_THREAD, 60s)) << "finished " << recorder.finished;
  scheduler.stop();

  EXPECT_EQ(recorder.executions.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  for (const auto& [run, times] : recorder.executions) EXPECT_EQ(times, 1) << run;
  EXPECT_EQ(recorder.overlaps, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE status = 'completed'"), THREADS * PER_THREAD);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_attempts"), THREADS * PER_THREAD);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT worker_id) FROM run_attempts") > 1, true);
}

// A job queued while every lane idles is claimed at once: its news wakes a
// lane, which must not sleep out its idle pause with the job in the queue.
// The pause is made an hour here, so a claim within the test's wait can only
// come from the wake, however slow the machine. Rounds come at varied
// moments of the lanes' idling.
TEST_F(SchedulerTest, AJobQueuedWhileTheLanesIdleIsClaimedWithoutAnIdlePause) {
  for (std::size_t lanes : {std::size_t{1}, std::size_t{16}}) {
    SCOPED_TRACE(lanes);
    std::mutex mutex;
    std::condition_variable claimed;
    std::set<std::string> runs;
    SchedulerOptions options;
    options.lanes = lanes;
    options.idle_pause = std::chrono::hours(1);
    options.executor = [&](const ClaimedJob& claim, const framework::CancellationToken&) {
      {
        std::lock_guard lock(mutex);
        runs.insert(claim.run_id);
      }
      claimed.notify_all();
      return finish_claimed(claim);
    };
    RuntimeScheduler scheduler(std::move(options));
    scheduler.start();
    std::this_thread::sleep_for(600ms);  // every lane has looked at the empty queue once
    for (int round = 0; round < 8; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
      auto started = start("idle-" + std::to_string(lanes) + "-" + std::to_string(round));
      std::unique_lock lock(mutex);
      ASSERT_TRUE(claimed.wait_for(lock, 60s, [&] { return runs.contains(started.run_id); })) << "round " << round;
    }
    scheduler.stop();
  }
}

TEST_F(SchedulerTest, CancellingARunningRunFiresTheTokenItsExecutorWatches) {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ClaimedJob> running;
  bool saw_cancel = false;
  SchedulerOptions options;
  options.lanes = 2;
  options.executor = [&](const ClaimedJob& claim, const framework::CancellationToken& token) -> OpResult<void> {
    {
      std::lock_guard lock(mutex);
      running = claim;
    }
    changed.notify_all();
    bool cancelled = token.wait_for(20s);
    {
      std::lock_guard lock(mutex);
      saw_cancel = cancelled;
    }
    changed.notify_all();
    return {};
  };
  RuntimeScheduler scheduler(std::move(options));
  scheduler.start();
  auto started = start("t");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running.has_value(); }));
  }
  EXPECT_EQ(running->run_id, started.run_id);
  EXPECT_EQ(running->worker_id.rfind("runtime-background-", 0), 0u);
  auto cancelled = cancel_run(started.run_id, "stop");
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ(cancelled->status, "cancelling");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return saw_cancel; }));
  }
  scheduler.stop();
}

// An executor that counts each run's executions and holds every job until
// released, then finishes it.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> executions;
  bool released = false;

  JobExecutor executor() {
    return [this](const ClaimedJob& claim, const framework::CancellationToken&) -> OpResult<void> {
      std::unique_lock lock(mutex);
      ++executions[claim.run_id];
      changed.notify_all();
      changed.wait_for(lock, 20s, [&] { return released; });
      lock.unlock();
      return finish_claimed(claim);
    };
  }
  bool wait_running(const std::string& run_id) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return executions[run_id] >= 1; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

TEST_F(SchedulerTest, TheLaneHeartbeatKeepsALongJobFromBeingReclaimed) {
  HeldJobs held;
  SchedulerOptions options;
  options.lanes = 1;
  // Forty beats a lease: a loaded machine that delays a few still renews it.
  options.lease_ms = 2000;
  options.heartbeat_every = 50ms;
  options.executor = held.executor();
  RuntimeScheduler scheduler(std::move(options));
  scheduler.start();
  auto started = start("t");
  ASSERT_TRUE(held.wait_running(started.run_id));
  std::this_thread::sleep_for(4500ms);  // more than two leases
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE lease_expires_at > '" + read_frame_clock().now + "'"), 1)
      << "the heartbeat let the lease run out";
  auto reclaimed = reclaim_expired_jobs(std::nullopt, std::nullopt);
  ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
  EXPECT_TRUE(reclaimed->job_ids.empty());
  EXPECT_GE(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'attempt.heartbeat' AND category = 'telemetry'"), 3);
  held.release();
  scheduler.stop();
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = '" + started.run_id + "'"), "completed");
}

// The lease of a job a lane of this process still works on runs out when the
// lane's beat comes late (the machine slept past the lease, the database was
// busy): the job is not taken from it, or a second lane would run the same
// turn beside the first. A lane that has let go of its job (it ended, failed
// or crashed) leaves it to be reclaimed.
TEST_F(SchedulerTest, ALateBeatDoesNotHandALiveLanesJobToAnother) {
  HeldJobs held;
  SchedulerOptions options;
  options.lanes = 2;
  options.lease_ms = 300;
  options.heartbeat_every = 20s;  // no beat comes in time
  options.maintenance_every = 50ms;
  options.executor = held.executor();
  RuntimeScheduler scheduler(std::move(options));
  scheduler.start();
  auto started = start("t");
  ASSERT_TRUE(held.wait_running(started.run_id));
  std::this_thread::sleep_for(800ms);  // the lease has run out; maintenance has run many times
  auto reclaimed = reclaim_expired_jobs(std::nullopt, std::nullopt);
  ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
  EXPECT_TRUE(reclaimed->job_ids.empty());
  held.release();
  scheduler.stop();
  EXPECT_EQ(held.executions[started.run_id], 1);
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = '" + started.run_id + "'"), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_attempts"), 1);

  // Held by no lane (its worker gone), the same job is reclaimed.
  auto stale = start("t2");
  exec("UPDATE jobs SET status = 'claimed', claimed_by = 'gone', lease_expires_at = '2000-01-01T00:00:00Z' WHERE id = '" +
       stale.job_id + "'");
  auto taken = reclaim_expired_jobs(std::nullopt, std::nullopt);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(taken->job_ids, std::vector<std::string>{stale.job_id});
}

TEST_F(SchedulerTest, LanesClaimNothingWhileNoExecutorIsInstalled) {
  set_job_executor(nullptr);
  SchedulerOptions options;
  options.lanes = 2;
  RuntimeScheduler scheduler(std::move(options));
  scheduler.start();
  start("t");
  std::this_thread::sleep_for(200ms);  // a claim would come within a wake-up
  scheduler.stop();
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 'queued'"), 1);
}

// More runs left unfinished than one recovery batch holds, claimed by the dead
// process or still queued: every one is paused before any lane starts, none
// is handed to a lane nor left to the lease's expiry, which would run it again.
TEST_F(SchedulerTest, StartUpPausesEveryUnfinishedRunPastTheFirstBatch) {
  constexpr int CLAIMED = 130, QUEUED = 120;
  for (int i = 0; i < CLAIMED + QUEUED; ++i) {
    start("left-" + std::to_string(i));
    if (i < CLAIMED) claim_one("dead-process");
  }
  std::atomic<int> executed{0};
  SchedulerOptions options;
  options.lanes = 4;
  options.executor = [&](const ClaimedJob& claim, const framework::CancellationToken&) {
    ++executed;
    return finish_claimed(claim);
  };
  RuntimeScheduler scheduler(std::move(options));
  scheduler.start();
  std::this_thread::sleep_for(800ms);  // past every lane's first look at the queue
  scheduler.stop();
  EXPECT_EQ(executed.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE status = 'paused'"), CLAIMED + QUEUED);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 'paused' AND claimed_by IS NULL"), CLAIMED + QUEUED);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_attempts WHERE status = 'expired'"), CLAIMED);
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
