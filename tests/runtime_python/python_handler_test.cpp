// One Python execution carried to the page and back: the events sent and
// stored, and each way the wait can end.
#include <gtest/gtest.h>

#include <thread>

#include "python_handler_fixture.h"
#include "runtime/executor/python_commands.h"

namespace zarvo::runtime::executor {
namespace {

namespace db = zarvo::database;

// Runs one execute call per check against a fake page whose callback fires inside the emit, so a
// reply can already be waiting when execute starts to wait. Replies go through the shared registry
// that handler() hands over, and that works only because the id is registered before the request
// is emitted. The tests compare three views of each run: the returned result, the events the page
// saw and the rows stored under the message id. The registry outlives a single test, so the
// execution ids differ from test to test.
class PythonHandlerTest : public PythonStoreTest {
 protected:
  // A new sequence per handler means numbering starts at 0 on each call. The emitter keeps a
  // pointer to page_, so a handler must not outlive the fixture.
  PythonExecutionHandler handler(const std::string& message_id, PythonEventAppender append = message_store_appender()) {
    return PythonExecutionHandler(page_.emitter(), message_id, "conv-1", legacy_interaction_registry(),
                                  std::make_shared<PythonEventSequence>(), std::move(append));
  }
  // The file content here is also searched for by value when the stored row is checked, so change
  // both together.
  static PythonExecutionRequest request(std::string id) {
    return PythonExecutionRequest{std::move(id), "print(1)", {"numpy"}, {{"in.txt", "aGk="}}, {"out.png"}};
  }
  // Static, so the captureless page callbacks can call it. ASSERT_TRUE leaves only this helper on
  // failure, not the test that called it.
  static void answer(const std::string& id, bool success, std::optional<std::string> error, std::uint64_t duration) {
    PythonExecutionResultArgs args;
    args.execution_id = id;
    args.success = success;
    args.error = std::move(error);
    args.duration = duration;
    ASSERT_TRUE(resolve_python_execution(std::move(args)));
  }
  // The notice is compared as text, so the key order matters. The parts are pasted in unescaped,
  // so ids and reasons must not need JSON escapes.
  static std::string cancel_notice(const std::string& id, const std::string& message_id, const std::string& reason) {
    return R"({"conversationId":"conv-1","id":")" + id + R"(","messageId":")" + message_id + R"(","reason":")" +
           reason + R"("})";
  }
};

// Cuts from the key through the next comma, so {"seq":0,"timestamp":12,"id":"a"} becomes
// {"seq":0,"id":"a"}. The key must be present and must not come last, or the cut would fail or
// take the closing brace.
std::string without_timestamp(std::string text) {
  auto start = text.find(R"("timestamp":)");
  auto end = text.find(',', start);
  return text.erase(start, end - start + 1);
}

TEST_F(PythonHandlerTest, AnsweredInTimeIsReturnedAsItCameAndRecorded) {
  // A failure reported by the page is still an answer: its error and duration come back unchanged,
  // and a response row is stored.
  page_.on_request = [](const json::Json& r) { answer(r["id"], false, "boom", 9); };
  auto result = handler("exec-1").execute(request("python-a"), 1500, std::nullopt);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "boom");
  EXPECT_EQ(result.duration, 9u);

  auto events = page_.seen();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "python-execution-request");
  EXPECT_EQ(without_timestamp(events[0].second),
            R"({"type":"python_execution_request","seq":0,"id":"python-a","messageId":"exec-1",)"
            R"x("conversationId":"conv-1","code":"print(1)","packages":["numpy"],)x"
            R"("files":[{"name":"in.txt","base64Content":"aGk="}],"timeout":1500,"returnFiles":["out.png"]})");
  auto rows = stored("exec-1");
  ASSERT_EQ(rows.size(), 2u);
  // The store keeps file contents out of the log, as for every event.
  std::string expected_row = without_timestamp(events[0].second);
  // The 4 is the length of the base64 text. The marker comes from the storage code, so its wording
  // is not fixed here.
  expected_row.replace(expected_row.find("aGk="), 4, storage::omitted_marker(4));
  EXPECT_EQ(without_timestamp(rows[0]), expected_row);
  EXPECT_EQ(without_timestamp(rows[1]),
            R"({"type":"python_execution_response","seq":1,"id":"python-a","success":false,"error":"boom","duration":9})");
  EXPECT_FALSE(legacy_interaction_registry()->is_pending("python-a"));
}

TEST_F(PythonHandlerTest, EventsUnderTheRunsMessageGoAfterItsStreamedEvents) {
  // The run's own message already holds its streamed steps at the low
  // numbers; a handler starting its count at 0 must not replace them.
  ASSERT_TRUE(storage::append_message_event("msg-run", db::TextEvent{{0, 1}, "Hello"}));
  // The inner pair is seq, then timestamp. With 0 and 1 taken, the next free number is 2.
  ASSERT_TRUE(storage::append_message_event("msg-run", db::TextEvent{{1, 2}, " world"}));
  page_.on_request = [](const json::Json& r) { answer(r["id"], true, std::nullopt, 3); };
  auto result = handler("msg-run").execute(request("python-b"), 1000, std::nullopt);
  EXPECT_TRUE(result.success);
  auto rows = stored("msg-run");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], R"({"type":"text","seq":0,"timestamp":1,"text":"Hello"})");
  EXPECT_EQ(rows[1], R"({"type":"text","seq":1,"timestamp":2,"text":" world"})");
  // A fresh sequence would offer 0 and 1, but appending moves the request to 2 and the response to
  // 3.
  EXPECT_NE(rows[2].find(R"("type":"python_execution_request","seq":2)"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find(R"("type":"python_execution_response","seq":3)"), std::string::npos) << rows[3];
  // The page is told the number the request was stored under.
  EXPECT_NE(page_.seen()[0].second.find(R"("seq":2)"), std::string::npos);
}

TEST_F(PythonHandlerTest, CancellationEndsTheWaitAndTellsThePage) {
  struct Case {
    const char* name;
    bool cancel_before;
    bool answer_too;  // the answer is ready at the same wake-up
  };
  const Case cases[] = {{"while waiting", false, false}, {"before start", true, false}, {"with an answer", false, true}};
  for (const auto& c : cases) {
    // The rounds share one page, so without this the count of 2 below would include events from
    // earlier rounds.
    page_.events.clear();
    framework::CancellationToken token;
    if (c.cancel_before) token.cancel();
    // Declared outside the callback so the thread outlives it and can be joined below; destroying
    // a joinable thread ends the program.
    std::thread canceller;
    page_.on_request = [&](const json::Json& r) {
      if (c.answer_too) {
        // The answer is delivered first and the cancel follows before the wait begins. The
        // cancelled result expected below shows that cancellation wins when both are ready.
        answer(r["id"], true, std::nullopt, 1);
        token.cancel();
      } else if (!c.cancel_before) {
        canceller = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          token.cancel();
        });
      }
    };
    const std::string id = std::string("python-cancel-") + c.name;
    // The 60 second limit is far beyond the 50 ms delay, so the timeout does not end the wait
    // first. A token cancelled beforehand still lets the request go out, which is why two events
    // are expected in each round.
    auto result = handler("exec-c").execute(request(id), 60'000, token);
    if (canceller.joinable()) canceller.join();
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.error, "Python execution cancelled by runtime") << c.name;
    EXPECT_EQ(result.duration, 0u) << c.name;
    auto events = page_.seen();
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].first, "python-execution-request");
    EXPECT_EQ(events[1].first, "python-execution-cancel");
    EXPECT_EQ(events[1].second, cancel_notice(id, "exec-c", "runtime_cancelled"));
    // A reply after the cancel finds no entry, so it cannot reach a run that has already returned.
    auto late = legacy_interaction_registry()->resolve_pending_python_execution(id, PythonExecutionResult{});
    ASSERT_FALSE(late) << c.name;
    EXPECT_EQ(late.error(), "Python execution not found: " + id);
  }
  // Requests only: no response was recorded for a cancelled execution.
  EXPECT_EQ(stored("exec-c").size(), 3u);
}

TEST_F(PythonHandlerTest, ASecondRegistrationOfTheIdClosesTheFirstWait) {
  page_.on_request = [](const json::Json& r) {
    auto [sender, receiver] = make_python_reply_channel();
    // The new entry takes over the id and the handler's own sender goes away with the old one. The
    // handler's receiver then wakes on a closed channel instead of waiting out its 60 seconds.
    legacy_interaction_registry()->register_execution("other", r["id"], std::move(sender));
  };
  auto result = handler("exec-d").execute(request("python-d"), 60'000, std::nullopt);
  EXPECT_EQ(result.error, "Python execution channel closed unexpectedly");
  EXPECT_FALSE(result.success);
  // Only the request was sent: this ending gives the page no cancel notice.
  EXPECT_EQ(page_.seen().size(), 1u);
  // Clears what the second registration may have left in the shared registry, so later tests do
  // not meet it.
  legacy_interaction_registry()->remove_execution("python-d");
}

TEST_F(PythonHandlerTest, AFailingStoreDoesNotStopTheExecution) {
  page_.on_request = [](const json::Json& r) { answer(r["id"], true, std::nullopt, 4); };
  // Every append fails, for the request as well as the response, yet the page still gets the
  // request and its answer is returned.
  auto failing = [](std::string_view, db::MessageEvent&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("disk full"));
  };
  auto result = handler("exec-e", failing).execute(request("python-e"), 1000, std::nullopt);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.duration, 4u);
  EXPECT_EQ(page_.seen().size(), 1u);
  EXPECT_TRUE(stored("exec-e").empty());
}

TEST_F(PythonHandlerTest, NoAnswerTimesOutAfterTheGraceAndLateAnswersAreRefused) {
  auto start = std::chrono::steady_clock::now();
  // With a limit of 0 the wait is the grace period alone, which gives the lower bound below. The
  // extra 5000 ms leaves room for a slow machine.
  auto result = handler("exec-t").execute(request("python-t"), 0, framework::CancellationToken{});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(PYTHON_WAIT_GRACE_MS));
  EXPECT_LT(waited, std::chrono::milliseconds(PYTHON_WAIT_GRACE_MS + 5000));
  EXPECT_FALSE(result.success);
  // The message names the limit that was asked for, without the grace.
  EXPECT_EQ(result.error, "Python execution timed out after 0ms");
  EXPECT_EQ(result.duration, 0u);
  auto events = page_.seen();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, cancel_notice("python-t", "exec-t", "timeout"));
  PythonExecutionResultArgs late;
  late.execution_id = "python-t";
  auto refused = resolve_python_execution(std::move(late));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Python execution not found: python-t");
  // Only the request row exists; a timeout stores no response.
  EXPECT_EQ(stored("exec-t").size(), 1u);
}

}  // namespace
}  // namespace zarvo::runtime::executor
