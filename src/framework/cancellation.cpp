#include "framework/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace zarvo::framework {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  // Outside the lock: a callback may touch the token again.
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

std::uint64_t CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancellationToken::remove_callback(std::uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  std::weak_ptr<State> weak = child.state_;
  on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancellationToken t;
      t.state_ = s;
      t.cancel();
    }
  });
  return child;
}

}  // namespace zarvo::framework
