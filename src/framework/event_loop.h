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

  // For a host that runs its own main loop on the loop thread instead of
  // `run` (the desktop page host): `wake` is called from any thread after each
  // post and on exit, and the host answers by calling `run_pending` on the
  // loop thread.
  void set_wake(std::function<void()> wake);
  // Makes the calling thread the loop thread without blocking in `run`.
  void bind_current_thread();
  // Runs the work queued so far on the calling thread; the exit code once
  // `exit` has been called, else none.
  std::optional<int> run_pending();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::optional<int> exit_code_;
  std::thread::id loop_thread_;
  std::function<void()> wake_;
};

}  // namespace zarvo::framework
