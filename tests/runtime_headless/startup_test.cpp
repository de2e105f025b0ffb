// What a fresh process finds and what it queues itself: the startup recovery
// pauses runs a previous process left behind, never the runs that the first
// commands of this process start.
#include <gtest/gtest.h>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

class RuntimeStartup : public RuntimeHeadlessTest {};

TEST_F(RuntimeStartup, RunsStartedByTheFirstCommandsAreWorkedOnNotPausedAsLeftovers) {
  // The requests go out together as the first lines the process reads: the
  // bridge holds them until setup ends and then runs them at once, side by
  // side with whatever setup left running.
  constexpr int RUNS = 4;
  for (int n = 0; n < RUNS; ++n) server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Done."}, 0ms));
  for (int n = 0; n < RUNS; ++n) {
    const std::string thread = "thread-start-" + std::to_string(n);
    Json request{{"id", 1000 + n},
                 {"cmd", "runtime_start_interaction"},
                 {"args",
                  {{"input",
                    {{"conversationId", thread},
                     {"threadId", thread},
                     {"task", "Say done."},
                     {"inputText", "Say done."},
                     {"configSnapshot", config_snapshot()}}}}}};
    zarvo().send_line(json::dump(request));
  }
  for (int n = 0; n < RUNS; ++n) {
    auto answer = zarvo().next_answer(30s);
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer") << zarvo().stderr_text();
  }

  const std::string completed = "SELECT COUNT(*) FROM runs WHERE status = 'completed'";
  EXPECT_TRUE(eventually(completed, 30s, RUNS)) << zarvo().stderr_text();
  EXPECT_EQ(query_count(completed), RUNS);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type IN ('run.paused', 'job.paused')"), 0)
      << "a run of this process was taken for a leftover of the previous one";
}

}  // namespace
}  // namespace zarvo::testing
