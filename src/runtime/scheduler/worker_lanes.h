#pragma once
// The runtime scheduler's threads: start-up recovery, then a maintenance
// pass every few seconds and the worker lanes, each of which claims a job,
// keeps its lease alive with a heartbeat and hands it to the executor.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/cancellation.h"
#include "runtime/scheduler/scheduler_operations.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::runtime::scheduler {

// Runs one claimed job to its end (it finalises the job itself). The token
// fires when the run is cancelled or the process stops.
using JobExecutor = std::function<OpResult<void>(const ClaimedJob&, const framework::CancellationToken&)>;

// The executor the lanes hand claimed jobs to; lanes claim nothing while none
// is installed, so queued runs wait rather than fail.
void set_job_executor(JobExecutor executor);

struct SchedulerOptions {
  std::size_t lanes = 4;
  std::string queue = "default";
  std::int64_t lease_ms = DEFAULT_LEASE_MS;
  std::chrono::milliseconds heartbeat_every{10000};
  std::chrono::milliseconds maintenance_every{5000};
  std::int64_t recovery_limit = 100;
  // When set, used in place of the installed executor.
  JobExecutor executor;
  // When set, an empty queue's pause in place of `lane_idle_pause`: a test
  // makes it longer than it waits, so only a wake can get a lane claiming.
  std::optional<std::chrono::milliseconds> idle_pause;
};

// "runtime-background-{n}".
std::string lane_name(std::size_t number);
// The wait before lane `number`'s (1-based) first claim: (n - 1) x (500 ms / lanes).
std::chrono::nanoseconds lane_start_delay(std::size_t number, std::size_t lanes);
// 500 to 750 ms.
std::chrono::milliseconds lane_idle_pause();

class LaneHeartbeat;

class RuntimeScheduler {
 public:
  explicit RuntimeScheduler(SchedulerOptions options);
  ~RuntimeScheduler();  // stops and joins
  RuntimeScheduler(const RuntimeScheduler&) = delete;
  RuntimeScheduler& operator=(const RuntimeScheduler&) = delete;

  // Recovery first (a failure is logged), then maintenance and lanes on
  // threads of their own; returns once they are started.
  void start();
  // Fires the running attempts' tokens, wakes every wait and joins.
  void stop();
  // Wakes an idle lane at once: work was queued or a thread was freed.
  void wake();
  // One maintenance pass: lease reclaim, wait expiry, then the
  // stuck-cancelling reaper.
  void run_maintenance_pass();

 private:
  void lane_loop(std::size_t number);
  void maintenance_loop();
  // The count of wake-ups so far, read before a claim: news that comes while
  // the claim looks at the queue must not be slept through.
  std::uint64_t wake_count();
  // Waits `duration` or until a wake-up after `since`; false once stopping.
  bool idle_wait(std::chrono::nanoseconds duration, std::optional<std::uint64_t> since = std::nullopt);
  void execute(const std::string& lane, LaneHeartbeat& heartbeat, const ClaimedJob& claim);

  SchedulerOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t wake_generation_ = 0;
  bool stopping_ = false;
  framework::CancellationToken stop_token_;
  std::vector<std::thread> threads_;
};

// The setup hook's last step: lanes from ZARVO_RUNTIME_WORKER_LANES, started
// in the background for the life of the process.
void start_runtime_background_worker(framework::AppHandle& app);

}  // namespace zarvo::runtime::scheduler
