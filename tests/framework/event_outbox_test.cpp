#include "framework/event_outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/application.h"

namespace zarvo::framework {
namespace {

using namespace std::chrono_literals;

// Events leave in the order they were queued, whichever thread sends them; a
// listener that throws costs its own event only, and later senders go on.
TEST(EventOutbox, EventsLeaveInOrderAndAThrowingListenerHoldsNothing) {
  Application app(AppConfig{"test.outbox", "T", "0"}, 1, 1);
  std::mutex mutex;
  std::vector<std::string> seen;
  bool thrown = false;
  app.handle().listen([&](std::string_view event, std::string_view payload) {
    std::lock_guard lock(mutex);
    seen.push_back(std::string(event) + ":" + std::string(payload));
    if (event == "boom" && !thrown) {
      thrown = true;
      throw std::runtime_error("listener failed");
    }
  });
  EventOutbox outbox;
  const auto first = outbox.queue(app.handle(), "a", "1");
  const auto boom = outbox.queue(app.handle(), "boom", "2");
  // Another thread's later event waits for the earlier ones, not the reverse.
  auto later = std::async(std::launch::async, [&] { outbox.send_until(outbox.queue(app.handle(), "c", "3")); });
  EXPECT_NO_THROW(outbox.send_until(boom));
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready) << "a sender waited on an outbox left taken";
  outbox.send_until(first);  // already out: returns at once
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "boom:2", "c:3"}));
}

}  // namespace
}  // namespace zarvo::framework
