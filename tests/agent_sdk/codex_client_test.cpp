// The one Codex client against a scripted app-server: the handshake's lines,
// the child's environment, answers by id in any order, what counts as an
// answer, time-outs and late answers, bad lines, the broadcast and its lag,
// the end of the child (a killed one, a silent one, one that exits at once),
// and its standard error in the developer log.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "dev_logger/dev_log_test_support.h"
#include "scripted_codex_fixture.h"
#include "support/proc_files.h"

namespace zarvo::agent_sdk::testing {
namespace {

using json::Json;
using zarvo::testing::process_state;
using namespace std::chrono_literals;

codex::Deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// The next message of `subscription`, within a few seconds.
Json next_message(codex::CodexSubscription& subscription) {
  framework::CancellationToken token;
  auto timer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 300 && !token.is_cancelled(); ++i) std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  auto next = subscription.next(token);
  token.cancel();
  timer.wait();
  if (auto* message = std::get_if<Json>(&next)) return *message;
  if (auto* lagged = std::get_if<codex::CodexLagged>(&next)) return Json{{"lagged", lagged->missed}};
  return Json{{"none", true}};
}

// The child's standard error lines in the log, once there are `count` (or
// after two seconds).
std::vector<std::string> stderr_titles(const dev_logger::ScopedDevLog& log, std::size_t count) {
  std::vector<std::string> logged;
  for (int i = 0; i < 100 && logged.size() < count; ++i) {
    logged.clear();
    for (const auto& title : log.titles()) {
      if (title.starts_with("[Codex stderr] ")) logged.push_back(title);
    }
    std::this_thread::sleep_for(20ms);
  }
  return logged;
}

class CodexClientTest : public ScriptedCodexTest {
 protected:
  // The next call starts another app-server in place of `old`, and it answers.
  void expect_replaced(codex::CodexClient& old, pid_t old_pid) {
    auto next = client();
    ASSERT_TRUE(next);
    EXPECT_NE(next.get(), &old);
    EXPECT_NE(pid_of(*next), old_pid);
    EXPECT_TRUE(codex::codex_request(state_, "test/echo", nullptr));
  }
};

TEST_F(CodexClientTest, TheHandshakeIsTheFirstTwoLinesAndTheChildGetsOnlyItsEnvironment) {
  ScopedEnv key("OPENAI_API_KEY", "sk-test-not-for-the-child");
  ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  auto c = client();
  ASSERT_TRUE(c);
  auto env = codex::send_codex_request(*c, "test/env", nullptr);
  ASSERT_TRUE(env) << env.error();
  auto lines = received();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
            R"("clientInfo":{"name":"zarvo","title":"Zarvo","version":"0.0.0"}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized"})");
  EXPECT_EQ(lines[2], R"({"id":2,"method":"test/env","params":null})");

  EXPECT_FALSE(env->contains("OPENAI_API_KEY"));
  EXPECT_FALSE(env->contains("HTTPS_PROXY"));
  EXPECT_FALSE(env->contains("ZARVO_CODEX_BIN"));
  EXPECT_EQ((*env)["CODEX_HOME"], home().string());
  EXPECT_EQ((*env)["HOME"], std::getenv("HOME"));
  EXPECT_TRUE((*env)["PATH"].get<std::string>().starts_with(dir_.path().string() + ":")) << (*env)["PATH"];
}

TEST_F(CodexClientTest, AnswersReachTheirOwnRequestsInAnyOrder) {
  auto c = client();
  ASSERT_TRUE(c);
  auto first = std::async(std::launch::async, [&] { return codex::send_codex_request(*c, "test/hold", nullptr); });
  // The second is sent once the first is on its way, so its id is the next.
  while (received().size() < 3) std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async, [&] { return codex::send_codex_request(*c, "test/hold", nullptr); });
  while (received().size() < 4) std::this_thread::sleep_for(5ms);
  auto release = codex::send_codex_request(*c, "test/release", nullptr);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(*release, Json(nullptr));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, Json({{"answered", 2}}));
  EXPECT_EQ(*b, Json({{"answered", 3}}));
}

TEST_F(CodexClientTest, WhatCountsAsAnAnswer) {
  dev_logger::ScopedDevLog log;
  auto c = client();
  ASSERT_TRUE(c);
  auto events = c->events->subscribe();

  auto null_error = codex::send_codex_request(*c, "test/errorNull", nullptr);
  ASSERT_FALSE(null_error);
  EXPECT_EQ(null_error.error(), "Codex request 2 failed: null");

  // {"id":3} has neither result nor error: an event, and request 3 waits on.
  auto id_only = codex::send_codex_request(*c, "test/idOnly", nullptr, in(300ms));
  ASSERT_FALSE(id_only);
  EXPECT_EQ(id_only.error(), "Codex request `test/idOnly` timed out");
  EXPECT_EQ(next_message(*events), Json({{"id", 3}}));

  // Bad lines are skipped with a warning; a CRLF line reads like any other;
  // a fractional or text id is no answer.
  auto after = codex::send_codex_request(*c, "test/lines", nullptr);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "after");
  EXPECT_EQ(next_message(*events), Json::parse(R"({"method":"crlf/event","params":{"ok":true}})"));
  EXPECT_EQ(next_message(*events), Json::parse(R"({"id":2.5,"method":"fraction/id"})"));
  EXPECT_EQ(next_message(*events), Json::parse(R"({"id":"x","result":1})"));
  int warnings = 0;
  for (const auto& title : log.titles()) warnings += title == "[Codex] Failed to parse app-server line";
  EXPECT_EQ(warnings, 2);
}

TEST_F(CodexClientTest, ARequestThatOutlivesItsWaitIsAnsweredToTheBroadcast) {
  auto c = client();
  ASSERT_TRUE(c);
  auto events = c->events->subscribe();
  auto late = codex::send_codex_request(*c, "test/late", {{"afterMs", 400}}, in(100ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Codex request `test/late` timed out");
  EXPECT_EQ(next_message(*events), Json({{"id", 2}, {"result", "late"}}));
  EXPECT_TRUE(c->pending->waiting.empty());
}

TEST_F(CodexClientTest, TheClientsOwnTimeOutBoundsEveryRequest) {
  // Longer than the fixture's 3 s and far short of the 60 s default: the
  // request ends on this value, neither before it nor on another.
  ScopedEnv own("ZARVO_CODEX_REQUEST_TIMEOUT_MS", "5000");
  auto c = client();
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  auto silent = codex::codex_request(state_, "test/silent", nullptr);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Codex request `test/silent` timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
}

// The deadline thread sleeps until the first deadline it knows: a shorter
// one that comes later still ends on time, and a longer one in its turn.
TEST_F(CodexClientTest, DeadlinesEndInTheirOwnOrder) {
  ScopedEnv patient("ZARVO_CODEX_REQUEST_TIMEOUT_MS", "60000");
  auto c = client();
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  auto long_wait = std::async(std::launch::async, [&] { return codex::send_codex_request(*c, "test/silent", nullptr, in(6s)); });
  while (received().size() < 3) std::this_thread::sleep_for(5ms);
  auto short_wait = codex::send_codex_request(*c, "test/silent", nullptr, in(500ms));
  ASSERT_FALSE(short_wait);
  EXPECT_NE(long_wait.wait_for(0s), std::future_status::ready) << "the shorter deadline waited for the longer one";
  auto long_result = long_wait.get();
  ASSERT_FALSE(long_result);
  EXPECT_EQ(long_result.error(), "Codex request `test/silent` timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s) << "the client's 60 s limit ended it, not its own";
}

TEST_F(CodexClientTest, ASubscriberThatFallsBehindIsToldHowManyItMissed) {
  auto c = client();
  ASSERT_TRUE(c);
  auto events = c->events->subscribe();
  ASSERT_TRUE(codex::send_codex_request(*c, "test/notify", {{"count", 600}}));
  EXPECT_EQ(next_message(*events), Json({{"lagged", 600 - 512}}));
  EXPECT_EQ(next_message(*events)["params"]["i"], 600 - 512);
}

TEST_F(CodexClientTest, AnAppServerRequestIsAnsweredOnceAndOnlyWhereItWasAsked) {
  auto c = client();
  ASSERT_TRUE(c);
  auto events = c->events->subscribe();
  // The request's command is a megabyte: only what names the request is held
  // until it is answered (a thousand such requests are remembered).
  const Json asked = {{"threadId", "th"}, {"turnId", "tu"}, {"itemId", "it"}, {"command", std::string(1 << 20, 'c')}};
  ASSERT_TRUE(codex::send_codex_request(*c, "test/echo", nullptr));
  ASSERT_TRUE(codex::write_codex_message(*c, {{"id", 5}, {"method", "test/ask"}, {"params", {{"id", 7}, {"params", asked}}}}));
  EXPECT_EQ(next_message(*events)["method"], "item/commandExecution/requestApproval");
  {
    std::lock_guard lock(c->asked->mutex);
    // Cut, so that a failure does not print the megabyte.
    EXPECT_EQ(json::dump(c->asked->params.at(7)).substr(0, 200), R"({"itemId":"it","threadId":"th","turnId":"tu"})");
  }
  EXPECT_TRUE(c->awaits_answer(7, asked));
  EXPECT_FALSE(c->awaits_answer(7, {{"turnId", "other"}}));
  EXPECT_FALSE(c->awaits_answer(8, asked));
  ASSERT_TRUE(codex::codex_respond(state_, 7, {{"decision", "accept"}}));
  EXPECT_FALSE(c->awaits_answer(7, asked));
  ASSERT_TRUE(codex::send_codex_request(*c, "test/echo", nullptr));
  EXPECT_EQ(received().at(4), R"({"id":7,"result":{"decision":"accept"}})");
}

// The child killed in the middle of a request: the waiter and the subscribers
// learn it, the next call starts a new app-server, and the old one is reaped.
TEST_F(CodexClientTest, AKilledChildFailsItsWaitersAndIsReplaced) {
  auto c = client();
  ASSERT_TRUE(c);
  const pid_t old_pid = pid_of(*c);
  auto events = c->events->subscribe();
  auto waiting = std::async(std::launch::async, [&] { return codex::send_codex_request(*c, "test/silent", nullptr); });
  while (received().size() < 3) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::kill(old_pid, SIGTERM), 0);
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Codex app-server stdout closed");
  EXPECT_EQ(json::dump(next_message(*events)),
            R"({"method":"zarvo/codex/transportClosed","params":{"error":"Codex app-server stdout closed"}})");
  EXPECT_TRUE(c->closed->load());

  // A request to the dead child fails at once and leaves nothing waiting.
  auto dead = codex::send_codex_request(*c, "test/echo", nullptr);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), "Codex app-server stdout closed");
  EXPECT_TRUE(c->pending->waiting.empty());
  // A message that is no request fails on the closed input.
  auto answer = codex::write_codex_message(*c, {{"id", 1}, {"result", nullptr}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("failed to write Codex message: ")) << answer.error();

  expect_replaced(*c, old_pid);
  c.reset();
  EXPECT_TRUE(reaped_within(old_pid, 5s));
}

// The processes of process group `group`.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (int pid : zarvo::testing::listed_pids()) {
    const std::string stat = zarvo::testing::read_proc_file(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group) members.push_back(pid);
  }
  return members;
}

// An app-server that exited while a program it started still holds its
// output open: no end of output comes, yet it is reaped as it ends (no
// zombie waits for the next call), the next call starts another, and what it
// left in its group is killed.
TEST_F(CodexClientTest, AnExitedChildIsReplacedThoughItsOutputStaysOpen) {
  auto c = client();
  ASSERT_TRUE(c);
  const pid_t old_pid = pid_of(*c);
  ASSERT_TRUE(codex::send_codex_request(*c, "test/orphan", nullptr));
  EXPECT_TRUE(reaped_within(old_pid, 10s)) << "left a zombie until the next call: " << process_state(old_pid);
  std::vector<pid_t> left;
  for (pid_t pid : group_members(old_pid)) {
    if (pid != old_pid) left.push_back(pid);
  }
  ASSERT_EQ(left.size(), 1u) << "the program it left behind";
  EXPECT_FALSE(c->closed->load()) << "its output is still open";

  expect_replaced(*c, old_pid);
  c.reset();
  auto ended = [](pid_t pid) { return process_state(pid) == 0 || process_state(pid) == 'Z'; };
  for (int i = 0; i < 500 && !ended(left[0]); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(left[0])) << "its group was not signalled";
  EXPECT_TRUE(gone(old_pid)) << "the old app-server was not reaped";
}

// A child that stops reading: the caller never blocks on the full pipe, the
// request ends at its deadline, and giving the client up waits for nothing.
TEST_F(CodexClientTest, AChildThatStopsReadingHoldsNoCaller) {
  ScopedEnv patient("ZARVO_CODEX_REQUEST_TIMEOUT_MS", "30000");  // the writer's deadline too
  auto c = client();
  ASSERT_TRUE(c);
  const pid_t pid = pid_of(*c);
  ASSERT_TRUE(codex::send_codex_request(*c, "test/deaf", nullptr));
  const std::string big(1024 * 1024, 'x');
  auto reply = std::make_shared<std::promise<codex::CodexReply>>();
  auto answered = reply->get_future();
  codex::send_codex_request_async(*c, "test/big", {{"data", big}}, in(5s),
                                  [reply](codex::CodexReply r) { reply->set_value(std::move(r)); });
  // Writing it here would hold the caller past the request's own deadline.
  EXPECT_NE(answered.wait_for(0s), std::future_status::ready) << "the caller wrote to the full pipe itself";
  auto failed = answered.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Codex request `test/big` timed out");
  // The writer still waits for room in the pipe: giving up does not wait for it.
  const auto sent = std::chrono::steady_clock::now();
  c->give_up("given up");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s) << "giving up waited for the writer's 30 s deadline";
  auto after = codex::send_codex_request(*c, "test/echo", nullptr);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "given up");
  EXPECT_TRUE(reaped_within(pid, 7s));
}

TEST_F(CodexClientTest, TwoColdCallsStartOneChild) {
  auto a = std::async(std::launch::async, [&] { return codex::ensure_codex_client(state_); });
  auto b = std::async(std::launch::async, [&] { return codex::ensure_codex_client(state_); });
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(zarvo::testing::read_file(home() / "pids.log").find('\n') + 1,
            zarvo::testing::read_file(home() / "pids.log").size())
      << "one app-server started";
}

// A child that never answers the handshake and ignores SIGTERM: the caller's
// deadline ends the wait, and the child is still stopped and reaped.
TEST_F(CodexClientTest, AnAbandonedHandshakeLeavesNoChildRunning) {
  scenario({{"silentInit", true}, {"ignoreTerm", true}});
  auto started = codex::ensure_codex_client(state_, in(300ms));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Codex request `initialize` timed out");
  EXPECT_FALSE(state_.client);
  // A slow start (a loaded machine) may write the pid after the deadline:
  // the child's input has closed, and it has its grace before SIGTERM.
  std::string pids = zarvo::testing::read_file(home() / "pids.log");
  for (int i = 0; i < 500 && pids.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    pids = zarvo::testing::read_file(home() / "pids.log");
  }
  ASSERT_NE(pids.find('\n'), std::string::npos) << "the child never started";
  const pid_t pid = std::stoi(pids);
  EXPECT_FALSE(gone(pid));
  EXPECT_TRUE(reaped_within(pid, 7s));
}

TEST_F(CodexClientTest, AChildThatExitsAtOnceFailsTheCallAndTheNextCallTriesAgain) {
  scenario({{"exitOnInit", true}});
  auto first = codex::ensure_codex_client(state_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Codex app-server stdout closed");
  scenario(Json::object());
  auto second = codex::ensure_codex_client(state_);
  ASSERT_TRUE(second) << second.error();
}

TEST_F(CodexClientTest, StartFailuresNameTheExecutableAndTheHome) {
  {
    ScopedEnv empty("ZARVO_CODEX_BIN", "");
    auto started = codex::ensure_codex_client(state_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "failed to spawn Codex app-server at : No such file or directory");
  }
  {
    std::ofstream(dir_.path() / "file") << "x";
    ScopedEnv home("ZARVO_CODEX_HOME", (dir_.path() / "file" / "home").string());
    auto started = codex::ensure_codex_client(state_);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("failed to create Codex home " + (dir_.path() / "file" / "home").string() + ": "))
        << started.error();
  }
}

// Without `ZARVO_CODEX_BIN` the agent is looked for in PATH and the user's
// launcher folders; when none has it, the bare name is tried in the child's
// PATH (those same folders), so the start fails naming it.
TEST_F(CodexClientTest, WithoutTheVariableTheAgentIsLookedFor) {
  ScopedEnv profile("HOME", (dir_.path() / "user").string());
  ScopedEnv unset_bin("ZARVO_CODEX_BIN", "");
  ::unsetenv("ZARVO_CODEX_BIN");
  {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    auto started = codex::ensure_codex_client(state_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "failed to spawn Codex app-server at codex: No such file or directory");
  }
  ScopedEnv path("PATH", dir_.path().string() + ":/usr/bin:/bin");
  auto c = client();
  ASSERT_TRUE(c);
  auto env = codex::send_codex_request(*c, "test/env", nullptr);
  ASSERT_TRUE(env) << env.error();
  EXPECT_TRUE((*env)["PATH"].get<std::string>().starts_with(dir_.path().string() + ":/usr/bin:/bin:")) << (*env)["PATH"];
}

TEST_F(CodexClientTest, StandardErrorReachesTheDeveloperLogMasked) {
  dev_logger::ScopedDevLog log;
  auto c = client();
  ASSERT_TRUE(c);
  const Json lines = {"   ", "  \x1b[31mred\x1b[0m access_token=abc&x=1",
                      R"({"access_token":"t-1","userCode":"ABCD-1234"})",
                      R"(accessToken: "sekrit-value-123456789" Authorization: Bearer abcdefghijklmnop1234567890)"};
  ASSERT_TRUE(codex::send_codex_request(*c, "test/stderr", {{"lines", lines}}));
  const auto logged = stderr_titles(log, 3);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "[Codex stderr]   red [redacted-key]=[redacted-key]&x=1");
  EXPECT_EQ(logged[1], R"([Codex stderr] {"[redacted-key]":"[redacted-key]","[redacted-key]":"[redacted-key]"})");
  EXPECT_EQ(logged[2].find("sekrit-value"), std::string::npos) << logged[2];
  EXPECT_EQ(logged[2].find("abcdefghijklmnop"), std::string::npos) << logged[2];
}

// A log line that is no UTF-8 is shown with its bad bytes replaced, and the
// reading goes on: a standard error left unread stops the child (EPIPE).
TEST_F(CodexClientTest, StandardErrorThatIsNoUtf8IsLoggedAndStillRead) {
  dev_logger::ScopedDevLog log;
  auto c = client();
  ASSERT_TRUE(c);
  const pid_t pid = pid_of(*c);
  ASSERT_TRUE(codex::send_codex_request(*c, "test/flood", {{"stream", "stderr"}, {"rawHex", "626164ff0a"}, {"line", "later"}, {"count", 1}}));
  ASSERT_TRUE(codex::send_codex_request(*c, "test/stderr", {{"lines", {"still heard"}}}));
  auto again = codex::send_codex_request(*c, "test/pid", nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, pid);
  const auto logged = stderr_titles(log, 3);
  EXPECT_EQ(logged, (std::vector<std::string>{"[Codex stderr] bad\uFFFD", "[Codex stderr] later 0",
                                              "[Codex stderr] still heard"}));
}

// A child that floods its standard error, or its output with lines that are
// no JSON, costs the log a few hundred lines a second and a count of the
// rest; every line is still read, and the answer after them comes.
TEST_F(CodexClientTest, AFloodOfLinesIsLoggedWithinABudgetAndCounted) {
  struct Case {
    std::string stream;
    std::string line;
    std::string logged;
    std::string counted;
  };
  const std::vector<Case> cases = {
      {"stderr", "noise", "[Codex stderr] noise ", "standard error"},
      {"stdout", "not json", "[Codex] Failed to parse app-server line", "output"},
  };
  constexpr int LINES = 20000;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.stream);
    dev_logger::ScopedDevLog log;
    auto c = client();
    ASSERT_TRUE(c);
    const auto start = std::chrono::steady_clock::now();
    auto flooded = codex::send_codex_request(*c, "test/flood", {{"stream", each.stream}, {"line", each.line}, {"count", LINES}});
    ASSERT_TRUE(flooded) << flooded.error();
    // The count of the lines let go is logged at the latest when the stream ends.
    c->give_up("flooded");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() + 1;
    std::int64_t logged = 0, counted = 0;
    const std::string count_tail = " lines of the app-server's " + each.counted + " not logged (more than 500 a second)";
    for (int i = 0; i < 100 && logged + counted < LINES; ++i) {
      logged = counted = 0;
      for (const auto& title : log.titles()) {
        if (title.starts_with(each.logged)) ++logged;
        if (title.starts_with("[Codex] ") && title.ends_with(count_tail)) counted += std::stoll(title.substr(8));
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(logged + counted, LINES);
    EXPECT_LE(logged, 500 * seconds);
    EXPECT_GT(logged, 0);
  }
}

TEST(RedactCodexLog, MasksTheKeysAndTheirValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api_key=abc&other=1", "[redacted-key]=[redacted-key]&other=1"},
      {R"({"refresh_token": "a\"b", "x": 1})", R"({"[redacted-key]": "[redacted-key]", "x": 1})"},
      {"id_token : tok123, next", "[redacted-key] : [redacted-key], next"},
      {"my_api_key='v'", "my_[redacted-key]=[redacted-key]"},
      {"userCode without value", "[redacted-key] without value"},
      {"(access_token=z) done", "([redacted-key]=[redacted-key]) done"},
      {"nothing here", "nothing here"},
      // The agent's own camelCase spellings too.
      {R"({"accessToken":"a1","apiKey":"k"})", R"({"[redacted-key]":"[redacted-key]","[redacted-key]":"[redacted-key]"})"},
      {"refreshToken=r idToken: i", "[redacted-key]=[redacted-key] [redacted-key]: [redacted-key]"},
      // Environment assignments the developer log would mask, whatever the value looks like.
      {"OPENAI_API_KEY=sk-proj-Ab_1-x2 started", "OPENAI_API_KEY=[redacted-key] started"},
      {R"(env GITHUB_TOKEN="ghp one" DB_PASSWORD='p w';next)",
       R"(env GITHUB_TOKEN="[redacted-key]" DB_PASSWORD='[redacted-key]';next)"},
      {"export ANTHROPIC_AUTH_TOKEN=t1&&x OPENAI_KEY=k2", "export ANTHROPIC_AUTH_TOKEN=[redacted-key]&&x OPENAI_KEY=[redacted-key]"},
      {"PATH=/usr/bin HOME=/home/a RUST_LOG=info", "PATH=/usr/bin HOME=/home/a RUST_LOG=info"},
  };
  for (const auto& [line, masked] : cases) EXPECT_EQ(codex::redact_codex_log(line), masked) << line;
  EXPECT_EQ(codex::strip_ansi_escapes("\x1b[1;32mok\x1b[0m \x1b]0;title\x07" "done \x1b" "7x"), "ok done x");
}

}  // namespace
}  // namespace zarvo::agent_sdk::testing
