// The agent SDK commands end to end: `zarvo --headless` driving the real Codex
// agent (its pinned npm package, offline, in a fresh home).
#include <gtest/gtest.h>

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
  EXPECT_EQ(processes_with_env(home_entry).size(), 1u);
  zarvo.close_input();
  EXPECT_EQ(zarvo.wait_exit(std::chrono::seconds(15)), 0);
  EXPECT_TRUE(processes_with_env(home_entry).empty());
}

}  // namespace
}  // namespace zarvo::testing
