#include "runtime/streaming/delay_queue.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zarvo::runtime::streaming {

namespace {

class DelayQueue {
 public:
  DelayQueue() : worker_([this] { loop(); }) { worker_.detach(); }

  void add(std::chrono::steady_clock::time_point at, std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace(at, std::move(task));
      ++outstanding_;
    }
    wake_.notify_all();
  }

  bool end_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [&] { return outstanding_ == 0; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = tasks_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      auto task = std::move(first->second);
      tasks_.erase(first);
      lock.unlock();
      // A task may write the database; one slow task delays the later ones
      // only, never the stream handlers, which just enqueue.
      std::thread([this, task = std::move(task)] {
        // Counted out however it ends: the exit waits for the count.
        struct Done {
          DelayQueue& queue;
          ~Done() {
            std::lock_guard lock(queue.mutex_);
            if (--queue.outstanding_ == 0) queue.ended_.notify_all();
          }
        } done{*this};
        task();
      }).detach();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::size_t outstanding_ = 0;  // waiting or running
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  std::thread worker_;
};

// Never destroyed: tasks on detached threads may still schedule more while the
// process exits.
DelayQueue& queue() {
  static auto* instance = new DelayQueue;
  return *instance;
}

std::mutex& runner_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
DelayRunner& runner_slot() {
  static auto* runner = new DelayRunner;
  return *runner;
}
DelayClock& clock_slot() {
  static auto* clock = new DelayClock;
  return *clock;
}
// Read on every journalled delta: the common case, no clock set, takes no lock.
std::atomic<bool> clock_set{false};

}  // namespace

void set_delay_runner(DelayRunner runner, DelayClock clock) {
  std::lock_guard lock(runner_mutex());
  runner_slot() = std::move(runner);
  clock_set.store(static_cast<bool>(clock), std::memory_order_release);
  clock_slot() = std::move(clock);
}

std::chrono::steady_clock::time_point delay_clock_now() {
  if (!clock_set.load(std::memory_order_acquire)) return std::chrono::steady_clock::now();
  DelayClock clock;
  {
    std::lock_guard lock(runner_mutex());
    clock = clock_slot();
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

void run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  DelayRunner runner;
  {
    std::lock_guard lock(runner_mutex());
    runner = runner_slot();
  }
  if (runner) {
    runner(delay, std::move(task));
    return;
  }
  queue().add(std::chrono::steady_clock::now() + delay, std::move(task));
}

bool delayed_tasks_end_by(std::chrono::steady_clock::time_point deadline) { return queue().end_by(deadline); }

}  // namespace zarvo::runtime::streaming
