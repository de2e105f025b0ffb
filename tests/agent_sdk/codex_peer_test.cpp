// The agent SDK commands end to end: `zarvo --headless` driving the real Codex
// agent (its pinned npm package, offline, in a fresh home); and the one client
// with the real agent: two cold calls, and the agent ended in the middle of a
// request.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "agent_sdk/codex/codex_client.h"

#include "support/bridge_process.h"
#include "support/codex_peer.h"
#include "support/temp_dir.h"

namespace zarvo::testing {
namespace {

using json::Json;

TEST(CodexPeer, TheCommandsAgainstTheRealAgent) {
  ZARVO_REQUIRE_CODEX_PEER();
  TempDir data;
  CodexPeerHome codex_home;
  BridgeProcess zarvo(data.path(), {},
                      {{"ZARVO_CODEX_BIN", codex_peer_binary().string()}, {"ZARVO_CODEX_HOME", codex_home.path().string()}});
  const Json codex = {{"input", {{"sdk", "codex"}}}};

  auto descriptors = zarvo.call("agent_sdk_list_descriptors");
  ASSERT_TRUE(descriptors.contains("ok")) << descriptors.dump();
  EXPECT_EQ(descriptors["ok"][0]["id"], "codex");

  auto status = zarvo.call("agent_sdk_auth_status", codex, std::chrono::seconds(60));
  ASSERT_TRUE(status.contains("ok")) << status.dump() << zarvo.stderr_text();
  EXPECT_EQ(json::dump(status["ok"]),
            R"({"accountEmail":null,"accountPresent":false,"authMode":null,"planType":null,"requiresOpenaiAuth":true,"sdk":"codex"})");

  auto models = zarvo.call("agent_sdk_list_models", codex);
  ASSERT_TRUE(models.contains("ok")) << models.dump();
  ASSERT_EQ(models["ok"].size(), 9u);
  for (const auto& model : models["ok"]) {
    EXPECT_EQ(model["id"], "codex:" + model["rawId"].get<std::string>());
    EXPECT_EQ(model["metadata"]["id"], model["rawId"]);
  }

  // Offline, the device-code request fails at once inside the agent.
  auto login = zarvo.call("agent_sdk_login_start", codex);
  ASSERT_TRUE(login.contains("error")) << login.dump();
  EXPECT_NE(login["error"].get<std::string>().find(R"("code":-32603)"), std::string::npos) << login.dump();

  auto cancel = zarvo.call("agent_sdk_login_cancel", {{"input", {{"sdk", "codex"}, {"loginId", "nope"}}}});
  ASSERT_TRUE(cancel.contains("error")) << cancel.dump();
  EXPECT_TRUE(cancel["error"].get<std::string>().starts_with("Codex request ")) << cancel.dump();
  EXPECT_NE(cancel["error"].get<std::string>().find(R"("code":-32600)"), std::string::npos) << cancel.dump();

  auto completed = zarvo.call("agent_sdk_login_completed", {{"input", {{"sdk", "codex"}, {"loginId", "nope"}}}});
  EXPECT_EQ(completed["error"], "Codex login session is no longer active");
  auto logout = zarvo.call("agent_sdk_logout", {{"sdk", "codex"}});
  ASSERT_TRUE(logout.contains("ok")) << logout.dump();
  EXPECT_TRUE(logout["ok"].is_null());
  EXPECT_EQ(zarvo.call("agent_sdk_logout", {{"sdk", "Codex"}})["error"], "unsupported agent SDK `Codex`");

  // One agent ran, in the home we gave it, and it does not outlive us.
  const std::string home_entry = "CODEX_HOME=" + codex_home.path().string();
  EXPECT_EQ(process_trees_with_env(home_entry).size(), 1u);
  zarvo.close_input();
  EXPECT_EQ(zarvo.wait_exit(std::chrono::seconds(15)), 0);
  EXPECT_TRUE(processes_with_env(home_entry).empty());
}

class CodexPeerClient : public ::testing::Test {
 protected:
  static pid_t pid_of(agent_sdk::codex::CodexClient& client) {
    std::lock_guard lock(client.child_mutex);
    return client.child ? client.child->pid() : -1;
  }
  // Gone for good: ended and reaped (a zombie still answers signal 0).
  static bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::vector<int> agents() const { return process_trees_with_env("CODEX_HOME=" + home_.path().string()); }

  CodexPeerHome home_;
  ScopedEnv bin_{"ZARVO_CODEX_BIN", codex_peer_binary().string()};
  ScopedEnv home_env_{"ZARVO_CODEX_HOME", home_.path().string()};
  agent_sdk::AgentSdkState state_;
};

TEST_F(CodexPeerClient, TwoColdCallsStartOneAgent) {
  ZARVO_REQUIRE_CODEX_PEER();
  auto a = std::async(std::launch::async, [&] { return agent_sdk::codex::ensure_codex_client(state_); });
  auto b = std::async(std::launch::async, [&] { return agent_sdk::codex::ensure_codex_client(state_); });
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(agents(), std::vector<int>{pid_of(**first)});
  agent_sdk::codex::shutdown_codex_client(state_);
  EXPECT_TRUE(agents().empty());
}

// SIGTERM while a request waits (a command the agent runs for 30 s): the
// waiter fails with the end of the output, the subscribers hear it, the next
// call starts another agent and the old one is reaped.
TEST_F(CodexPeerClient, AnAgentEndedMidRequestFailsItsWaiterAndIsReplaced) {
  ZARVO_REQUIRE_CODEX_PEER();
  auto client = agent_sdk::codex::ensure_codex_client(state_);
  ASSERT_TRUE(client) << client.error();
  auto old = std::move(*client);
  const pid_t old_pid = pid_of(*old);
  auto events = old->events->subscribe();
  auto waiting = std::async(std::launch::async, [&] {
    return agent_sdk::codex::codex_request(state_, "command/exec", {{"command", Json::array({"sleep", "30"})}});
  });
  // The agent has the request (it runs the command meanwhile).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(::kill(old_pid, SIGTERM), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Codex app-server stdout closed");
  // Notifications the agent sent before it ended come first.
  std::optional<Json> closing;
  framework::CancellationToken token;
  for (int i = 0; i < 100 && !closing; ++i) {
    auto next = events->next(token);
    auto* message = std::get_if<Json>(&next);
    ASSERT_TRUE(message) << "the subscription ended without the closing notification";
    if (message->value("method", "") == "zarvo/codex/transportClosed") closing = *message;
  }
  ASSERT_TRUE(closing);
  EXPECT_EQ(json::dump(*closing),
            R"({"method":"zarvo/codex/transportClosed","params":{"error":"Codex app-server stdout closed"}})");

  auto models = agent_sdk::codex::codex_request(state_, "model/list", {{"includeHidden", false}, {"limit", 100}});
  ASSERT_TRUE(models) << models.error();
  auto next = agent_sdk::codex::ensure_codex_client(state_);
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(pid_of(**next), old_pid);
  old.reset();
  EXPECT_TRUE(reaped_within(old_pid, std::chrono::seconds(10)));
  EXPECT_EQ(agents(), std::vector<int>{pid_of(**next)});
}

}  // namespace
}  // namespace zarvo::testing
