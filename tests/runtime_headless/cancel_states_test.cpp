// Runs stopped in states the other tests leave out, through a real `zarvo
// --headless`: the thread's next turn goes to a model that refuses a history
// with a tool call left unanswered, as the real services do.
#include <gtest/gtest.h>

#include <thread>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The tests share one shape: bring a run to a given state, stop it, then call next_turn_completes
// on the same thread. Each test has a thread of its own, so no history leaks between them.
class StoppedRuns : public RuntimeHeadlessTest {
 protected:
  // Text, then the first half of a tool call's arguments, then silence.
  static ScriptedResponse call_cut_off() {
    // The arguments stop at `{"ci`, the start of `{"city": ...}`, so they do not parse as JSON and
    // cannot be run as they are.
    const Json call{{"index", 0},
                    {"id", "call_half"},
                    {"type", "function"},
                    {"function", {{"name", "lookup_weather"}, {"arguments", R"({"ci)"}}}};
    ScriptedResponse stalled;
    stalled.content_type = "text/event-stream";
    stalled.pieces = std::vector<BodyPiece>{
        {0ms, sse_data(completion_chunk({{"role", "assistant"}, {"content", "Checking."}}))},
        {50ms, sse_data(completion_chunk({{"tool_calls", Json::array({call})}}))}};
    // The stream stays open without a finish, so the run is still streaming when the test cancels
    // or kills it.
    stalled.stall_after_pieces = true;
    return stalled;
  }
  Json weather_snapshot() const {
    return config_snapshot(Json::array(
        {function_tool("lookup_weather", "Current weather of a city", {{"city", {{"type", "string"}}}}, "weather-server")}));
  }
  // A journal row shows only that some output was stored, perhaps just the text. The call's chunk
  // is scripted 50ms later, so the 400ms pause leaves it ample time to arrive.
  void wait_cut_off(const std::string& run) {
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + run + "'"))
        << zarvo().stderr_text();
    // The call's chunk follows the text's.
    std::this_thread::sleep_for(400ms);
  }
  // The reply is queued before the run starts, so the model has an answer ready. On failure,
  // `step` says which stop came before, next to the run's stored error.
  void next_turn_completes(const std::string& thread, const std::string& step) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Fine."}, 0ms));
    const auto next = start_interaction(thread, "Never mind.", weather_snapshot());
    ASSERT_TRUE(wait_run_status(next, "completed", 15s))
        << step << ": " << query_text("SELECT error_json FROM runs WHERE id = '" + next + "'");
  }
};

TEST_F(StoppedRuns, CancelledWhileAToolCallStreamsThenTheThreadGoesOn) {
  server_.enqueue(FAKE_MODEL_PATH, call_cut_off());
  const auto run = start_interaction("thread-half-call", "Weather?", weather_snapshot());
  wait_cut_off(run);
  ASSERT_TRUE(zarvo().call("runtime_cancel_run", {{"input", {{"runId", run}}}}).contains("ok"));
  ASSERT_TRUE(wait_run_status(run, "cancelled", 8s)) << zarvo().stderr_text();
  next_turn_completes("thread-half-call", "cancelled mid-call");
}

TEST_F(StoppedRuns, CancelledWhileAQuestionWaitsForTheUserThenTheThreadGoesOn) {
  // weather_snapshot does not list request_user_input, yet the call still becomes a human_reply
  // wait. The cancel is held back until that wait is pending; sent sooner, it could hit the run
  // while it is still streaming.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_q", "request_user_input", {{"question", "Which city?"}}));
  const auto run = start_interaction("thread-asked", "Weather?", weather_snapshot());
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE kind = 'human_reply' AND status = 'pending' AND "
                         "run_id = '" + run + "'"))
      << zarvo().stderr_text();
  ASSERT_TRUE(zarvo().call("runtime_cancel_run", {{"input", {{"runId", run}}}}).contains("ok"));
  ASSERT_TRUE(wait_run_status(run, "cancelled", 8s)) << zarvo().stderr_text();
  next_turn_completes("thread-asked", "cancelled while asking");
}

// Some services number their calls afresh in each answer: the second turn's
// call takes the id of the first turn's, which has its result already. The
// cancel still answers the second.
TEST_F(StoppedRuns, CancelledWhileACallUnderAnAnsweredCallsIdWaitsThenTheThreadGoesOn) {
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_0", "request_user_input", {{"question", "Which city?"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_0", "lookup_weather", {{"city", "Oslo"}}));
  const auto run = start_interaction("thread-reused-id", "Weather?", weather_snapshot());
  const std::string of_run = "run_id = '" + run + "'";
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE kind = 'human_reply' AND status = 'pending' AND " + of_run))
      << zarvo().stderr_text();
  // Only the question's wait exists at this point, so the run alone identifies it. After the reply
  // there is a second wait, which is why the next poll also checks for the kind tool_approval.
  const auto question = query_text("SELECT id FROM run_waits WHERE " + of_run);
  ASSERT_TRUE(zarvo().call("runtime_submit_wait_reply", {{"input", {{"waitId", question}, {"text", "Oslo"}}}}).contains("ok"));
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE kind = 'tool_approval' AND status = 'pending' AND " +
                         of_run))
      << zarvo().stderr_text();
  ASSERT_TRUE(zarvo().call("runtime_cancel_run", {{"input", {{"runId", run}}}}).contains("ok"));
  ASSERT_TRUE(wait_run_status(run, "cancelled", 8s)) << zarvo().stderr_text();
  // Two tool results can carry call_0: the user's "Oslo" and the one written by the cancel. The
  // LIKE picks out the second. A count of 0 would mean that the first result was taken as
  // answering both calls.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM output_items WHERE " + of_run +
                        " AND role = 'tool' AND call_id = 'call_0' AND output_text LIKE '%cancel%'"),
            1);
  next_turn_completes("thread-reused-id", "cancelled on a reused call id");
}

TEST_F(StoppedRuns, KilledWhileAToolCallStreamsThenResumedAndTheThreadGoesOn) {
  server_.enqueue(FAKE_MODEL_PATH, call_cut_off());
  const auto run = start_interaction("thread-killed-call", "Weather?", weather_snapshot());
  wait_cut_off(run);
  zarvo().kill_now();
  start_zarvo();
  // After the restart the run stays paused until the thread is resumed, so the next reply can be
  // queued before the model is called again.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE status = 'paused' AND id = '" + run + "'"))
      << zarvo().stderr_text();
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"It is cold."}, 0ms));
  auto resumed = zarvo().call("runtime_resume_thread", {{"input", {{"threadId", "thread-killed-call"}}}});
  ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
  // The model never finished that call: it is asked again, and nothing runs
  // on the call's cut-off arguments.
  ASSERT_TRUE(wait_run_status(run, "completed", 15s))
      << query_text("SELECT COALESCE(group_concat(tool_name || ' ' || status || ' ' || quote(args_json), '; '), '') "
                    "FROM tool_executions WHERE run_id = '" + run + "'")
      << " / " << query_text("SELECT COALESCE(group_concat(request_payload_json), '') FROM run_waits WHERE run_id = '" +
                             run + "'");
  // A complete lookup_weather call would have asked for approval, as in the test above, so any
  // wait here would mean that the cut-off call was taken as real.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + run + "'"), 0);
  // Passes with no executions at all or with cancelled ones only.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM tool_executions WHERE status NOT IN ('cancelled') AND run_id = '" + run +
                        "'"),
            0);
  // One request is the stalled stream and the other the resumed call. This is checked before
  // next_turn_completes, which adds a third.
  EXPECT_EQ(server_.request_count(), 2u);
  // The half call is dropped from the history rather than sent with a made-up result.
  EXPECT_FALSE(mentions(server_.last_request().json_body()["messages"], "call_half")) << server_.last_request().body;
  next_turn_completes("thread-killed-call", "resumed after the kill");
}

}  // namespace
}  // namespace zarvo::testing
