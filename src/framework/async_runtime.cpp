#include "framework/async_runtime.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it in C++23 mode

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/work_pool.h"

namespace zarvo::framework {

namespace asio = boost::asio;

namespace {

// Calls waiting on outsiders at once, and those queued behind them. Each
// thread mostly sleeps in a transfer; beyond the queue a call is refused
// rather than waiting unbounded.
constexpr std::size_t kOutsiderThreads = 64;
constexpr std::size_t kOutsiderQueued = 256;

}  // namespace

struct AsyncRuntime::Impl {
  Impl(std::size_t workers, std::size_t blocking) : workers(workers), blocking(blocking) {
    // The first timer makes the pool's reactor, whose descriptors (epoll, an
    // eventfd, a timerfd) it then keeps: made here, while descriptors can be
    // had, rather than by whichever timer comes first, which could be asked
    // for once the process has none to spare and throw on a worker thread.
    asio::steady_timer first(this->workers.get_executor());
  }
  asio::thread_pool workers;
  asio::thread_pool blocking;

  // The outsider tasks taken and not yet ended (queued ones too), so that a
  // shutdown can wait for them as it joins the other pools.
  std::mutex outsider_mutex;
  std::condition_variable outsider_ended;
  std::size_t outsider_in_flight = 0;
  bool outsider_stopped = false;
  util::WorkPool outsider{kOutsiderThreads, kOutsiderQueued};

  void stop_outsiders() {
    std::lock_guard lock(outsider_mutex);
    outsider_stopped = true;
  }
  // Whether every outsider task has ended by `deadline`.
  bool outsiders_end_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(outsider_mutex);
    return outsider_ended.wait_until(lock, deadline, [&] { return outsider_in_flight == 0; });
  }
  void wait_outsiders_end() {
    std::unique_lock lock(outsider_mutex);
    outsider_ended.wait(lock, [&] { return outsider_in_flight == 0; });
  }
};

struct AsyncRuntime::Timer::State {
  explicit State(asio::thread_pool& pool) : timer(pool.get_executor()) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

AsyncRuntime::AsyncRuntime(std::size_t worker_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(worker_threads, blocking_threads)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::move_only_function<void()> task) {
  // asio wants copyable handlers: keep the task behind a shared pointer.
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(task));
  asio::post(impl_->workers, [shared] { (*shared)(); });
}

void AsyncRuntime::spawn_blocking_detached(std::move_only_function<void()> task) {
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(task));
  asio::post(impl_->blocking, [shared] { (*shared)(); });
}

std::shared_ptr<void> AsyncRuntime::count_outside_work() {
  Impl* impl = impl_.get();
  if (!impl) return nullptr;
  {
    std::lock_guard lock(impl->outsider_mutex);
    if (impl->outsider_stopped) return nullptr;
    ++impl->outsider_in_flight;
  }
  // A shutdown that gave up on its grace leaves `impl` to the ending process,
  // so it is still there when the last holder lets go.
  return std::shared_ptr<void>(impl, [](Impl* counted) {
    std::lock_guard lock(counted->outsider_mutex);
    if (--counted->outsider_in_flight == 0) counted->outsider_ended.notify_all();
  });
}

bool AsyncRuntime::spawn_outsider(std::move_only_function<void()> task) {
  // Counted out however the task ends: run, thrown, or dropped unrun.
  auto counted = count_outside_work();
  if (!counted) return false;
  Impl* impl = impl_.get();
  return impl->outsider.try_post([impl, counted = std::move(counted), task = std::move(task)]() mutable {
    bool stopped = false;
    {
      std::lock_guard lock(impl->outsider_mutex);
      stopped = impl->outsider_stopped;
    }
    // Queued work that would only begin once the runtime is shutting down is
    // dropped, as the other pools drop theirs.
    if (!stopped) task();
  });
}

AsyncRuntime::Timer AsyncRuntime::run_after(std::chrono::milliseconds delay, std::move_only_function<void()> task) {
  auto state = std::make_shared<Timer::State>(impl_->workers);
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(task));
  state->timer.expires_after(delay);
  state->timer.async_wait([state, shared](const boost::system::error_code& ec) {
    if (!ec && !state->cancelled) (*shared)();
  });
  return Timer{state};
}

void AsyncRuntime::Timer::cancel() {
  if (!state) return;
  state->cancelled = true;
  asio::post(state->timer.get_executor(), [s = state] { s->timer.cancel(); });
}

bool AsyncRuntime::shutdown_within(std::chrono::milliseconds grace) {
  if (!impl_) return true;
  impl_->workers.stop();
  impl_->blocking.stop();
  impl_->stop_outsiders();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread([impl = impl_.get(), joined] {
    impl->workers.join();
    impl->blocking.join();
    joined->set_value();
  }).detach();
  const bool outsiders_ended = impl_->outsiders_end_by(deadline);
  if (done.wait_until(deadline) == std::future_status::ready && outsiders_ended) return true;
  (void)impl_.release();  // still in use by the stalled tasks
  return false;
}

void AsyncRuntime::shutdown() {
  if (!impl_) return;
  // Long-lived tasks and pending timers never finish by themselves: stop the
  // pools rather than wait for them to drain.
  impl_->workers.stop();
  impl_->blocking.stop();
  impl_->stop_outsiders();
  impl_->workers.join();
  impl_->blocking.join();
  impl_->wait_outsiders_end();
}

}  // namespace zarvo::framework
