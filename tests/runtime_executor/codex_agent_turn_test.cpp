// A Codex turn of a run against a scripted app-server: the thread recorded
// and resumed, the turn's message streamed and completing the run, an
// approval suspending it, and the resumed turn answering Codex.
#include <gtest/gtest.h>

#include <map>

#include "claimed_job_fixture.h"
#include "runtime/executor/codex_agent_turn.h"
#include "runtime/store/run_waits.h"

namespace zarvo::runtime::executor::testing {
namespace {

json::Json msg(const std::string& text) { return json::parse(text).value(); }

// Answers requests from a script and, when a turn starts or an answer is
// sent, plays the messages queued for that moment.
class FakeCodex : public CodexClient {
 public:
  using CodexClient::request;
  // Each call is recorded before its result is looked up, so a refused method still shows in
  // methods(). The script is played before the reply is returned: when the caller learns its turn
  // id, the messages of that turn already lie in the subscription.
  std::expected<json::Json, std::string> request(std::string_view method, const json::Json& params,
                                                 std::optional<std::chrono::milliseconds>) override {
    requests.emplace_back(std::string(method), params);
    auto it = results.find(std::string(method));
    if (it == results.end()) return std::unexpected(fmt::format("no such method {}", method));
    // A restarted app-server speaks first when the thread is resumed.
    if (method == "turn/start" || (restarted && method == "thread/resume")) play();
    return it->second;
  }
  // Playing the script after an answer lets a test queue what Codex says once it has the decision.
  std::expected<void, std::string> respond(std::int64_t id, const json::Json& result) override {
    responses.emplace_back(id, result);
    play();
    return {};
  }
  // Decides which way a resumed turn delivers its decision: true lets the stored request id be
  // answered directly, false makes the turn wait for the approval to be asked again.
  bool awaits_answer(std::int64_t, const json::Json&) override { return !restarted; }
  // The fake keeps the newest subscription and pushes into that one. A turn must subscribe before
  // it sends turn/start, because play() with a non-empty script dereferences this pointer.
  std::shared_ptr<CodexSubscription> subscribe() override {
    subscription = std::make_shared<CodexSubscription>();
    return subscription;
  }
  // Clearing the script makes it play once. A later answer in the same turn then finds nothing
  // queued and does not repeat the messages.
  void play() {
    for (const auto& m : script) subscription->push(msg(m));
    script.clear();
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& [m, p] : requests) out.push_back(m);
    return out;
  }

  // Replies by method name. A method with no entry is refused, so erasing one is how a test makes
  // Codex reject it.
  std::map<std::string, json::Json> results;
  std::vector<std::string> script;
  std::vector<std::pair<std::string, json::Json>> requests;
  std::vector<std::pair<std::int64_t, json::Json>> responses;
  std::shared_ptr<CodexSubscription> subscription;
  // An app-server started after the approval was asked: it holds none of
  // the earlier requests.
  bool restarted = false;
};

class CodexAgentTurnTest : public ClaimedJobTest {
 protected:
  void SetUp() override {
    ClaimedJobTest::SetUp();
    std::filesystem::create_directories(dir_.path() / "project");
    // The model carries a "codex:" prefix and the system text has outer spaces so that the first
    // test can see both removed before they reach Codex.
    const json::Json snapshot = {{"backend", "agent_sdk"},
                                 {"model", "codex:gpt-5-codex"},
                                 {"workingDirectory", (dir_.path() / "project").string()},
                                 {"system", "  Be careful.  "}};
    // Must be stored before input() is called, since the turn gets its configuration from the run
    // record read there.
    exec("UPDATE runs SET config_snapshot_json = '" + json::dump(snapshot) + "' WHERE id = '" + job_.run_id + "'");
    codex_.results["thread/start"] = msg(R"({"thread":{"id":"th-1"}})");
    codex_.results["turn/start"] = msg(R"({"turn":{"id":"tu-1"}})");
    // Scripted for every test, so an interrupt sent by a turn is not refused as an unknown method.
    codex_.results["turn/interrupt"] = json::Json::object();
  }
  // Reads the run afresh on each call, so status or snapshot changes made with exec() just before
  // are seen by the turn.
  CodexTurnInput input(std::optional<CodexResumeContext> resume = std::nullopt) {
    return CodexTurnInput{job_, run_record(), token_, std::move(resume), {dir_.path() / "data", std::nullopt}};
  }

  FakeCodex codex_;
  framework::CancellationToken token_;
  // Left at its defaults, which finish the run for real; a test that must keep the run open
  // replaces a step in its own copy.
  CodexTurnSteps steps_;
};

TEST_F(CodexAgentTurnTest, ANewTurnStreamsAndCompletesTheRun) {
  codex_.script = {R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","delta":"Done "}})",
                   R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","delta":"it."}})",
                   R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","status":"completed"}}})"};
  // The two deltas, "Done " and "it.", have to end up as the one stored text "Done it.", and the
  // run's status comes from the real finalize step.
  auto done = run_agent_sdk_turn(codex_, input(), steps_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(codex_.methods(), (std::vector<std::string>{"thread/start", "turn/start"}));
  const auto& thread_params = codex_.requests[0].second;
  EXPECT_EQ(thread_params["model"], "gpt-5-codex");
  EXPECT_EQ(thread_params["developerInstructions"], "Be careful.");
  EXPECT_EQ(thread_params["approvalPolicy"], "untrusted");
  EXPECT_EQ(json::dump(codex_.requests[1].second["input"]),
            R"([{"text":"hello","text_elements":[],"type":"text"}])");
  EXPECT_EQ(run_status(), "completed");
  EXPECT_EQ(text("SELECT external_thread_id FROM agent_sdk_sessions WHERE zarvo_thread_id = 'conv'"), "th-1");
  EXPECT_NE(text("SELECT content_json FROM output_items WHERE run_id = '" + job_.run_id +
                 "' AND role = 'assistant'").find("Done it."),
            std::string::npos);
}

TEST_F(CodexAgentTurnTest, StoredThreadIsResumedOrReplaced) {
  // A first turn records the thread.
  codex_.script = {R"({"method":"turn/completed","params":{"turnId":"tu-1"}})"};
  CodexTurnSteps quiet;
  // Reports success without touching the run. The row stays as claimed, which lets the same claim
  // drive three turns in this test; the default step would complete the run after the first.
  quiet.finalize = [](const finalize::SuccessRequest&) -> std::expected<finalize::FinalizeOutcome, std::string> {
    return finalize::FinalizeOutcome::Finalized;
  };
  ASSERT_TRUE(run_agent_sdk_turn(codex_, input(), quiet));
  // Kept to prove at the end that the replacement thread went into this row and not into a second
  // one.
  const std::string row_id = text("SELECT id FROM agent_sdk_sessions");

  codex_.requests.clear();
  // An empty object is enough of a reply: the thread id comes from the stored session, so no
  // thread/start follows.
  codex_.results["thread/resume"] = json::Json::object();
  codex_.script = {R"({"method":"turn/completed","params":{"turnId":"tu-1"}})"};
  ASSERT_TRUE(run_agent_sdk_turn(codex_, input(), quiet));
  EXPECT_EQ(codex_.methods(), (std::vector<std::string>{"thread/resume", "turn/start"}));
  EXPECT_EQ(codex_.requests[0].second["threadId"], "th-1");
  EXPECT_EQ(codex_.requests[0].second["excludeTurns"], true);

  // Codex no longer knows the thread: a new one replaces it in the same row.
  codex_.requests.clear();
  // thread/resume now fails with "no such method". The turn must take that as a lost thread and go
  // on to thread/start instead of failing.
  codex_.results.erase("thread/resume");
  codex_.results["thread/start"] = msg(R"({"thread":{"id":"th-2"}})");
  codex_.script = {R"({"method":"turn/completed","params":{"turnId":"tu-1"}})"};
  ASSERT_TRUE(run_agent_sdk_turn(codex_, input(), quiet));
  EXPECT_EQ(codex_.methods(), (std::vector<std::string>{"thread/resume", "thread/start", "turn/start"}));
  EXPECT_EQ(text("SELECT id || '|' || external_thread_id FROM agent_sdk_sessions"), row_id + "|th-2");
}

TEST_F(CodexAgentTurnTest, AnApprovalSuspendsTheRunAndTheResumedTurnAnswersIt) {
  // The script has no turn/completed, so the turn has to end on the approval request itself.
  codex_.script = {
      R"({"method":"item/agentMessage/delta","params":{"turnId":"tu-1","delta":"Let me run it."}})",
      R"({"id":41,"method":"item/commandExecution/requestApproval",)"
      R"("params":{"threadId":"th-1","turnId":"tu-1","itemId":"cmd-1","command":["make"]}})"};
  ASSERT_TRUE(run_agent_sdk_turn(codex_, input(), steps_));
  EXPECT_EQ(run_status(), "waiting");
  auto waits = store::list_pending_waits_for_run(db_, job_.run_id);
  ASSERT_TRUE(waits);
  ASSERT_EQ(waits->size(), 1u);
  const auto wait = waits->front();
  // The wait names the message that was being streamed. Its stored content shows the command as
  // awaiting confirmation, and the resumed turn uses the same payload as its context.
  ASSERT_TRUE(wait.request_payload.contains("streamOutputItemId"));
  EXPECT_NE(text("SELECT content_json FROM output_items WHERE id = '" +
                 wait.request_payload["streamOutputItemId"].get<std::string>() + "'")
                .find("awaiting_confirmation"),
            std::string::npos);

  // The user approves; a new claim of the run continues the turn.
  reclaim();
  // Cleared so that methods() below lists the calls of the resumed turn alone.
  codex_.requests.clear();
  codex_.results["thread/resume"] = json::Json::object();
  // Played when the answer to request 41 is sent, as the fake was not restarted and no turn/start
  // occurs. Its first message asks about the same item again under id 57, which the decision
  // already taken must settle without a new wait.
  codex_.script = {
      R"({"id":57,"method":"item/commandExecution/requestApproval","params":{"turnId":"tu-1","itemId":"cmd-1"}})",
      R"({"method":"item/completed","params":{"turnId":"tu-1","item":{"type":"commandExecution","id":"cmd-1",)"
      R"("command":"make","exitCode":0}}})",
      R"({"method":"item/agentMessage/delta","params":{"turnId":"tu-1","delta":" Built."}})",
      R"({"method":"turn/completed","params":{"turnId":"tu-1"}})"};
  auto resumed = run_agent_sdk_turn(codex_, input(CodexResumeContext{wait.id, "approve", wait.request_payload}), steps_);
  ASSERT_TRUE(resumed) << resumed.error();
  // No turn/start: the suspended turn goes on, and starting another would send the user's input a
  // second time.
  EXPECT_EQ(codex_.methods(), (std::vector<std::string>{"thread/resume"}));
  // One answer goes to the stored id 41 and one to the repeated request 57.
  ASSERT_EQ(codex_.responses.size(), 2u);
  EXPECT_EQ(codex_.responses[0].first, 41);
  EXPECT_EQ(json::dump(codex_.responses[0].second), R"({"decision":"accept"})");
  EXPECT_EQ(codex_.responses[1].first, 57);
  EXPECT_EQ(run_status(), "completed");
  // Newest first, so the check reads the assistant message as the resumed turn left it.
  auto final_text = text("SELECT content_json FROM output_items WHERE run_id = '" + job_.run_id +
                         "' AND role = 'assistant' ORDER BY created_at DESC LIMIT 1");
  // One text part per text block: the command came between the two.
  EXPECT_NE(final_text.find(R"("text":"Let me run it.")"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find(R"("text":" Built.")"), std::string::npos) << final_text;
}

TEST_F(CodexAgentTurnTest, ADecisionReachesARestartedAppServerOnlyWhenItAsksAgain) {
  codex_.script = {R"({"id":41,"method":"item/commandExecution/requestApproval",)"
                   R"("params":{"threadId":"th-1","turnId":"tu-1","itemId":"cmd-1"}})"};
  ASSERT_TRUE(run_agent_sdk_turn(codex_, input(), steps_));
  auto waits = store::list_pending_waits_for_run(db_, job_.run_id);
  ASSERT_TRUE(waits && waits->size() == 1u);
  reclaim();

  // Changes two things in the fake: awaits_answer() turns false, and the script plays on
  // thread/resume. Without the second the turn would get no messages, because it sends neither
  // turn/start nor a first answer that could trigger them.
  codex_.restarted = true;
  codex_.results["thread/resume"] = json::Json::object();
  // The new app-server asks the same approval again, under its own id.
  codex_.script = {
      R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"turnId":"tu-1","itemId":"cmd-1"}})",
      R"({"method":"turn/completed","params":{"turnId":"tu-1"}})"};
  const auto& wait = waits->front();
  auto resumed = run_agent_sdk_turn(codex_, input(CodexResumeContext{wait.id, "approve", wait.request_payload}), steps_);
  ASSERT_TRUE(resumed) << resumed.error();
  // The single answer must carry id 3, the number under which the new process knows the approval.
  ASSERT_EQ(codex_.responses.size(), 1u) << "the stale id 41 is not answered blindly";
  EXPECT_EQ(codex_.responses[0].first, 3);
  EXPECT_EQ(json::dump(codex_.responses[0].second), R"({"decision":"accept"})");
  EXPECT_EQ(run_status(), "completed");
}

// With a promptAssembly present its staticSystem is used and the plain "system" text is not.
// Contents are trimmed, and a part that is blank after trimming is left out together with its tag,
// so "x" and "y" do not appear.
TEST_F(CodexAgentTurnTest, PromptAssemblyGivesInstructionsAndTheUserPrefix) {
  const json::Json snapshot = msg(R"({"system":"ignored","promptAssembly":{"staticSystem":"  Rules.  ",
      "stableContextParts":[{"kind":"memory","content":" likes tea "},{"kind":"x","content":"  "}],
      "currentUserPrefixParts":[{"kind":"time","content":" noon "},{"kind":"y","content":""}]}})");
  EXPECT_EQ(build_codex_developer_instructions(snapshot),
            "Rules.\n\n<stable_thread_context kind=\"memory\">\nlikes tea\n</stable_thread_context>");
  EXPECT_EQ(render_codex_user_prefix(snapshot), "<current_user_context kind=\"time\">\nnoon\n</current_user_context>");
  // Blank instructions give no value at all rather than an empty string, and a snapshot without
  // promptAssembly has no user prefix.
  EXPECT_EQ(build_codex_developer_instructions(msg(R"({"system":"  "})")), std::nullopt);
  EXPECT_EQ(render_codex_user_prefix(msg(R"({"system":"s"})")), std::nullopt);
}

TEST_F(CodexAgentTurnTest, RefusedBeforeAnythingIsSent) {
  // Replaces the whole snapshot, so the backend set in SetUp is gone and the name in "sdk" is the
  // one judged. It does not pass as `Codex`, and the check has to come before the first request,
  // or a thread would be left behind for a run that cannot proceed.
  exec("UPDATE runs SET config_snapshot_json = '{\"sdk\":\"Codex\",\"model\":\"m\"}' WHERE id = '" + job_.run_id + "'");
  auto refused = run_agent_sdk_turn(codex_, input(), steps_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported agent SDK backend `Codex`");
  EXPECT_TRUE(codex_.requests.empty());
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
