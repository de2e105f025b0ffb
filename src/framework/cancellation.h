#pragma once
// Cancellation tokens: a shared flag that long work polls or waits on, with
// callbacks so that blocking work (a transfer, a child process) can be aborted
// at once rather than at its next check.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zarvo::framework {

class CancellationToken {
 public:
  struct State;

  CancellationToken();  // a fresh, uncancelled token

  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` once when the token is cancelled (at once, on this thread,
  // if it already is). Returns an id for `remove_callback`.
  std::uint64_t on_cancel(std::function<void()> callback) const;
  void remove_callback(std::uint64_t id) const;

  // Sleeps until cancelled or until `timeout` passes; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // A token that is cancelled with this one, and can be cancelled alone.
  CancellationToken child() const;

  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

  // On exit: cancels every token alive in the process (whatever registry
  // holds it), and every token made from now on starts cancelled, so that no
  // transfer, child process or wait outlives the answer to "quit".
  static void cancel_all_for_exit();

 private:
  static void cancel_state(State& state);
  std::shared_ptr<State> state_;
};

// Runs `callback` when `token` (if any) is cancelled, for as long as it lives:
// work that forwards a cancel to what it started unhooks itself on its way out.
class ScopedCancelCallback {
 public:
  ScopedCancelCallback(const CancellationToken* token, std::function<void()> callback) : token_(token) {
    if (token_) id_ = token_->on_cancel(std::move(callback));
  }
  ~ScopedCancelCallback() {
    if (token_) token_->remove_callback(id_);
  }
  ScopedCancelCallback(const ScopedCancelCallback&) = delete;
  ScopedCancelCallback& operator=(const ScopedCancelCallback&) = delete;

 private:
  const CancellationToken* token_;
  std::uint64_t id_ = 0;
};

}  // namespace zarvo::framework
