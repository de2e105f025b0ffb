#pragma once
// A page that stops reading: a listener that, on the first event it is told
// to hold, keeps its emitter waiting until the test lets it go. It lets go
// when it goes, so that a failed assertion leaves no emitter waiting.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zarvo::testing {

class HeldListener {
 public:
  ~HeldListener() { let_go(); }

  // Called by the listener for the event to hold: waits until `let_go`.
  // Only the first call holds; later ones return at once.
  void hold() {
    std::unique_lock lock(mutex_);
    if (holding_) return;
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return let_go_; });
  }
  // Whether an emitter came to be held within `limit`.
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holding_; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool let_go_ = false;
};

}  // namespace zarvo::testing
