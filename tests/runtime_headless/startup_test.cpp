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

// Standard output is the bridge's channel: a fresh data folder's first start
// writes nothing on it before the first answer, and says nothing of tables
// that its own schema has just made.
TEST_F(RuntimeStartup, AFreshStartWritesOnlyAnswersOnStandardOutput) {
  zarvo().send_line(R"({"id": 7, "cmd": "encode_base64", "args": {"data": [104, 105]}})");
  std::vector<std::string> lines;
  for (;;) {
    auto line = zarvo().read_line(30s);
    ASSERT_TRUE(line) << "no answer; lines so far:\n" << ::testing::PrintToString(lines);
    lines.push_back(*line);
    auto parsed = json::parse(*line);
    ASSERT_TRUE(parsed && parsed->is_object()) << "not a JSON line: " << *line;
    if (parsed->contains("id")) break;
  }
  EXPECT_EQ(lines.back(), R"({"id":7,"ok":"aGk="})");
  EXPECT_EQ(zarvo().stderr_text().find("already exists"), std::string::npos) << zarvo().stderr_text();
}

}  // namespace
}  // namespace zarvo::testing
