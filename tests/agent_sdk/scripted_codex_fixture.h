#pragma once
// A test's own Codex app-server: the scripted one in Node.js, started through
// the client as the application starts the agent (`ZARVO_CODEX_BIN`,
// `ZARVO_CODEX_HOME`), with the scenario it reads from its home folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agent_sdk/codex/codex_client.h"
#include "support/temp_dir.h"

namespace zarvo::agent_sdk::testing {

using zarvo::testing::ScopedEnv;
using zarvo::testing::TempDir;

class ScriptedCodexTest : public ::testing::Test {
 protected:
  ScriptedCodexTest() {
    std::filesystem::create_directories(home());
    std::ofstream(launcher_) << "#!/bin/sh\nexec /usr/bin/node '" << ZARVO_SCRIPTED_CODEX << "' \"$@\"\n";
    std::filesystem::permissions(launcher_, std::filesystem::perms::owner_all);
  }
  void scenario(const json::Json& value) { std::ofstream(home() / "scenario.json") << json::dump(value); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  // The lines the app-server read, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::ifstream in(home() / "received.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::shared_ptr<codex::CodexClient> client() {
    auto client = codex::ensure_codex_client(state_);
    if (!client) ADD_FAILURE() << client.error();
    return client ? *client : nullptr;
  }
  pid_t pid_of(codex::CodexClient& client) {
    std::lock_guard lock(client.child_mutex);
    return client.child ? client.child->pid() : -1;
  }
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // Whether `pid` is no process of ours within `limit` (killed and reaped).
  static bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!gone(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  TempDir dir_;
  std::filesystem::path launcher_ = dir_.path() / "codex";
  ScopedEnv bin_{"ZARVO_CODEX_BIN", launcher_.string()};
  ScopedEnv home_env_{"ZARVO_CODEX_HOME", (dir_.path() / "home").string()};
  ScopedEnv timeout_{"ZARVO_CODEX_REQUEST_TIMEOUT_MS", "3000"};
  AgentSdkState state_;
};

}  // namespace zarvo::agent_sdk::testing
