#include "runtime/scheduler/worker_lanes.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "database/app_database.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "logger/logger.h"
#include "runtime/background_worker.h"
#include "runtime/scheduler/stuck_cancelling_reaper.h"
#include "runtime/scheduler/wait_operations.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::scheduler {

namespace {

using logger::LogType;

// A run's start, its claim and the page's follow may each be a thread's first read.
constexpr std::size_t SPARE_CONNECTIONS = 3;

std::mutex& executor_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: lanes outlive statics
  return *mutex;
}
JobExecutor& installed_executor() {
  static auto* executor = new JobExecutor;
  return *executor;
}

}  // namespace

// The heartbeat of the attempt a lane is running: one thread per lane for the
// life of the lane, beating every interval while an attempt is set. After a
// failed beat it stays silent until the next attempt, so that lease runs out.
class LaneHeartbeat {
 public:
  LaneHeartbeat(std::string worker, std::chrono::milliseconds every, std::int64_t lease_ms)
      : worker_(std::move(worker)), every_(every), lease_ms_(lease_ms), thread_([this] { loop(); }) {}
  ~LaneHeartbeat() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  struct Beating {
    Beating(LaneHeartbeat& owner, const std::string& attempt) : owner_(owner) { owner_.set(attempt); }
    ~Beating() { owner_.set(std::nullopt); }
    LaneHeartbeat& owner_;
  };

 private:
  void set(std::optional<std::string> attempt) {
    {
      std::lock_guard lock(mutex_);
      attempt_ = std::move(attempt);
      ++generation_;
    }
    changed_.notify_all();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!attempt_) {
        changed_.wait(lock, [&] { return stopping_ || attempt_.has_value(); });
        continue;
      }
      auto generation = generation_;
      if (changed_.wait_for(lock, every_, [&] { return stopping_ || generation_ != generation; })) continue;
      auto attempt = *attempt_;
      lock.unlock();
      auto beat = heartbeat_attempt(HeartbeatAttemptInput{attempt, worker_, lease_ms_});
      lock.lock();
      if (!beat) {
        logger::log_warning(LogType::System,
                            fmt::format("Runtime scheduler heartbeat failed for attempt {}: {}", attempt, beat.error()));
        changed_.wait(lock, [&] { return stopping_ || generation_ != generation; });
      }
    }
  }

  std::string worker_;
  std::chrono::milliseconds every_;
  std::int64_t lease_ms_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> attempt_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

void set_job_executor(JobExecutor executor) {
  std::lock_guard lock(executor_mutex());
  installed_executor() = std::move(executor);
}

std::string lane_name(std::size_t number) { return fmt::format("runtime-background-{}", number); }

std::chrono::nanoseconds lane_start_delay(std::size_t number, std::size_t lanes) {
  auto step = std::chrono::nanoseconds(std::chrono::milliseconds(500)) / static_cast<std::int64_t>(lanes);
  return step * static_cast<std::int64_t>(number - 1);
}

std::chrono::milliseconds lane_idle_pause() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::chrono::milliseconds(500 + generator() % 251);
}

RuntimeScheduler::RuntimeScheduler(SchedulerOptions options) : options_(std::move(options)) {
  if (options_.lanes == 0) options_.lanes = 1;
}

RuntimeScheduler::~RuntimeScheduler() { stop(); }

void RuntimeScheduler::start() {
  // Batch after batch until one comes back short: a job left past the first
  // batch would be claimed by a lane (queued) or run again at its lease's
  // expiry (claimed) instead of waiting for the user. Each full batch moves
  // that many jobs out of the queued and claimed ones, so the rounds end;
  // nothing else queues work before the lanes start.
  const auto batch = std::clamp<std::int64_t>(options_.recovery_limit, 1, 500);
  for (;;) {
    auto recovered = recover_jobs_on_startup(options_.queue, batch);
    if (!recovered) {
      logger::log_warning(LogType::System, "Runtime scheduler startup recovery failed: " + recovered.error());
      break;
    }
    if (static_cast<std::int64_t>(recovered->job_ids.size()) < batch) break;
  }
  set_work_queued_listener([this] { wake(); });
  threads_.emplace_back([this] { maintenance_loop(); });
  for (std::size_t n = 1; n <= options_.lanes; ++n) threads_.emplace_back([this, n] { lane_loop(n); });
}

void RuntimeScheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  set_work_queued_listener({});
  stop_token_.cancel();
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void RuntimeScheduler::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wake_generation_;
  }
  // One lane per piece of news: waking them all would have every idle lane
  // probe the queue for the one job there is.
  wake_.notify_one();
}

std::uint64_t RuntimeScheduler::wake_count() {
  std::lock_guard lock(mutex_);
  return wake_generation_;
}

bool RuntimeScheduler::idle_wait(std::chrono::nanoseconds duration, std::optional<std::uint64_t> since) {
  std::unique_lock lock(mutex_);
  auto generation = since.value_or(wake_generation_);
  wake_.wait_for(lock, duration, [&] { return stopping_ || wake_generation_ != generation; });
  return !stopping_;
}

void RuntimeScheduler::run_maintenance_pass() {
  if (auto reclaimed = reclaim_expired_jobs(options_.queue, 50); !reclaimed) {
    logger::log_warning(LogType::System, "Runtime scheduler reclaim failed: " + reclaimed.error());
  }
  if (auto expired = expire_pending_waits(ExpirePendingWaitsInput{50}, scheduler_projection_sink()); !expired) {
    logger::log_warning(LogType::System, "Runtime wait expiration sweep failed: " + expired.error());
  }
  if (auto reaped = runtime_reap_stuck_cancelling_runs(reaper_backoff(), DEFAULT_REAP_LIMIT, std::nullopt); !reaped) {
    logger::log_warning(LogType::System, "Runtime stuck-cancelling reaper failed: " + reaped.error());
  }
}

void RuntimeScheduler::maintenance_loop() {
  do {
    run_maintenance_pass();
  } while (!stop_token_.wait_for(options_.maintenance_every));
}

void RuntimeScheduler::lane_loop(std::size_t number) {
  auto name = lane_name(number);
  LaneHeartbeat heartbeat(name, options_.heartbeat_every, options_.lease_ms);
  if (!idle_wait(lane_start_delay(number, options_.lanes))) return;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    bool has_executor = static_cast<bool>(options_.executor);
    if (!has_executor) {
      std::lock_guard lock(executor_mutex());
      has_executor = static_cast<bool>(installed_executor());
    }
    if (!has_executor) {
      if (!idle_wait(lane_idle_pause())) return;
      continue;
    }
    auto seen = wake_count();
    auto claim = claim_next_job(ClaimNextJobInput{name, options_.lease_ms, options_.queue});
    if (!claim) {
      logger::log_warning(LogType::System, fmt::format("Runtime scheduler claim failed for {}: {}", name, claim.error()));
      if (!idle_wait(lane_idle_pause())) return;
      continue;
    }
    if (!*claim) {
      // Work queued after the claim looked wakes the lane at once, even when
      // the news came before the lane began to wait.
      if (!idle_wait(options_.idle_pause.value_or(lane_idle_pause()), seen)) return;
      continue;
    }
    execute(name, heartbeat, **claim);
  }
}

void RuntimeScheduler::execute(const std::string& lane, LaneHeartbeat& heartbeat, const ClaimedJob& claim) {
  auto token = attempt_tokens().get_or_create(claim.attempt_id);
  auto stop_callback = stop_token_.on_cancel([token] { token.cancel(); });
  // A cancellation that came between the claim's commit and the token's
  // registration found no token to fire: look at the run once more.
  // The look is taken at the write gate, on the writer connection's warm cache.
  {
    store::RuntimeWriteGate gate;
    if (auto connection = gate.connection(); connection) {
      auto run = store::get_run(**connection, claim.run_id);
      if (run && (run->status == store::run_status::CANCELLING || run->status == store::run_status::CANCELLED)) {
        token.cancel();
      }
    }
  }

  LaneHeartbeat::Beating beating(heartbeat, claim.attempt_id);

  JobExecutor executor = options_.executor;
  if (!executor) {
    std::lock_guard lock(executor_mutex());
    executor = installed_executor();
  }
  bool paused = false;
  try {
    if (auto done = executor(claim, token); !done) {
      logger::log_warning(LogType::System, fmt::format("Runtime executor failed for {}: {}", lane, done.error()));
      paused = true;
    }
  } catch (const std::exception& crash) {
    logger::log_warning(LogType::System,
                        fmt::format("Runtime executor task crashed for {}: {}; the job will be reclaimed once its "
                                    "lease expires",
                                    lane, crash.what()));
    paused = true;
  }
  stop_token_.remove_callback(stop_callback);
  attempt_tokens().remove(claim.attempt_id);
  // A finished run may free its thread for a job another lane found held back.
  wake();
  if (paused) idle_wait(lane_idle_pause());
}

void start_runtime_background_worker(framework::AppHandle& app) {
  const char* env = std::getenv("ZARVO_RUNTIME_WORKER_LANES");
  auto lanes = worker_lane_count(env ? std::optional<std::string_view>(env) : std::nullopt);
  logger::log_info(LogType::System, fmt::format("Starting native runtime background worker with {} lanes", lanes));
  // Lives as long as the process; its threads end with it.
  static RuntimeScheduler* scheduler = nullptr;
  if (scheduler) return;
  // A run's start (on a command's thread) and its claim (on a lane) each
  // read through their thread's own connection: one new to the pool or the
  // lanes takes a spare opened in the background rather than opening it on
  // the run's path. A few are enough: each taken one is replaced.
  database::keep_spare_app_db_connections(SPARE_CONNECTIONS, [&runtime = app.runtime()](std::function<void()> open) {
    runtime.spawn_blocking_detached(std::move(open));
  });
  SchedulerOptions options;
  options.lanes = lanes;
  scheduler = new RuntimeScheduler(std::move(options));
  // Started here, not on a thread of its own: its recovery pauses every
  // queued or claimed job as a leftover of the previous process, so it must
  // be done before setup returns and the calls held until then (the first
  // interactions of this process) can queue jobs of their own.
  scheduler->start();
}

}  // namespace zarvo::runtime::scheduler
