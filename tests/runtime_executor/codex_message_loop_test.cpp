// Reading one Codex turn: which messages belong to the turn, how it ends,
// approvals handed to waits or answered again after a resume, and a
// subscriber that fell behind.
#include <gtest/gtest.h>

#include <thread>

#include "dev_logger/dev_log_test_support.h"
#include "runtime/executor/codex_message_loop.h"

namespace zarvo::runtime::executor {
namespace {

// value() throws when the text does not parse, so a mistyped message stops the test here instead
// of reaching the loop as something else.
json::Json msg(const std::string& text) { return json::parse(text).value(); }

// The loop's steps are replaced by recorders that succeed, so a test checks which messages reached
// which step and what the loop returned. The three steps for replayed approvals stay unset; a test
// that resumes a turn has to set them itself.
class CodexMessageLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    steps_.handle_notification = [this](const json::Json& m) -> CodexStep {
      handled_.push_back(m.value("method", ""));
      return {};
    };
    steps_.complete_file_changes = [this]() -> CodexStep {
      ++completions_;
      return {};
    };
    // The whole message is kept, not just its method, so that a test can tell by its id which
    // approval request became a wait.
    steps_.create_wait = [this](const json::Json& m) -> CodexStep {
      waits_.push_back(m);
      return {};
    };
    // The three-second limit is checked inside the recorder, so each test that makes the loop
    // interrupt a turn also checks how long the interrupt may take.
    steps_.interrupt = [this](const json::Json& params, std::chrono::milliseconds limit) {
      interrupts_.push_back(params);
      EXPECT_EQ(limit, std::chrono::seconds(3));
    };
  }

  // All messages are queued before the loop starts, so one thread is enough. The queue is shared
  // by the runs of a test, and a message that one run leaves unread is still there for the next.
  // Passing nullopt stands for a turn whose id is not known yet.
  CodexStep run(std::vector<std::string> messages, std::optional<std::string> turn_id = "t1") {
    for (const auto& m : messages) subscription_.push(msg(m));
    return run_codex_message_loop(subscription_, {"th1", std::move(turn_id)}, token_, steps_);
  }

  dev_logger::ScopedDevLog dev_log_;
  CodexSubscription subscription_;
  framework::CancellationToken token_;
  CodexLoopSteps steps_;
  std::vector<std::string> handled_;
  std::vector<json::Json> waits_;
  std::vector<json::Json> interrupts_;
  int completions_ = 0;
};

TEST(CodexTurnHelpersTest, TurnMatchTransportAndTerminalTexts) {
  struct Match {
    std::string message;
    std::optional<std::string> turn;
    bool matches;
  };
  // Another thread's id rules a message out even when the turn id fits, while a missing thread id,
  // or one that is not a string such as 7, does not. With turn t1 known, a message must name t1,
  // either as turnId or as turn.id; with no turn known, t2 on the right thread is accepted.
  const Match matches[] = {
      {R"({"method":"x","params":{"threadId":"other","turnId":"t1"}})", "t1", false},
      {R"({"method":"x","params":{"turnId":"t1"}})", "t1", true},
      {R"({"method":"x","params":{"threadId":7,"turn":{"id":"t1"}}})", "t1", true},
      {R"({"method":"x","params":{"threadId":"th1"}})", "t1", false},
      {R"({"method":"x","params":{"threadId":"th1","turnId":"t2"}})", "t1", false},
      {R"({"method":"x","params":{"threadId":"th1","turnId":"t2"}})", std::nullopt, true},
      {R"({"method":"x","threadId":"other"})", std::nullopt, false},
  };
  for (const auto& c : matches) EXPECT_EQ(codex_message_matches_turn(msg(c.message), "th1", c.turn), c.matches) << c.message;

  // The reason is read from params.error and trimmed, so "  broken pipe " becomes "broken pipe". A
  // blank reason, or one outside params, gives the fixed text instead, so the error is not empty.
  EXPECT_EQ(codex_transport_closed_error(msg(R"({"params":{"error":"   "}})")), "Codex app-server transport closed");
  EXPECT_EQ(codex_transport_closed_error(msg(R"({"params":{"error":"  broken pipe "}})")), "broken pipe");
  EXPECT_EQ(codex_transport_closed_error(msg(R"({"error":"top level"})")), "Codex app-server transport closed");

  struct Terminal {
    std::string message;
    std::string result;  // "" for success
  };
  // A status that is missing or not a string counts as success. Otherwise anything but "completed"
  // is an error, including a status the code does not know, which is quoted in the text. Status
  // and error may each sit in the turn or directly in params; an error object without a message is
  // printed as JSON, as with code 3.
  const Terminal terminals[] = {
      {R"({"params":{}})", ""},
      {R"({"params":{"turn":{"status":"completed"}}})", ""},
      {R"({"params":{"turn":{"status":5}}})", ""},
      {R"({"params":{"turn":{"status":"failed","error":{"message":"quota"}}}})", "Codex turn failed: quota"},
      {R"({"params":{"turn":{"status":"interrupted"}}})", "Codex turn interrupted"},
      {R"({"params":{"turn":{"status":"cancelled"},"error":"outer"}})", "Codex turn cancelled: outer"},
      {R"({"params":{"status":"canceled","error":{"code":3}}})", R"(Codex turn canceled: {"code":3})"},
      {R"({"params":{"turn":{"status":"paused"}}})", "Codex turn completed with unsupported terminal status `paused`"},
  };
  for (const auto& c : terminals) {
    auto result = codex_turn_terminal_result(msg(c.message));
    EXPECT_EQ(result ? "" : result.error(), c.result) << c.message;
  }
}

TEST_F(CodexMessageLoopTest, NotificationsOfTheTurnUntilItCompletes) {
  // Only the first and fourth messages belong to turn t1. The completion of t0 is on the same
  // thread and must not end the loop, and the last delta comes after the end and stays unread.
  auto result = run({R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","turnId":"t1","delta":"a"}})",
                     R"({"method":"item/agentMessage/delta","params":{"threadId":"other","turnId":"t1"}})",
                     R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"t0"}}})",
                     R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"t1","status":"completed"}}})",
                     R"({"method":"item/agentMessage/delta","params":{"turnId":"t1"}})"});
  EXPECT_TRUE(result) << result.error();
  // The completion itself also goes to the notification step, after which file changes are
  // completed once.
  EXPECT_EQ(handled_, (std::vector<std::string>{"item/agentMessage/delta", "turn/completed"}));
  EXPECT_EQ(completions_, 1);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(CodexMessageLoopTest, WaysTheLoopEnds) {
  struct Case {
    std::vector<std::string> messages;
    std::string error;
  };
  // The closed transport is obeyed although it names thread "x": it ends the reading whatever
  // thread or turn it mentions, since no further message can come.
  const Case cases[] = {
      {{R"({"method":"zarvo/codex/transportClosed","params":{"threadId":"x","error":" eof "}})"}, "eof"},
      {{R"({"method":"turn/completed","params":{"turnId":"t1","turn":{"status":"failed","error":"boom"}}})"},
       "Codex turn failed: boom"},
  };
  // Each case queues one message and its run consumes it, so the next case starts with an empty
  // queue although the subscription is shared.
  for (const auto& c : cases) {
    auto result = run(c.messages);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Closing comes last because the cases above need the same subscription open. With nothing
  // queued, the loop returns the reason given to close() instead of waiting.
  subscription_.close("client gone");
  auto closed = run({});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Codex event stream closed: client gone");
}

TEST_F(CodexMessageLoopTest, ASubscriberThatFellBehindFailsTheTurnInsteadOfHanging) {
  // The queue holds two messages and five are pushed, so 5 - 2 = 3 are lost. The loss is reported
  // before any kept message is handled, because the completion could be among the lost ones and
  // the loop would then wait for it without end.
  CodexSubscription small(2);
  for (int i = 0; i < 4; ++i) small.push(msg(R"({"method":"item/agentMessage/delta","params":{"turnId":"t1"}})"));
  small.push(msg(R"({"method":"turn/completed","params":{"turnId":"t1"}})"));
  auto result = run_codex_message_loop(small, {"th1", "t1"}, token_, steps_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Codex event stream fell behind: 3 messages were lost");
  EXPECT_TRUE(handled_.empty());
}

TEST_F(CodexMessageLoopTest, CancellationInterruptsAKnownTurn) {
  // The loop blocks on an empty queue, so the cancellation has to come from another thread while
  // it waits.
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token_.cancel();
  });
  auto result = run({});
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "agent_sdk execution cancelled");
  ASSERT_EQ(interrupts_.size(), 1u);
  EXPECT_EQ(json::dump(interrupts_[0]), R"({"threadId":"th1","turnId":"t1"})");

  interrupts_.clear();
  // The token stays cancelled, so this run ends without a second thread. An interrupt has to name
  // its turn; with no turn id there is nothing to name and none is sent.
  auto unknown = run({}, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "agent_sdk execution cancelled");
  EXPECT_TRUE(interrupts_.empty());
}

// A notification the run cannot take (an answer past its bound) fails the
// turn there, and the agent is told to stop it.
TEST_F(CodexMessageLoopTest, ANotificationThatFailsEndsTheTurnAndInterruptsIt) {
  steps_.handle_notification = [this](const json::Json& m) -> CodexStep {
    handled_.push_back(m.value("method", ""));
    return std::unexpected(std::string("too large"));
  };
  // The completion is queued behind the failing delta to show that the loop stops at the failure:
  // only the delta is recorded, and the error comes back unchanged.
  auto result = run({R"({"method":"item/agentMessage/delta","params":{"turnId":"t1","delta":"x"}})",
                     R"({"method":"turn/completed","params":{"turnId":"t1"}})"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "too large");
  EXPECT_EQ(handled_, std::vector<std::string>{"item/agentMessage/delta"});
  ASSERT_EQ(interrupts_.size(), 1u);
  EXPECT_EQ(json::dump(interrupts_[0]), R"({"threadId":"th1","turnId":"t1"})");
}

TEST_F(CodexMessageLoopTest, ApprovalsBecomeWaitsUnlessTheyRepeatTheAnsweredOne) {
  // With a known turn, a request without a turn id is not this turn's.
  auto created = run({R"({"id":4,"method":"item/commandExecution/requestApproval","params":{"threadId":"th1"}})",
                      R"({"id":5,"method":"item/fileChange/requestApproval","params":{"turnId":"t1","itemId":"i1"}})"});
  // Neither message completes the turn, yet the run returns success: creating a wait ends the
  // loop, and the turn goes on after a later resume.
  ASSERT_TRUE(created);
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_[0]["id"], 5);

  waits_.clear();
  std::vector<std::optional<std::int64_t>> answered;
  steps_.matches_replayed = [](const json::Json& m) { return m["params"].value("itemId", "") == "i1"; };
  steps_.answer_replayed = [&](std::optional<std::int64_t> id) -> CodexStep {
    answered.push_back(id);
    return {};
  };
  // Failing to store the new request id must not fail the turn, because the approval itself was
  // still answered. The loop only logs it, which the titles below check.
  steps_.persist_replayed_id = [](const json::Json&) -> CodexStep { return std::unexpected(std::string("db locked")); };
  // The first two repeat the answered item i1 and are answered without a wait; the id "x" is not a
  // number and is passed on as nullopt. The third is for i2, which matches nothing answered
  // before, so it becomes the one wait and ends the run.
  auto resumed = run({R"({"id":9,"method":"item/fileChange/requestApproval","params":{"turnId":"t1","itemId":"i1"}})",
                      R"({"id":"x","method":"item/fileChange/requestApproval","params":{"turnId":"t1","itemId":"i1"}})",
                      R"({"id":10,"method":"item/permissions/requestApproval","params":{"turnId":"t1","itemId":"i2"}})"});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(answered, (std::vector<std::optional<std::int64_t>>{9, std::nullopt}));
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_[0]["id"], 10);
  const auto titles = dev_log_.titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "[Codex] Failed to persist replayed approval request id: db locked"),
            titles.end());

  // A failed answer does end the turn, unlike a failed write of the id: the agent would go on
  // waiting for a decision it never received.
  steps_.answer_replayed = [](std::optional<std::int64_t>) -> CodexStep {
    return std::unexpected(std::string("Codex client unavailable"));
  };
  auto failed = run({R"({"id":11,"method":"item/fileChange/requestApproval","params":{"turnId":"t1","itemId":"i1"}})"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Codex client unavailable");
}

}  // namespace
}  // namespace zarvo::runtime::executor
