#include "framework/serial_queue.h"

#include <utility>

#include "framework/async_runtime.h"

namespace zarvo::framework {

namespace {

// One turn of a queue on a worker: it runs the first task, then hands the
// next one to the pool as a turn of its own. A turn that a stopping runtime
// drops unrun takes the queued tasks with it: a task may hold the owner of
// its own queue, which they would otherwise keep alive for ever.
class Turn {
 public:
  using State = SerialQueue::State;
  Turn(AsyncRuntime& runtime, std::shared_ptr<State> state) : runtime_(&runtime), state_(std::move(state)) {}
  Turn(Turn&& other) noexcept : runtime_(other.runtime_), state_(std::move(other.state_)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (!state_) return;
    std::deque<std::move_only_function<void()>> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->tasks);
    state_->running = false;
  }

  void operator()() {
    auto state = std::move(state_);
    std::move_only_function<void()> task;
    {
      std::lock_guard lock(state->mutex);
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task that throws ends alone; the ones after it still run.
    }
    task = nullptr;  // what it held goes before the next task runs
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) {
        state->running = false;
        return;
      }
    }
    // The next task waits behind the pool's other work rather than keeping
    // this worker.
    runtime_->spawn(Turn(*runtime_, std::move(state)));
  }

 private:
  AsyncRuntime* runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

void SerialQueue::post(AsyncRuntime& runtime, std::move_only_function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    if (state_->running) return;
    state_->running = true;
  }
  runtime.spawn(Turn(runtime, state_));
}

}  // namespace zarvo::framework
