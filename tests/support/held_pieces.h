#pragma once
// Holds the body pieces of scripted answers (through `before_piece`) until
// the test lets them go, so that it can see what the rest of the application
// does while peers are still answering. It lets go when it goes, and a held
// piece is never kept past a generous limit of its own, so a failed assertion
// leaves no server thread waiting.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace zarvo::testing {

class HeldPieces {
 public:
  HeldPieces() = default;
  HeldPieces(const HeldPieces&) = delete;
  HeldPieces& operator=(const HeldPieces&) = delete;
  ~HeldPieces() { let_go(); }

  // For `ScriptedResponse::before_piece`.
  std::function<void(std::size_t)> hold() {
    return [this](std::size_t) {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, std::chrono::seconds(60), [&] { return let_go_; });
    };
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool let_go_ = false;
};

}  // namespace zarvo::testing
