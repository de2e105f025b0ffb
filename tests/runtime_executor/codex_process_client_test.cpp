// The Codex client over a child process, against a scripted app-server in
// Node.js: requests and their errors, a bounded wait for a silent server, the
// end of its output, and whole turns of a run through it.
#include <gtest/gtest.h>

#include <thread>

#include "claimed_job_fixture.h"
#include "runtime/executor/codex_process_client.h"
#include "runtime/store/run_waits.h"

namespace zarvo::runtime::executor::testing {
namespace {

// The tests need Node.js at this fixed path; the script is found through the source directory set
// at build time, so the working directory does not matter.
mcp::StdioCommand fake_server() {
  return {"/usr/bin/node", {std::string(ZARVO_TEST_SOURCE_DIR) + "/fake_codex_app_server.js", "app-server", "--stdio"}};
}

// Each test talks to a child process of its own, on top of the claimed job and database of the
// base fixture, so pending requests and request ids do not carry over between tests.
class CodexProcessClientTest : public ClaimedJobTest {
 protected:
  void SetUp() override {
    ClaimedJobTest::SetUp();
    // The directory must exist before a turn runs, since set_task() names it as the run's working
    // directory. The 2000 ms given to the client below limit each request, which keeps the
    // silent-server test short.
    std::filesystem::create_directories(dir_.path() / "project");
    auto client = CodexProcessClient::start(fake_server(), std::chrono::milliseconds(2000));
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }
  // The words are placed in the SQL text as they are, so they must not contain a single quote.
  // They also choose what the scripted server does, such as stalling or asking for approval.
  void set_task(const std::string& words) {
    const json::Json snapshot = {{"model", "gpt-5-codex"}, {"workingDirectory", (dir_.path() / "project").string()}};
    exec("UPDATE runs SET config_snapshot_json = '" + json::dump(snapshot) + "', task = '" + words +
         "' WHERE id = '" + job_.run_id + "'");
    // The content of the message that started the run is emptied, which leaves the task as the
    // only text the test supplies for the turn.
    exec("UPDATE output_items SET content_json = '[]' WHERE id = (SELECT initiating_message_id FROM runs WHERE id = '" +
         job_.run_id + "')");
  }
  // The run record is fetched at the call, so set_task() or reclaim() has to come before it.
  CodexTurnInput input(std::optional<CodexResumeContext> resume = std::nullopt) {
    return {job_, run_record(), token_, std::move(resume), {dir_.path() / "data", std::nullopt}};
  }
  std::string answer_text() {
    return text("SELECT content_json FROM output_items WHERE run_id = '" + job_.run_id +
                "' AND role = 'assistant' ORDER BY created_at DESC LIMIT 1");
  }

  std::unique_ptr<CodexProcessClient> client_;
  framework::CancellationToken token_;
};

TEST_F(CodexProcessClientTest, RequestsErrorsAndASilentServer) {
  auto started = client_->request("thread/start", json::Json::object());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["thread"]["id"], "th-fake");
  auto unknown = client_->request("no/such", json::Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown method no/such");
  // The server's own error text is passed on as it is, while a request without an answer fails
  // with a text naming its method once the 2000 ms are over. The same client serves all three
  // requests, so one failure does not end the connection.
  auto silent = client_->request("never/answers", json::Json::object());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Codex request `never/answers` timed out");
}

TEST_F(CodexProcessClientTest, TheEndOfTheServersOutputEndsTheTurnsReading) {
  // Subscribed before the server is told to exit, so that the closing message has a reader. The
  // request's own result is ignored, as the process may be gone before it answers.
  auto subscription = client_->subscribe();
  (void)client_->request("exit/now", json::Json::object());
  auto next = subscription->next(token_);
  auto* message = std::get_if<json::Json>(&next);
  ASSERT_TRUE(message);
  // The end of the output arrives as an ordinary message, the same one on which the message loop
  // ends a turn.
  EXPECT_EQ((*message)["method"], "zarvo/codex/transportClosed");
  auto after = client_->request("thread/start", json::Json::object());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().starts_with("Codex app-server transport closed")) << after.error();
}

TEST_F(CodexProcessClientTest, TurnsOfARunThroughTheAppServer) {
  set_task("build it");
  auto done = run_agent_sdk_turn(*client_, input(), {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(run_status(), "completed");
  EXPECT_NE(answer_text().find("Hello from Codex: build it"), std::string::npos) << answer_text();
}

TEST_F(CodexProcessClientTest, ACancelledRunIsNotHeldBySilentInterrupt) {
  // This client allows 60 seconds per request, so an interrupt held to that limit would miss the
  // five-second bound below. The loop gives the interrupt three seconds of its own: 0.3 s until
  // the cancel plus 3 s is about 3.3 s.
  auto client = CodexProcessClient::start(fake_server(), std::chrono::seconds(60));
  ASSERT_TRUE(client) << client.error();
  set_task("stall");
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token_.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = run_agent_sdk_turn(**client, input(), {});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "agent_sdk execution cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(run_status(), "running");  // the job's own cancel path finishes it
}

TEST_F(CodexProcessClientTest, AnApprovedCommandFinishesTheTurnAfterTheResume) {
  set_task("needs approval");
  // A turn that stops for an approval still returns success; only the run's status shows that it
  // is waiting.
  ASSERT_TRUE(run_agent_sdk_turn(*client_, input(), {}));
  ASSERT_EQ(run_status(), "waiting");
  auto waits = store::list_pending_waits_for_run(db_, job_.run_id);
  ASSERT_TRUE(waits);
  ASSERT_EQ(waits->size(), 1u);
  const auto wait = waits->front();
  EXPECT_EQ(wait.request_payload["codexRequestId"], 901);

  reclaim();
  // The resume carries the stored payload, whose codexRequestId 901 tells which request to answer.
  // The user's "approve" reaches the server as "accept", which its answer repeats.
  auto resumed = run_agent_sdk_turn(*client_, input(CodexResumeContext{wait.id, "approve", wait.request_payload}), {});
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(run_status(), "completed");
  EXPECT_NE(answer_text().find("Command accept."), std::string::npos) << answer_text();
}

// Request ids are counted per app-server: only a request this one asked, for
// the same thread, turn and item, and not answered yet, may be answered.
TEST_F(CodexProcessClientTest, OnlyRequestsThisAppServerAskedAwaitAnAnswer) {
  set_task("needs approval");
  ASSERT_TRUE(run_agent_sdk_turn(*client_, input(), {}));
  ASSERT_EQ(run_status(), "waiting");
  const json::Json asked = {{"threadId", "th-fake"}, {"turnId", "tu-1"}, {"itemId", "cmd-1"}};
  EXPECT_TRUE(client_->awaits_answer(901, asked));
  EXPECT_FALSE(client_->awaits_answer(902, asked));
  EXPECT_FALSE(client_->awaits_answer(901, {{"threadId", "th-fake"}, {"turnId", "tu-7"}}));

  // A restarted server counts its ids afresh, so 901 could later belong to another request. The
  // new client therefore knows nothing of what the old one was asked, even with the same thread,
  // turn and item.
  auto restarted = CodexProcessClient::start(fake_server(), std::chrono::milliseconds(2000));
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_FALSE((*restarted)->awaits_answer(901, asked)) << "a new app-server never asked it";

  // Answering removes the request, so a second answer to the same id is refused by the check.
  ASSERT_TRUE(client_->respond(901, {{"decision", "accept"}}));
  EXPECT_FALSE(client_->awaits_answer(901, asked)) << "answered once";
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
