/*
 * Hands posted tasks to detached threads that start on demand and leave after idling. The
 * counters, the queue and the stop flag live in a block that the pool and its threads own
 * together, so a thread can finish its task after the pool is gone. They are used under the
 * block's mutex, while tasks run outside it and may post more work.
 */
#include "util/work_pool.h"

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zarvo::util {

struct WorkPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 1;
  std::size_t max_queued = 0;
  std::chrono::milliseconds idle_end{0};
  bool stopped = false;
};

namespace {

void run_worker(const std::shared_ptr<WorkPool::Shared>& s) {
  std::unique_lock lock(s->mutex);
  while (true) {
    if (!s->queue.empty()) {
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The task's own failure; the thread goes on serving the queue.
      }
      task = nullptr;  // its captures die outside the lock
      lock.lock();
      continue;
    }
    if (s->stopped) break;
    ++s->idle;
    const bool woken = s->wake.wait_for(lock, s->idle_end, [&] { return s->stopped || !s->queue.empty(); });
    --s->idle;
    // The lock is held from the timeout to the lowered thread count, so try_post cannot count on a
    // thread that is about to leave.
    if (!woken) break;
  }
  --s->threads;
}

}  // namespace

WorkPool::WorkPool(std::size_t max_threads, std::size_t max_queued, std::chrono::milliseconds idle_end)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->max_queued = max_queued;
  shared_->idle_end = idle_end;
}

WorkPool::~WorkPool() {
  // Declared outside the locked block so that the dropped tasks' captures are destroyed after the
  // mutex is released.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    dropped.swap(shared_->queue);
  }
  shared_->wake.notify_all();
}

bool WorkPool::try_post(std::move_only_function<void()> task) {
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return false;
    // Tasks already queued are taken by the idle threads first.
    const bool idle_thread_free = s.idle > s.queue.size();
    if (!idle_thread_free) {
      bool started = false;
      if (s.threads < s.max_threads) {
        try {
          // The new thread blocks on the mutex held here, so it sees itself counted and the task
          // queued before its first look at the queue.
          std::thread([shared = shared_] { run_worker(shared); }).detach();
          ++s.threads;
          started = true;
        } catch (const std::system_error&) {
          // Out of threads: the queue is the only place left.
        }
      }
      // Queued tasks that idle threads are about to take do not count against the bound: with 3
      // queued and 2 idle, 1 is waiting, so a bound of 1 refuses the next task unless a thread was
      // started for it.
      const std::size_t waiting = s.queue.size() - std::min(s.queue.size(), s.idle);
      if (!started && (s.threads == 0 || waiting >= s.max_queued)) return false;
    }
    s.queue.push_back(std::move(task));
  }
  s.wake.notify_one();
  return true;
}

std::size_t WorkPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace zarvo::util
