#pragma once
// The event-loop thread: window events, the setup hook, command routing and
// the synchronous commands all run here, one at a time.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zarvo::framework {

class EventLoop {
 public:
  // Queues `fn` to run on the loop thread.
  void post(std::move_only_function<void()> fn);
  // Runs queued work on the calling thread until `exit` is called; returns
  // the exit code.
  int run();
  // Ends `run` with `code` once the work being run returns.
  void exit(int code);
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }
  bool exiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::optional<int> exit_code_;
  std::thread::id loop_thread_;
};

}  // namespace zarvo::framework
