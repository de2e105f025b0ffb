/*
 * Counts calls in flight and, when the last one ends, starts a timer that runs the hook unless
 * another call begins first.
 */
#include "framework/idle_watch.h"

#include <utility>

namespace zarvo::framework {

IdleWatch::IdleWatch(AsyncRuntime& runtime, std::chrono::milliseconds quiet, std::function<void()> hook)
    : runtime_(runtime), quiet_(quiet), hook_(std::move(hook)) {}

Responder IdleWatch::watch(Responder respond) {
  {
    std::lock_guard lock(mutex_);
    ++in_flight_;
    ++spell_;
    timer_.cancel();
  }
  return [self = shared_from_this(), respond = std::move(respond)](CommandResult result) {
    respond(std::move(result));
    self->ended();
  };
}

void IdleWatch::ended() {
  std::lock_guard lock(mutex_);
  if (--in_flight_ > 0) return;
  const auto spell = ++spell_;
  timer_ = runtime_.run_after(quiet_, [weak = weak_from_this(), spell] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // Does not rely on the cancel coming in time: a first call ends at spell 2, the next makes
      // it 3, and the old timer returns.
      if (self->in_flight_ > 0 || self->spell_ != spell) return;
    }
    self->hook_();
  });
}

}  // namespace zarvo::framework
