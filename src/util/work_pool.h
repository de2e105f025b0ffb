#pragma once
// A pool of threads of its own for work that waits on outsiders (a server's
// requests, tool calls that may run for minutes), so that such waits never
// hold a worker of the application's shared pool. Threads start as work
// arrives, up to a bound, and end after a while without work; work beyond the
// threads waits in a queue of bounded length, and beyond that it is refused.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zarvo::util {

class WorkPool {
 public:
  WorkPool(std::size_t max_threads, std::size_t max_queued,
           std::chrono::milliseconds idle_end = std::chrono::seconds(10));
  // Drops the work still queued; running work ends on its own thread (the
  // pool never waits for it: a task may be the one destroying the pool).
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `task` on a thread of the pool; false, and the task dropped, when
  // every thread is busy and the queue is full (or no thread could start).
  // A task that throws ends alone.
  bool try_post(std::move_only_function<void()> task);

  std::size_t thread_count() const;

  struct Shared;  // shared with the threads, which may outlive the pool

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarvo::util
