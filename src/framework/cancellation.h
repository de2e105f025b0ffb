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

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zarvo::framework
