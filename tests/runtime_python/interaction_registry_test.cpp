// The registry of Python runs waiting for the page: delivery, the message
// index, removal, re-registration, and racing answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/executor/interaction_registry.h"

namespace zarvo::runtime::executor {
namespace {

// Builds a successful result whose duration serves as a tag, so a test can tell which of several
// answers reached the receiver.
PythonExecutionResult answer(std::uint64_t duration) {
  PythonExecutionResult r;
  r.success = true;
  r.duration = duration;
  return r;
}

// A lambda and not a constant, so the five seconds start at each use. The limit makes a lost
// wake-up fail the test instead of hanging it.
const auto kSoon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };

TEST(InteractionRegistryTest, UnknownIdsAreNotFoundAndChangeNothing) {
  auto registry = legacy_interaction_registry();
  ASSERT_TRUE(registry);
  // Repeated calls hand out the same object, so code that registers a run and code that answers it
  // meet in one registry.
  EXPECT_EQ(registry.get(), legacy_interaction_registry().get());
  auto resolved = registry->resolve_pending_python_execution("python-never", answer(1));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), "Python execution not found: python-never");
  EXPECT_FALSE(registry->remove_execution("python-never"));
}

// Two runs share a message, so resolving one must take out its own entry and leave the other in
// the message's set. A second answer for the same id gets the not-found error, exactly as an id
// that was never registered.
TEST(InteractionRegistryTest, ResolvingDeliversOnceAndKeepsTheMessageIndex) {
  InteractionRegistry registry;
  auto [s1, r1] = make_python_reply_channel();
  auto [s2, r2] = make_python_reply_channel();
  registry.register_execution("m", "e1", std::move(s1));
  registry.register_execution("m", "e2", std::move(s2));
  EXPECT_EQ(registry.executions_of_message("m"), (std::set<std::string>{"e1", "e2"}));

  ASSERT_TRUE(registry.resolve_pending_python_execution("e1", answer(11)));
  // The wait has to report Received before take is called, which is why this is an ASSERT: after
  // another outcome there is no answer to take.
  ASSERT_EQ(r1.wait(std::nullopt, kSoon()), ReplyWait::Received);
  EXPECT_EQ(r1.take().duration, 11u);
  EXPECT_EQ(registry.executions_of_message("m"), (std::set<std::string>{"e2"}));
  EXPECT_FALSE(registry.message_of("e1"));
  auto again = registry.resolve_pending_python_execution("e1", answer(12));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Python execution not found: e1");

  ASSERT_TRUE(registry.resolve_pending_python_execution("e2", answer(21)));
  EXPECT_TRUE(registry.executions_of_message("m").empty());
  EXPECT_FALSE(registry.is_pending("e2"));
}

TEST(InteractionRegistryTest, RemovalClosesTheChannelAndLaterAnswersAreNotFound) {
  InteractionRegistry registry;
  auto [sender, receiver] = make_python_reply_channel();
  registry.register_execution("m", "e", std::move(sender));
  EXPECT_TRUE(registry.remove_execution("e"));
  // Removal destroys the sender held by the registry, and that wakes the receiver with Closed.
  // Without it the waiter would sit until its deadline and report TimedOut.
  EXPECT_EQ(receiver.wait(std::nullopt, kSoon()), ReplyWait::Closed);
  EXPECT_FALSE(registry.is_pending("e"));
  EXPECT_TRUE(registry.executions_of_message("m").empty());
  EXPECT_FALSE(registry.resolve_pending_python_execution("e", answer(1)));
}

TEST(InteractionRegistryTest, AnswerForAGoneReceiverSucceedsAndLeavesAllTables) {
  InteractionRegistry registry;
  {
    // The inner scope destroys the receiver while the sender lives on in the registry, as when the
    // waiting side has given up.
    auto [sender, receiver] = make_python_reply_channel();
    registry.register_execution("m", "e", std::move(sender));
  }
  // Success means the id was registered, not that somebody read the answer. The entry is cleared
  // from the tables even though the send finds no receiver.
  EXPECT_TRUE(registry.resolve_pending_python_execution("e", answer(1)));
  EXPECT_FALSE(registry.is_pending("e"));
  EXPECT_FALSE(registry.message_of("e"));
  EXPECT_TRUE(registry.executions_of_message("m").empty());
}

TEST(InteractionRegistryTest, RegisteringAnIdAgainClosesTheEarlierWaiter) {
  InteractionRegistry registry;
  auto [first, first_receiver] = make_python_reply_channel();
  auto [second, second_receiver] = make_python_reply_channel();
  registry.register_execution("m", "e", std::move(first));
  // The second registration replaces the sender stored under the id. Dropping the first one closes
  // its channel, so the earlier waiter ends at once and the next answer goes to the newer one.
  registry.register_execution("m", "e", std::move(second));
  EXPECT_EQ(first_receiver.wait(std::nullopt, kSoon()), ReplyWait::Closed);
  EXPECT_EQ(registry.executions_of_message("m"), (std::set<std::string>{"e"}));
  ASSERT_TRUE(registry.resolve_pending_python_execution("e", answer(2)));
  ASSERT_EQ(second_receiver.wait(std::nullopt, kSoon()), ReplyWait::Received);
  EXPECT_EQ(second_receiver.take().duration, 2u);
}

TEST(InteractionRegistryTest, RacingAnswersDeliverExactlyOnce) {
  // Thread timing differs from run to run, so the race is repeated with a fresh registry each
  // round to meet more interleavings.
  for (int round = 0; round < 20; ++round) {
    InteractionRegistry registry;
    auto [sender, receiver] = make_python_reply_channel();
    registry.register_execution("m", "e", std::move(sender));
    // Counts the calls that claimed the entry, by answer or by removal. If the removal wins, no
    // answer is sent, so the test checks this count and not the receiver.
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop changes it while the threads run. Threads
      // 0 to 2 answer and thread 3 removes.
      threads.emplace_back([&, i] {
        if (i == 3) {
          if (registry.remove_execution("e")) ++delivered;
        } else if (registry.resolve_pending_python_execution("e", answer(i))) {
          ++delivered;
        }
      });
    }
    // Joining first makes the count final and keeps the registry and counter alive until no thread
    // uses them.
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_FALSE(registry.is_pending("e"));
  }
}

TEST(InteractionRegistryTest, CancellationOutranksAReadyAnswerAndTimesOutWithoutOne) {
  auto [sender, receiver] = make_python_reply_channel();
  framework::CancellationToken token;
  // The answer is already in the channel when the token is cancelled, so both outcomes are ready
  // and the wait must pick Cancelled.
  ASSERT_TRUE(std::move(sender).send(answer(1)));
  token.cancel();
  EXPECT_EQ(receiver.wait(token, kSoon()), ReplyWait::Cancelled);

  auto [quiet_sender, quiet_receiver] = make_python_reply_channel();
  // Taken before the wait and used for the deadline as well, so the elapsed time below can be
  // compared with the same 50 milliseconds.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quiet_receiver.wait(framework::CancellationToken{}, start + std::chrono::milliseconds(50)),
            ReplyWait::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // The receiver is released: a late answer finds nobody.
  EXPECT_FALSE(std::move(quiet_sender).send(answer(2)));
}

}  // namespace
}  // namespace zarvo::runtime::executor
