#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/application.h"
#include "framework/async_runtime.h"
#include "framework/blocking_command.h"
#include "framework/cancellation.h"
#include "framework/event_loop.h"
#include "framework/managed_state.h"
#include "framework/serial_queue.h"
#include "support/app_dispatch.h"

namespace zarvo::framework {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CallbacksRunOnceAndChildrenFollowTheirParent) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  int calls = 0;
  parent.on_cancel([&] { ++calls; });
  auto removed = parent.on_cancel([&] { calls += 100; });
  parent.remove_callback(removed);
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  parent.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child.is_cancelled());
  // Registering on a cancelled token runs the callback at once.
  parent.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);

  CancellationToken lone;
  lone.child().cancel();
  EXPECT_FALSE(lone.is_cancelled());
}

TEST(CancellationToken, WaitForWakesOnCancelFromAnotherThread) {
  CancellationToken token;
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_TRUE(token.wait_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
  EXPECT_FALSE(CancellationToken().wait_for(1ms));
}

TEST(AsyncRuntime, RunsTasksBlockingWorkAndTimers) {
  AsyncRuntime runtime(2, 2);
  std::promise<int> from_task;
  runtime.spawn([&] { from_task.set_value(7); });
  EXPECT_EQ(from_task.get_future().get(), 7);

  auto blocking = runtime.spawn_blocking([] { return std::string("done"); });
  EXPECT_EQ(blocking.get(), "done");
  auto failing = runtime.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);

  std::promise<void> fired;
  std::atomic<bool> cancelled_ran{false};
  runtime.run_after(10ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
  // A cancelled timer never runs: one due after it has fired and it has not.
  // Its second is far longer than the cancel takes, however loaded the machine.
  auto timer = runtime.run_after(1s, [&] { cancelled_ran = true; });
  timer.cancel();
  std::promise<void> later;
  runtime.run_after(1500ms, [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(cancelled_ran);
}

// The timers' machinery takes descriptors of its own: a runtime made while
// they could be had keeps its timers working once the process has none to
// spare (a first timer asked for then threw on a worker thread and ended the
// program).
TEST(AsyncRuntime, TimersStillWorkOnceTheProcessHasNoDescriptorsToSpare) {
  AsyncRuntime runtime(2, 2);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;  // no new descriptor of any number
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  ASSERT_LT(::dup(0), 0);
  std::promise<void> fired;
  std::optional<AsyncRuntime::Timer> timer;
  std::string failure;
  try {
    timer = runtime.run_after(1ms, [&] { fired.set_value(); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(failure, "");
  EXPECT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
}

// A queue's tasks run one at a time and in order while other work shares the
// pool; a task that throws does not stop the ones after it; a runtime that
// stops with tasks still queued drops them, and what they hold goes with them.
TEST(SerialQueue, RunsItsTasksInOrderOneAtATime) {
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  std::promise<void> done;
  std::atomic<bool> other_ran{false}, other_before_end{false};
  {
    AsyncRuntime runtime(2, 1);
    SerialQueue queue;
    constexpr int tasks = 40;
    for (int i = 0; i < tasks; ++i) {
      queue.post(runtime, [&, i] {
        int now = ++running;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(1ms);
        order.push_back(i);
        --running;
        if (i == 3) throw std::runtime_error("one task fails");
        if (i == tasks - 1) {
          other_before_end = other_ran.load();
          done.set_value();
        }
      });
    }
    runtime.spawn([&] { other_ran = true; });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    runtime.shutdown();
  }
  std::vector<int> expected(40);
  for (int i = 0; i < 40; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(other_before_end) << "the queue kept the other worker";

  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  SerialQueue outlives;
  {
    AsyncRuntime stopped(1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    outlives.post(stopped, [released] { released.wait(); });
    outlives.post(stopped, [held = std::move(held)] {});
    // The runtime stops while the first task still runs: the second never does.
    std::thread releaser([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
    stopped.shutdown();
    releaser.join();
  }
  EXPECT_TRUE(watch.expired()) << "a queued task outlived the runtime";
  // The queue serves a runtime started later.
  AsyncRuntime later(1, 1);
  std::promise<void> ran;
  outlives.post(later, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(EventLoop, RunsPostedWorkInOrderUntilExit) {
  EventLoop loop;
  std::vector<int> seen;
  loop.post([&] { seen.push_back(1); });
  loop.post([&] {
    seen.push_back(2);
    loop.exit(3);
  });
  loop.post([&] { seen.push_back(99); });
  EXPECT_EQ(loop.run(), 3);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(ManagedState, RegistersEachTypeOnce) {
  struct Counter {
    int value = 0;
  };
  ManagedState state;
  EXPECT_EQ(state.get<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(state.manage(first));
  EXPECT_FALSE(state.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(state.get<Counter>()->value, 1);
  EXPECT_EQ(state.get<Counter>(), first);
}

// Calls that wait on outsiders run on threads of their own, as many as wait:
// the shared workers still answer other calls meanwhile. Past that pool's
// bound a call is answered with a refusal, not dropped.
TEST(OutsiderCommands, WaitingOnOutsidersHoldsNoSharedWorker) {
  Application app(AppConfig{"test.outsider", "T", "0"}, 2, 1);
  testing::declare_main_window_commands(app, {"wait_outside", "plain"});
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = false;
  std::size_t waiting = 0;
  app.router().set_outsider_handler("wait_outside", [&](Invocation&) {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return let_go; });
    return ok_null();
  });
  app.router().set_handler("plain", [](Invocation&) { return ok_value(1); });
  auto release = [&] {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  };

  std::vector<std::future<CommandResult>> outside;
  constexpr std::size_t kWaiting = 4;  // twice the shared workers
  for (std::size_t i = 0; i < kWaiting; ++i) outside.push_back(testing::dispatch_command(app, "wait_outside", {}));
  bool all_waiting = false;
  std::size_t began = 0;
  {
    std::unique_lock lock(mutex);
    all_waiting = changed.wait_for(lock, 30s, [&] { return waiting == kWaiting; });
    began = waiting;
  }
  auto plain = testing::dispatch_command(app, "plain", {});
  const bool plain_answered = plain.wait_for(10s) == std::future_status::ready;
  // Filled up: the threads and the queue behind them take a bounded number.
  std::optional<std::string> refusal;
  for (int i = 0; i < 1000 && !refusal; ++i) {
    auto more = testing::dispatch_command(app, "wait_outside", {});
    if (more.wait_for(0s) == std::future_status::ready) {
      auto answer = more.get();
      refusal = answer ? "answered before it was let go" : answer.error();
      continue;
    }
    outside.push_back(std::move(more));
  }
  release();
  ASSERT_TRUE(all_waiting) << began << " of " << kWaiting << " calls began";
  ASSERT_TRUE(plain_answered) << "a plain call waited on the calls waiting outside";
  EXPECT_EQ(plain.get()->text, "1");
  EXPECT_EQ(refusal, "Command wait_outside refused: too many calls are already waiting on outside services");
  for (auto& call : outside) ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
}

// A shutdown waits for the work still waiting on an outsider, as it does for
// the other pools' tasks: what that work uses is gone once it returns.
TEST(OutsiderCommands, ShutdownWaitsForWorkStillWaitingOutside) {
  AsyncRuntime runtime(1, 1);
  std::promise<void> began;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(runtime.spawn_outsider([&] {
    began.set_value();
    std::this_thread::sleep_for(200ms);
    ended = true;
  }));
  began.get_future().wait();
  runtime.shutdown();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(runtime.spawn_outsider([] {}));
}

// A blocking command's answer: the job's value as JSON, null for none, its
// error text as it stands, and a job that throws as the prefix and its text.
TEST(BlockingCommand, AnswersWithTheJobsResult) {
  Application app(AppConfig{"test.blocking", "T", "0"}, 1, 1);
  Invocation call;
  call.app = &app.handle();
  using Result = std::expected<std::vector<int>, std::string>;
  auto on_pool = std::make_shared<std::atomic<bool>>(false);
  const auto caller = std::this_thread::get_id();
  auto value = answer_blocking(call, [=]() -> Result {
    on_pool->store(std::this_thread::get_id() != caller);
    return std::vector<int>{1, 2};
  });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->text, "[1,2]");
  EXPECT_TRUE(on_pool->load());
  auto none = answer_blocking(call, []() -> std::expected<void, std::string> { return {}; });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->text, "null");
  EXPECT_EQ(answer_blocking(call, []() -> Result { return std::unexpected("no such row"); }).error(), "no such row");
  auto thrower = []() -> Result { throw std::runtime_error("boom"); };
  EXPECT_EQ(answer_blocking(call, thrower).error(), "Task error: boom");
  EXPECT_EQ(run_blocking_job(app.handle(), thrower, "").error(), "boom");

  // With one argument read first: the job gets it; a missing one never runs.
  call.command = "lookup";
  call.args = json::Json{{"id", "a7"}};
  auto twice = [](const std::string& id) -> std::expected<std::string, std::string> { return id + id; };
  auto read = answer_blocking_with<std::string>(call, "id", twice);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, R"("a7a7")");
  call.args = json::Json::object();
  EXPECT_EQ(answer_blocking_with<std::string>(call, "id", twice).error(),
            "invalid args `id` for command `lookup`: command lookup missing required key id");
}

}  // namespace
}  // namespace zarvo::framework
