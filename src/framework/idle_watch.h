#pragma once
// A hook run once the process has gone quiet: every call it was told of has
// ended and none began for a while. It runs once for each quiet spell, on a
// worker of the runtime, never on a call's own path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "framework/async_runtime.h"
#include "framework/command.h"

namespace zarvo::framework {

class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  IdleWatch(AsyncRuntime& runtime, std::chrono::milliseconds quiet, std::function<void()> hook);

  // A call begins now; it ends when the responder returned answers it.
  Responder watch(Responder respond);

 private:
  void ended();

  AsyncRuntime& runtime_;
  const std::chrono::milliseconds quiet_;
  const std::function<void()> hook_;
  std::mutex mutex_;
  std::size_t in_flight_ = 0;
  std::uint64_t spell_ = 0;  // moves on as each call begins and as the last ends
  AsyncRuntime::Timer timer_;
};

}  // namespace zarvo::framework
