#pragma once
// The async runtime: a worker pool for asynchronous commands and long-lived
// tasks, a separate blocking pool for database and file work, a pool for work
// that waits on outsiders, and timers.
#include <chrono>
#include <cstddef>
#include <functional>
#include <expected>
#include <future>
#include <string>
#include <memory>
#include <type_traits>

namespace zarvo::framework {

class AsyncRuntime {
 public:
  AsyncRuntime(std::size_t worker_threads, std::size_t blocking_threads);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Starts `task` on the worker pool.
  void spawn(std::move_only_function<void()> task);
  // Runs `task` on the blocking pool.
  void spawn_blocking_detached(std::move_only_function<void()> task);

  // Runs `task`, which waits on an outsider (a model provider, a remote
  // service) for as long as its own deadline allows, on threads of its own:
  // such waits never hold a worker of the shared pool, whatever their number.
  // False, and the task dropped, when that pool is full or shutting down.
  bool spawn_outsider(std::move_only_function<void()> task);
  // For work that waits on an outsider on a pool of its owner's (with bounds
  // and texts of its own) and uses the application when it ends: while the
  // work holds this, a shutdown waits for it as for the outsider pool's
  // work. Null once the runtime is shutting down: the work is then refused.
  std::shared_ptr<void> count_outside_work();

  // Runs `fn` on the blocking pool; the future carries its result (or the
  // exception it threw).
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    spawn_blocking_detached([task] { (*task)(); });
    return future;
  }

  // Runs `fn`, which answers a std::expected with a text error, on the
  // blocking pool and waits for it. An exception it throws becomes the error
  // "task failed: {what}".
  template <class F>
  auto run_blocking(F fn) -> std::invoke_result_t<F> {
    auto future = spawn_blocking(std::move(fn));
    try {
      return future.get();
    } catch (const std::exception& e) {
      return std::unexpected(std::string("task failed: ") + e.what());
    }
  }

  // Runs `task` on the worker pool after `delay`, unless cancelled first.
  class Timer {
   public:
    void cancel();
    struct State;
    std::shared_ptr<State> state;
  };
  Timer run_after(std::chrono::milliseconds delay, std::move_only_function<void()> task);

  // Stops accepting work, and waits for the running tasks to end (those
  // waiting on outsiders end by their deadlines or their cancels).
  void shutdown();
  // The same, waiting at most `grace`; false when tasks still run then. The
  // pools are then left to the ending process: nothing may be destroyed that
  // they still use, so the caller ends the process at once.
  bool shutdown_within(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::framework
