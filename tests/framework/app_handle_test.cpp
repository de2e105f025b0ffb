#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "framework/app_handle.h"
#include "framework/application.h"

namespace zarvo::framework {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener that waits (the bridge on a full queue) holds up its own emitter
// only: other callers can still listen and unlisten; unlisten of the waiting
// listener itself returns only once its call is over, and it is not called
// again.
TEST(AppHandleEvents, AWaitingListenerHoldsUpOnlyItsEmitter) {
  Application app(AppConfig{"test.events", "T", "0"}, 1, 1);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_calls{0};
  std::atomic<bool> slow_call_over{false};
  auto slow = app.handle().listen([&](std::string_view event, std::string_view) {
    if (event != "slow") return;
    if (slow_calls++ == 0) entered.set_value();
    released.wait_for(10s);
    slow_call_over = true;
  });
  std::thread emitter([&] { app.handle().emit("slow", "1"); });
  entered.get_future().wait();
  // Let the emitter go in any case, so that the old behaviour fails the
  // timing below rather than hanging the test.
  std::thread watchdog([&] {
    std::this_thread::sleep_for(3s);
    if (!slow_call_over) release.set_value();
  });

  auto started = Clock::now();
  std::atomic<int> other_calls{0};
  auto other = app.handle().listen([&](std::string_view, std::string_view) { ++other_calls; });
  ASSERT_TRUE(app.handle().emit("tick", "2"));  // another emitter is not held up either
  app.handle().unlisten(other);
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(other_calls, 1);

  std::atomic<bool> unlisten_returned{false}, call_was_over{false};
  std::thread remover([&] {
    app.handle().unlisten(slow);
    call_was_over = slow_call_over.load();
    unlisten_returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(unlisten_returned);
  if (!slow_call_over && Clock::now() - started < 2500ms) release.set_value();
  remover.join();
  emitter.join();
  watchdog.join();
  EXPECT_TRUE(call_was_over);
  ASSERT_TRUE(app.handle().emit("slow", "3"));
  EXPECT_EQ(slow_calls, 1);
}

// A listener that removes itself while it runs does not wait for itself, and
// is called once; the others still get every event.
TEST(AppHandleEvents, AListenerMayRemoveItself) {
  Application app(AppConfig{"test.events", "T", "0"}, 1, 1);
  int once_calls = 0, all_calls = 0;
  std::uint64_t once = 0;
  once = app.handle().listen([&](std::string_view, std::string_view) {
    ++once_calls;
    app.handle().unlisten(once);
  });
  app.handle().listen([&](std::string_view, std::string_view) { ++all_calls; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app.handle().emit("e", "1"));
  EXPECT_EQ(once_calls, 1);
  EXPECT_EQ(all_calls, 3);
}

}  // namespace
}  // namespace zarvo::framework
