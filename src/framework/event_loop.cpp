/*
 * Passes work from other threads to one loop thread through a mutex-guarded queue, drained either
 * by the blocking `run` or in batches by a host calling `run_pending`. Work runs with the mutex
 * released, so it may post or exit itself.
 */
#include "framework/event_loop.h"

namespace zarvo::framework {

void EventLoop::post(std::move_only_function<void()> fn) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    wake = wake_;
  }
  cv_.notify_one();
  // Called on a copy outside the lock, so the hook may call back into the loop.
  if (wake) wake();
}

int EventLoop::run() {
  loop_thread_ = std::this_thread::get_id();
  for (;;) {
    std::move_only_function<void()> next;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
      // Exit is tested before the queue, so work still queued then is not run.
      if (exit_code_) return *exit_code_;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

void EventLoop::exit(int code) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // The first exit code wins: `exit(2)` after `exit(0)` still ends with 0.
    if (!exit_code_) exit_code_ = code;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

void EventLoop::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void EventLoop::bind_current_thread() { loop_thread_ = std::this_thread::get_id(); }

std::optional<int> EventLoop::run_pending() {
  // Only what is queued now: work posted by this work waits for the next
  // wake, so a busy page cannot starve the host's own main loop.
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return exit_code_;
    batch.swap(queue_);
  }
  while (!batch.empty()) {
    auto next = std::move(batch.front());
    batch.pop_front();
    next();
    std::lock_guard lock(mutex_);
    // Once work calls `exit`, the rest of the batch is discarded unrun.
    if (exit_code_) return exit_code_;
  }
  return std::nullopt;
}

bool EventLoop::exiting() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

}  // namespace zarvo::framework
