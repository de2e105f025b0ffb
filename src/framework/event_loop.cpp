#include "framework/event_loop.h"

namespace zarvo::framework {

void EventLoop::post(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

int EventLoop::run() {
  loop_thread_ = std::this_thread::get_id();
  for (;;) {
    std::move_only_function<void()> next;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
      if (exit_code_) return *exit_code_;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

void EventLoop::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

bool EventLoop::exiting() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

}  // namespace zarvo::framework
