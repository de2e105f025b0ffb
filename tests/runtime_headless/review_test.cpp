// A file write that the user reviews before approving, end to end through a
// real `zarvo --headless`: a review for another file than the one the model
// asked to write is refused when it is answered, nothing written and the
// wait still open; a review of the same change lets the call run and the run
// go on.
#include <gtest/gtest.h>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

class RuntimeReview : public RuntimeHeadlessTest {
 protected:
  // Starts a run whose model writes a file, and waits for the review wait.
  std::string run_until_review(const std::string& thread) {
    const Json write_tool = function_tool("zarvo_fs_write", "Write a file", {{"path", {{"type", "string"}}}});
    server_.enqueue(FAKE_MODEL_PATH,
                    streamed_tool_call("call_f", "zarvo_fs_write", {{"path", "notes.md"}, {"content", "draft"}}));
    const auto run_id = start_interaction(thread, "Write my notes.", config_snapshot(Json::array({write_tool})));
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + run_id + "'"))
        << zarvo().stderr_text();
    return run_id;
  }

  Json review_of(const std::string& run_id, const Json& reviewed_input) {
    const std::string of_run = "run_id = '" + run_id + "'";
    return Json{{"approvalType", "file_change_review"},
                {"waitId", query_text("SELECT id FROM run_waits WHERE " + of_run)},
                {"toolCallId", "tool_interaction:" + query_text("SELECT id FROM tool_executions WHERE " + of_run)},
                {"reviewedInput", reviewed_input},
                {"mode", "manual_edit"}};
  }

  Json approve(const Json& review) {
    return zarvo().call("runtime_resolve_wait",
                        {{"input", {{"waitId", review["waitId"]}, {"action", "approve"}, {"payload", review}}}});
  }
};

TEST_F(RuntimeReview, AReviewOfAnotherFileIsRefusedAndAReviewOfTheSameChangeRuns) {
  const auto stray = run_until_review("thread-r1");
  const std::string of_stray = "run_id = '" + stray + "'";
  EXPECT_EQ(query_text("SELECT json_extract(request_payload_json, '$.approvalType') FROM run_waits WHERE " + of_stray),
            "file_change_review");
  auto answered = approve(review_of(stray, {{"path", "other.md"}, {"content", "x"}, {"expectedHash", "h1"}}));
  EXPECT_EQ(answered.value("error", std::string()), "reviewed file input path does not match original tool input")
      << answered.dump();
  EXPECT_EQ(query_text("SELECT status FROM run_waits WHERE " + of_stray), "pending") << "the wait stays open";
  EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + stray + "'"), "waiting");
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type = 'tool.started' AND " + of_stray), 0)
      << "the write never started";
  EXPECT_EQ(server_.request_count(), 1u);

  const auto kept = run_until_review("thread-r2");
  const std::string of_kept = "run_id = '" + kept + "'";
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Saved."}, 0ms));
  answered = approve(review_of(kept, {{"path", "notes.md"}, {"content", "edited"}, {"expectedHash", "h1"}}));
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  ASSERT_TRUE(wait_run_status(kept, "completed")) << zarvo().stderr_text();
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type = 'tool.started' AND " + of_kept), 1);
  EXPECT_EQ(server_.request_count(), 3u) << "the model heard the call's result";
}

}  // namespace
}  // namespace zarvo::testing
