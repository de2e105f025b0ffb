#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/async_runtime.h"
#include "framework/idle_watch.h"

namespace zarvo::framework {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuiet = 200ms;

bool runs_reach(const std::atomic<int>& runs, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runs.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The hook never runs while a call is in flight (whatever the timing), once
// the last call has ended and the quiet time passed, and only once for each
// quiet spell.
TEST(IdleWatch, RunsOnceForEachQuietSpellAndNeverWhileACallIsInFlight) {
  AsyncRuntime runtime(2, 1);
  std::atomic<int> runs{0};
  auto watch = std::make_shared<IdleWatch>(runtime, kQuiet, [&] { ++runs; });
  int answered = 0;
  auto call = [&] { return watch->watch([&](CommandResult) { ++answered; }); };

  auto first = call(), second = call();
  first(ok_null());
  std::this_thread::sleep_for(3 * kQuiet);
  EXPECT_EQ(runs.load(), 0) << "a call is still in flight";
  second(ok_null());
  // A call begun as the last one ended holds the hook off until it ends too.
  auto third = call();
  std::this_thread::sleep_for(3 * kQuiet);
  EXPECT_EQ(runs.load(), 0) << "a call is still in flight";
  third(ok_null());
  ASSERT_TRUE(runs_reach(runs, 1));
  std::this_thread::sleep_for(3 * kQuiet);
  EXPECT_EQ(runs.load(), 1) << "once for the spell";

  call()(ok_null());
  ASSERT_TRUE(runs_reach(runs, 2)) << "a new spell runs it again";
  EXPECT_EQ(answered, 4) << "every call is answered";
  runtime.shutdown();
}

}  // namespace
}  // namespace zarvo::framework
