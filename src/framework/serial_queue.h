#pragma once
// Work for one thing that must be done in order, one task at a time, on the
// runtime's worker pool. Only the running task holds a worker: the tasks after
// it wait in the queue, not on a worker, so a burst of work for one thing
// leaves the pool to everything else. Each task is posted to the pool on its
// own, behind whatever else is waiting there.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zarvo::framework {

class AsyncRuntime;

class SerialQueue {
 public:
  SerialQueue();
  // Runs `task` on `runtime`'s workers once every task posted before it has
  // run. The queue may outlive the runtime, but tasks still queued when the
  // runtime stops never run.
  void post(AsyncRuntime& runtime, std::move_only_function<void()> task);

  struct State {
    std::mutex mutex;
    std::deque<std::move_only_function<void()>> tasks;
    bool running = false;  // a task of the queue is posted or running
  };

 private:
  // Shared with the posted task, which keeps it alive.
  std::shared_ptr<State> state_;
};

}  // namespace zarvo::framework
