// The runtime's view of the one Codex client, against a scripted app-server
// in Node.js: requests and their errors, a bounded wait for a silent server,
// the end of its output, and whole turns of a run through it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "claimed_job_fixture.h"
#include "runtime/executor/agent_sdk_job.h"
#include "support/temp_dir.h"
#include "runtime/store/run_waits.h"

namespace zarvo::runtime::executor::testing {
namespace {

using zarvo::testing::ScopedEnv;

// The scripted app-server stands in for the Codex executable.
std::string fake_launcher(const std::filesystem::path& dir) {
  const auto launcher = dir / "codex";
  std::ofstream(launcher) << "#!/bin/sh\nexec /usr/bin/node '" << ZARVO_TEST_SOURCE_DIR
                          << "/fake_codex_app_server.js' \"$@\"\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  return launcher.string();
}

class CodexProcessClientTest : public ClaimedJobTest {
 protected:
  void SetUp() override {
    ClaimedJobTest::SetUp();
    std::filesystem::create_directories(dir_.path() / "project");
    client_ = std::make_unique<SharedCodexClient>(state_);
  }
  // A fresh application state: its client is a new app-server.
  std::unique_ptr<SharedCodexClient> restart() {
    state_.client.reset();
    return std::make_unique<SharedCodexClient>(state_);
  }
  void set_task(const std::string& words) {
    const json::Json snapshot = {{"model", "gpt-5-codex"}, {"workingDirectory", (dir_.path() / "project").string()}};
    exec("UPDATE runs SET config_snapshot_json = '" + json::dump(snapshot) + "', task = '" + words +
         "' WHERE id = '" + job_.run_id + "'");
    exec("UPDATE output_items SET content_json = '[]' WHERE id = (SELECT initiating_message_id FROM runs WHERE id = '" +
         job_.run_id + "')");
  }
  CodexTurnInput input(std::optional<CodexResumeContext> resume = std::nullopt) {
    return {job_, run_record(), token_, std::move(resume), {dir_.path() / "data", std::nullopt}};
  }
  std::string answer_text() {
    return text("SELECT content_json FROM output_items WHERE run_id = '" + job_.run_id +
                "' AND role = 'assistant' ORDER BY created_at DESC LIMIT 1");
  }

  ScopedEnv bin_{"ZARVO_CODEX_BIN", fake_launcher(dir_.path())};
  ScopedEnv home_{"ZARVO_CODEX_HOME", (dir_.path() / "codex-home").string()};
  ScopedEnv timeout_{"ZARVO_CODEX_REQUEST_TIMEOUT_MS", "2000"};
  agent_sdk::AgentSdkState state_;
  std::unique_ptr<SharedCodexClient> client_;
  framework::CancellationToken token_;
};

TEST_F(CodexProcessClientTest, RequestsErrorsAndASilentServer) {
  auto started = client_->request("thread/start", json::Json::object());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["thread"]["id"], "th-fake");
  auto unknown = client_->request("no/such", json::Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), R"(Codex request 3 failed: {"code":-32601,"message":"unknown method no/such"})");
  auto silent = client_->request("never/answers", json::Json::object());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Codex request `never/answers` timed out");
}

TEST_F(CodexProcessClientTest, TheEndOfTheServersOutputEndsTheTurnsReading) {
  auto subscription = client_->subscribe();
  auto exited = client_->request("exit/now", json::Json::object());
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "Codex app-server stdout closed");
  auto next = subscription->next(token_);
  auto* message = std::get_if<json::Json>(&next);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["method"], "zarvo/codex/transportClosed");
  // The next request starts a new app-server.
  auto after = client_->request("thread/start", json::Json::object());
  ASSERT_TRUE(after) << after.error();
}

TEST_F(CodexProcessClientTest, TurnsOfARunThroughTheAppServer) {
  set_task("build it");
  auto done = run_agent_sdk_turn(*client_, input(), {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(run_status(), "completed");
  EXPECT_NE(answer_text().find("Hello from Codex: build it"), std::string::npos) << answer_text();
}

TEST_F(CodexProcessClientTest, ACancelledRunIsNotHeldBySilentInterrupt) {
  ScopedEnv patient("ZARVO_CODEX_REQUEST_TIMEOUT_MS", "60000");
  auto client = restart();
  set_task("stall");
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token_.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = run_agent_sdk_turn(*client, input(), {});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "agent_sdk execution cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(run_status(), "running");  // the job's own cancel path finishes it
}

TEST_F(CodexProcessClientTest, AnApprovedCommandFinishesTheTurnAfterTheResume) {
  set_task("needs approval");
  ASSERT_TRUE(run_agent_sdk_turn(*client_, input(), {}));
  ASSERT_EQ(run_status(), "waiting");
  auto waits = store::list_pending_waits_for_run(db_, job_.run_id);
  ASSERT_TRUE(waits);
  ASSERT_EQ(waits->size(), 1u);
  const auto wait = waits->front();
  EXPECT_EQ(wait.request_payload["codexRequestId"], 901);

  reclaim();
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

  ASSERT_TRUE(client_->respond(901, {{"decision", "accept"}}));
  EXPECT_FALSE(client_->awaits_answer(901, asked)) << "answered once";

  auto restarted = restart();
  EXPECT_FALSE(restarted->awaits_answer(901, asked)) << "a new app-server never asked it";
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
