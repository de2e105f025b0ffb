// Codex runs against an app-server that misbehaves: lines that never end or
// are no UTF-8, floods of lines, notifications, log output, values deep,
// wide or huge, answers nobody asked for, an answer past every bound, a turn
// never answered, a child that closes its output or exits mid-turn, and one
// deaf to SIGTERM. Each run ends within a bounded time with the error it
// should have (or its answer), and quitting ends the child.
#include <signal.h>

#include <fstream>
#include <thread>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

class HostileCodexRun : public RuntimeHeadlessTest {
 protected:
  HostileCodexRun() {
    const auto launcher = home_.path() / "codex";
    std::ofstream(launcher) << "#!/bin/sh\nexec /usr/bin/node '" << ZARVO_HOSTILE_CODEX_APP_SERVER << "' \"$@\"\n";
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(codex_home());
    std::filesystem::create_directories(home_.path() / "project");
    extra_env_["ZARVO_CODEX_BIN"] = launcher.string();
    extra_env_["ZARVO_CODEX_HOME"] = codex_home().string();
    extra_env_["ZARVO_CODEX_REQUEST_TIMEOUT_MS"] = "3000";
  }
  std::filesystem::path codex_home() const { return home_.path() / "codex-home"; }
  std::string start(const std::string& mode) {
    return start_interaction("thread-h", "mode=" + mode,
                             {{"backend", "agent_sdk"},
                              {"model", "codex:gpt-5-codex"},
                              {"workingDirectory", (home_.path() / "project").string()}});
  }
  std::string run_status(const std::string& run_id) const {
    return query_text("SELECT status FROM runs WHERE id = '" + run_id + "'");
  }
  // The run's status once it is no longer running, or "running" after `limit`.
  std::string settled_status(const std::string& run_id, std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    std::string status;
    do {
      status = run_status(run_id);
      if (status != "running" && status != "queued" && status != "pending") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return status;
  }
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::ifstream in(codex_home() / "received.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Quitting ends zarvo within a few seconds and leaves no app-server behind.
  void expect_quit_ends_every_child() {
    zarvo().close_input();
    EXPECT_EQ(zarvo().wait_exit(std::chrono::seconds(15)), 0);
    std::ifstream in(codex_home() / "pids.log");
    for (int pid; in >> pid;) {
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "app-server " << pid << " outlived zarvo";
      ::kill(pid, SIGKILL);
    }
  }
};

struct HostileCase {
  std::string mode;
  std::string status;
  // The run's error message, or (completed) its answer.
  std::string outcome;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.mode; }

class HostileCodexCases : public HostileCodexRun, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileCodexCases, TheRunEndsAsItShould) {
  const HostileCase& c = GetParam();
  const auto run_id = start(c.mode);
  ASSERT_FALSE(run_id.empty());
  // Only a hung run may reach this deadline: the tiny-values peer's 45 MB of lines take 20 s to parse in the
  // sanitizer build on a quiet machine and three times that on a loaded one.
  ASSERT_EQ(settled_status(run_id, std::chrono::seconds(240)), c.status);
  if (c.status == "completed") {
    EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + run_id + "'"),
              c.outcome);
  } else {
    EXPECT_EQ(query_text("SELECT json_extract(error_json, '$.message') FROM runs WHERE id = '" + run_id + "'"),
              c.outcome);
  }
  expect_quit_ends_every_child();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostileCodexCases,
    ::testing::Values(
        HostileCase{"endless-line", "failed", "Codex app-server stdout read failed: line longer than 16777216 bytes"},
        HostileCase{"bad-utf8", "failed", "Codex app-server stdout read failed: stream did not contain valid UTF-8"},
        HostileCase{"empty-lines", "completed", "after the blank lines"},
        HostileCase{"deep", "completed", "after the deep line"},
        // A number past a double's range makes its line unreadable: skipped.
        HostileCase{"numbers", "completed", " after the numbers"},
        HostileCase{"wide", "completed", "w after the wide message"},
        HostileCase{"tiny-values", "completed", "after the tiny values"},
        HostileCase{"unasked-answers", "completed", "after the stray answers"},
        HostileCase{"close-stdout", "failed", "Codex app-server stdout closed"},
        HostileCase{"exit-mid", "failed", "Codex app-server stdout closed"},
        HostileCase{"silent-start", "failed", "Codex request `turn/start` timed out"},
        HostileCase{"stderr-flood", "completed", "after the noise"},
        HostileCase{"stderr-no-newline", "completed", "after the endless stderr line"},
        HostileCase{"stderr-bad-utf8", "completed", "after the bad log line"}),
    [](const auto& info) {
      std::string name;
      for (char ch : info.param.mode) name += ch == '-' ? '_' : ch;
      return name;
    });

// Forty megabytes of answer: the run fails at the bound a model's answer has,
// and the agent is told to stop the turn.
TEST_F(HostileCodexRun, AnAnswerPastTheBoundFailsTheRunAndInterruptsTheTurn) {
  const auto run_id = start("huge-answer");
  ASSERT_EQ(settled_status(run_id, std::chrono::seconds(60)), "failed");
  EXPECT_EQ(query_text("SELECT json_extract(error_json, '$.message') FROM runs WHERE id = '" + run_id + "'"),
            "The provider's answer was too large and was stopped: its text passed 16 MiB.");
  bool interrupted = false;
  for (int i = 0; i < 100 && !interrupted; ++i) {
    for (const auto& line : received()) interrupted = interrupted || line.find(R"("method":"turn/interrupt")") != std::string::npos;
    if (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(interrupted);
  expect_quit_ends_every_child();
}

// A hundred thousand notifications at once: a turn that kept up has the
// whole answer; one that fell behind cannot know what it missed, so it fails
// saying so rather than wait for an end it may have lost.
TEST_F(HostileCodexRun, ABurstEndsTheTurnWholeOrSaysItFellBehind) {
  const auto run_id = start("burst");
  const std::string status = settled_status(run_id, std::chrono::seconds(60));
  if (status == "completed") {
    EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + run_id + "'"),
              std::string(100000, 'a'));
  } else {
    ASSERT_EQ(status, "failed");
    EXPECT_TRUE(query_text("SELECT json_extract(error_json, '$.message') FROM runs WHERE id = '" + run_id + "'")
                    .starts_with("Codex event stream fell behind: "));
  }
  expect_quit_ends_every_child();
}

// Quitting in the middle of a turn, the child deaf to SIGTERM: it is killed.
TEST_F(HostileCodexRun, QuitEndsAStalledTurnsDeafChild) {
  const auto run_id = start("stall");
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM agent_sdk_sessions WHERE zarvo_thread_id = 'thread-h'"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(run_status(run_id), "running");
  const auto start = Clock::now();
  expect_quit_ends_every_child();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zarvo::testing
