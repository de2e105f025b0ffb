/*
 * Tokens share a state block holding a flag, a condition variable and a map of callbacks.
 * Cancelling sets the flag, wakes the waiters and runs each registered callback on the cancelling
 * thread. A process-wide list of weak references lets the exit path reach tokens still alive
 * without prolonging their lives.
 */
#include "framework/cancellation.h"

#include <algorithm>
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

namespace {

// Every token's state, held weakly, for `cancel_all_for_exit`.
struct LiveTokens {
  std::mutex mutex;
  std::vector<std::weak_ptr<CancellationToken::State>> states;
  std::size_t compact_at = 64;
  bool exiting = false;
};

LiveTokens& live_tokens() {
  static auto* live = new LiveTokens();  // never destroyed: tokens die late
  return *live;
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {
  auto& live = live_tokens();
  bool exiting;
  {
    // Reading the exit flag and joining the list under one lock leaves no gap: a token is either
    // listed before the exit sweep or sees `exiting`.
    std::lock_guard lock(live.mutex);
    exiting = live.exiting;
    if (live.states.size() >= live.compact_at) {
      // Drop the dead ones; the threshold doubles with what stays alive so
      // the cost per token stays constant.
      std::erase_if(live.states, [](const auto& weak) { return weak.expired(); });
      // With 40 survivors the next sweep comes at 80 entries; with 10 it stays at 64.
      live.compact_at = std::max<std::size_t>(64, live.states.size() * 2);
    }
    live.states.push_back(state_);
  }
  if (exiting) state_->cancelled = true;
}

void CancellationToken::cancel_all_for_exit() {
  auto& live = live_tokens();
  std::vector<std::shared_ptr<State>> alive;
  {
    std::lock_guard lock(live.mutex);
    live.exiting = true;
    for (const auto& weak : live.states) {
      if (auto state = weak.lock()) alive.push_back(std::move(state));
    }
  }
  // Runs after `live.mutex` is released, because callbacks may construct tokens, as the one from
  // `child` does, and the constructor takes that mutex.
  for (auto& state : alive) cancel_state(*state);
}

void CancellationToken::cancel() const { cancel_state(*state_); }

void CancellationToken::cancel_state(State& state) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state.mutex);
    // Only the first cancel gets past here, so callbacks run once. Setting the flag under the
    // mutex keeps `wait_for` from missing the wake between its check and its sleep.
    if (state.cancelled.exchange(true)) return;
    callbacks.swap(state.callbacks);
  }
  state.cv.notify_all();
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
  // Ids start at 1, so the 0 returned for a callback that ran at once matches nothing here.
  state_->callbacks.erase(id);
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  std::weak_ptr<State> weak = child.state_;
  // If the parent is already cancelled this runs immediately, and the child is returned cancelled.
  // The weak pointer keeps the parent from holding a dropped child's state.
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
