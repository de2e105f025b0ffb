#include "framework/async_runtime.h"

#include <atomic>
#include <thread>
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it in C++23 mode

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zarvo::framework {

namespace asio = boost::asio;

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
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread([impl = impl_.get(), joined] {
    impl->workers.join();
    impl->blocking.join();
    joined->set_value();
  }).detach();
  if (done.wait_for(grace) == std::future_status::ready) return true;
  (void)impl_.release();  // still in use by the stalled tasks
  return false;
}

void AsyncRuntime::shutdown() {
  if (!impl_) return;
  // Long-lived tasks and pending timers never finish by themselves: stop the
  // pools rather than wait for them to drain.
  impl_->workers.stop();
  impl_->blocking.stop();
  impl_->workers.join();
  impl_->blocking.join();
}

}  // namespace zarvo::framework
