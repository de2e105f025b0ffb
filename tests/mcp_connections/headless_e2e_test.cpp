// The "mcp" plugin through the real program (`zarvo --headless`) against the
// published reference server over stdio and streamable HTTP.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/bridge_process.h"
#include "support/loopback_port.h"
#include "support/proc_files.h"
#include "support/temp_dir.h"
#include "mcp/stdio_transport.h"
#include "reference_install.h"

namespace zarvo::mcp {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The pid of the process whose environment holds `marker` (the server our
// zarvo started for this test, and no other).
int pid_with_marker(const std::string& marker) {
  // Scans the environment text of each listed process for the marker as a plain substring and
  // takes the first hit. The marker is set only through the server's "env" entry, so zarvo itself
  // does not carry it.
  for (int pid : testing::listed_pids())
    if (testing::read_proc_file(pid, "environ").find(marker) != std::string::npos) return pid;
  // Callers must check for -1 before signalling: kill(-1, ...) would signal every process the user
  // may signal.
  return -1;
}

// Each test gets its own zarvo process and home directory. Use ok() or tool() when the answer can
// be awaited on the spot, and send() with answers() when something else must happen while a
// command is still running.
class HeadlessMcp : public ::testing::Test {
 protected:
  // A skip here leaves zarvo_ null, which is harmless because gtest then does not run the test
  // body.
  void SetUp() override {
    if (auto failed = ensure_reference_server(); !failed.empty())
      GTEST_SKIP() << "npm could not install " << kReferencePackage << ": " << failed;
    zarvo_ = std::make_unique<testing::BridgeProcess>(home_.path(), std::vector<std::string>{},
                                                      std::map<std::string, std::string>{{"HOME", home_.path().string()}});
  }
  // A failed command records a non-fatal failure and yields a null value, so the test goes on;
  // callers that index into the result need their own ASSERT.
  Json ok(const std::string& command, Json args) {
    auto answer = zarvo_->call("plugin:mcp|" + command, args, 30s);
    EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump().substr(0, 400);
    return answer.contains("ok") ? answer["ok"] : Json();
  }
  // Sends a command without waiting; its id.
  long send(const std::string& command, const Json& args) {
    const long id = next_id_++;
    zarvo_->send_line(json::dump(Json{{"id", id}, {"cmd", "plugin:mcp|" + command}, {"args", args}}));
    return id;
  }
  // Answers by id until every id in `ids` has one.
  std::map<long, Json> answers(std::set<long> ids, std::chrono::milliseconds timeout = 30s) {
    // May return fewer answers than asked for when time runs out, so callers check the size before
    // looking at an entry.
    std::map<long, Json> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ids.empty() && std::chrono::steady_clock::now() < deadline) {
      // The wait is what remains until the one deadline, so several answers share the timeout
      // instead of each getting a fresh one.
      auto answer = zarvo_->next_answer(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!answer) break;
      const long id = (*answer)["id"].get<long>();
      // An answer to an id not in the set is read and dropped. Commands in flight together must
      // therefore be awaited in one call, or the second call may never see its answer.
      if (ids.erase(id)) got[id] = *answer;
    }
    return got;
  }
  // Connects and waits for the outcome; a failed attempt is tried again
  // (an HTTP server may still be starting) until `within` passes.
  void connect(const std::string& id, std::chrono::milliseconds within = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    Json state;
    while (std::chrono::steady_clock::now() < deadline) {
      // Goes through ok(), so a connection attempt that fails must show up in the server's state;
      // an error answer to the command itself would fail the test even if a later attempt
      // succeeds.
      ok("connect_server", Json{{"serverId", id}});
      state = ok("get_server_states", Json::object())[id];
      // The command's answer does not settle the outcome. The state does: "connecting" stays true
      // while the attempt runs, and only then does "connected" tell how it ended.
      while (state["connecting"] == true) {
        std::this_thread::sleep_for(20ms);
        state = ok("get_server_states", Json::object())[id];
      }
      if (state["connected"] == true) return;
      std::this_thread::sleep_for(100ms);
    }
    // FAIL returns from this helper only; the calling test carries on with its next line.
    FAIL() << "never connected: " << state.dump() << zarvo_->stderr_text();
  }
  Json tool(const std::string& server, const std::string& name, Json parameters, const std::string& call_id) {
    return ok("call_tool", Json{{"serverId", server}, {"toolName", name}, {"parameters", parameters}, {"callId", call_id}});
  }

  testing::TempDir home_;
  // Declared after home_, so it is destroyed first, while the directory object it was started with
  // still exists.
  std::unique_ptr<testing::BridgeProcess> zarvo_;
  // Ids for send() alone: 100000, 100001 and so on, never reused within a test because answers()
  // matches on them.
  long next_id_ = 100000;
};

TEST_F(HeadlessMcp, StdioServerEndToEnd) {
  // Holds this test process's pid, so that test processes running side by side look for different
  // servers.
  const std::string marker = "ZARVO_E2E_MARKER_" + std::to_string(::getpid());
  ok("add_mcp_server", Json{{"server", {{"id", "ref"}, {"name", "ref"}, {"type", "stdio"}, {"command", "node"},
                                       {"args", Json::array({reference_script().string(), "stdio"})},
                                       {"env", Json::array({{{"key", "PORT"}, {"value", "3000"}}, {{"key", marker}, {"value", "1"}}})},
                                       {"enabled", true}, {"connected", false}, {"version", ""}}}});
  connect("ref");
  auto tools = ok("list_tools", Json{{"serverId", "ref"}});
  EXPECT_GT(tools.size(), 5u);
  auto env = tool("ref", "get-env", Json::object(), "g");
  // The tool returns the environment as JSON text inside a string, so dumping the result escapes
  // its quotes; the raw literal holds those backslashes on purpose.
  EXPECT_NE(env.dump().find(R"(\"PORT\": \"3000\")"), std::string::npos) << env.dump().substr(0, 300);
  auto resources = ok("list_resources", Json{{"serverId", "ref"}});
  ASSERT_FALSE(resources.empty());
  EXPECT_FALSE(ok("read_resource", Json{{"serverId", "ref"}, {"uri", resources[0]["uri"]}}).empty());
  EXPECT_FALSE(ok("get_prompt", Json{{"serverId", "ref"}, {"name", "simple-prompt"}})["messages"].empty());

  // Sampling: the server asks, the page answers.
  const long sampling = send("call_tool", Json{{"serverId", "ref"}, {"toolName", "trigger-sampling-request"},
                                               {"parameters", {{"prompt", "say hi"}, {"maxTokens", 20}}}, {"callId", "s"}});
  // The tool call cannot finish until the page replies, which is why it was sent without waiting.
  auto asked = zarvo_->wait_event("mcp_sampling_request", 20s);
  ASSERT_TRUE(asked);
  // The request_id from the event ties this reply to the server's question.
  const long reply = send("respond_to_sampling_request",
                          Json{{"requestId", (*asked)["payload"]["request_id"]},
                               {"response", {{"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "page says hi"}}})}}},
                                             {"model", "m"}}}});
  // Both are awaited together since either answer may come first.
  auto got = answers({sampling, reply});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[reply]["ok"], nullptr);
  EXPECT_NE(got[sampling].dump().find("page says hi"), std::string::npos) << got[sampling].dump();

  // A long call cancelled ends within a second.
  const long slow = send("call_tool", Json{{"serverId", "ref"}, {"toolName", "trigger-long-running-operation"},
                                           {"parameters", {{"duration", 20}, {"steps", 4}}}, {"callId", "long"}});
  // Lets the call get under way; at half a second of a 20 second operation it is still far from
  // finishing by itself.
  std::this_thread::sleep_for(500ms);
  const auto at = std::chrono::steady_clock::now();
  const long cancel = send("cancel_tool_call", Json{{"callId", "long"}});
  got = answers({slow, cancel}, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
  ASSERT_EQ(got.size(), 2u);
  // A cancelled call is still a successful command: the answer has "ok", and the tool result
  // inside it is marked as an error.
  EXPECT_EQ(got[slow]["ok"]["isError"], true) << got[slow].dump();

  // The server dies mid-call: a clear error at once, the state event, and a reconnect.
  const long doomed = send("call_tool", Json{{"serverId", "ref"}, {"toolName", "trigger-long-running-operation"},
                                             {"parameters", {{"duration", 20}, {"steps", 4}}}, {"callId", "doomed"}});
  std::this_thread::sleep_for(500ms);
  const int pid = pid_with_marker(marker);
  ASSERT_GT(pid, 0);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The 5 second limit is well under the operation's 20 seconds, so an answer in time cannot be
  // the operation completing normally.
  got = answers({doomed}, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 2s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[doomed]["ok"]["isError"], true);
  EXPECT_EQ(got[doomed]["ok"]["structuredContent"]["code"], "network_error") << got[doomed].dump();
  EXPECT_TRUE(zarvo_->wait_event("mcp_event_server_disconnected", 10s));
  EXPECT_EQ(ok("get_server_states", Json::object())["ref"]["connected"], false);
  // Reconnects by id alone; the server entry added at the start is still there after the crash.
  connect("ref");
  EXPECT_EQ(tool("ref", "echo", Json{{"message", "back"}}, "e")["isError"], false);
}

TEST_F(HeadlessMcp, StreamableHttpServerEndToEnd) {
  // The HTTP server runs beside zarvo, on a port of its own.
  const int port = testing::free_loopback_port();
  // The stdio transport serves only to launch and later close the node process; the MCP traffic
  // under test goes to the URL below.
  auto server = StdioTransport::spawn(
      StdioCommand{"/usr/bin/node", {reference_script().string(), "streamableHttp"}, {{"PORT", std::to_string(port)}}, {}});
  if (!server) GTEST_SKIP() << "cannot start node: " << server.error();
  (*server)->start_reading([](std::string) {}, [](std::string, bool) {});
  const auto url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  ok("add_mcp_server", Json{{"server", {{"id", "web"}, {"name", "web"}, {"type", "streamable-http"}, {"url", url},
                                       {"enabled", true}, {"connected", false}, {"version", ""}}}});
  // Node may not be listening yet, so the first attempts can fail; connect() retries until it is.
  connect("web");
  auto echo = tool("web", "echo", Json{{"message", "over http"}}, "e");
  EXPECT_EQ(echo["isError"], false) << echo.dump();
  EXPECT_NE(echo.dump().find("over http"), std::string::npos);
  EXPECT_FALSE(ok("list_prompts", Json{{"serverId", "web"}}).empty());
  EXPECT_FALSE(ok("list_resources", Json{{"serverId", "web"}}).empty());
  ok("disconnect_server", Json{{"serverId", "web"}});
  (*server)->close();
}

// A server that stops reading and writing in the middle of a call holds up
// nothing: end of input ends the call and the program at once.
TEST(HeadlessMcpStalled, EndOfInputDoesNotWaitOnAStalledServer) {
  testing::TempDir home;
  // Built by hand instead of through the fixture, so this test runs without the npm package.
  testing::BridgeProcess zarvo(home.path(), {}, {{"HOME", home.path().string()}});
  auto added = zarvo.call("plugin:mcp|add_mcp_server",
                          Json{{"server", {{"id", "mute"}, {"name", "mute"}, {"type", "stdio"}, {"command", "python3"},
                                           {"args", Json::array({"-u", ZARVO_FAKE_MCP_SERVER})}, {"enabled", true},
                                           {"connected", false}, {"version", ""}}}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  zarvo.call("plugin:mcp|connect_server", Json{{"serverId", "mute"}});
  // Filters on the payload because state events that do not report a connection may come first.
  ASSERT_TRUE(zarvo.wait_event_where("mcp_server_state", [](const Json& p) { return p["connected"] == true; }, 30s))
      << zarvo.stderr_text();
  // Sent raw, since waiting for the answer here would block on the stalled server; 77 is the id
  // checked below.
  zarvo.send_line(json::dump(Json{{"id", 77}, {"cmd", "plugin:mcp|call_tool"},
                                  {"args", {{"serverId", "mute"}, {"toolName", "stop_reading"}, {"callId", "mute-1"}}}}));
  std::this_thread::sleep_for(1s);  // the server is asleep in the call by now
  const auto start = std::chrono::steady_clock::now();
  zarvo.close_input();
  // The 15 second waits only keep a hang from lasting forever; the limit that counts is the 5
  // seconds checked at the end, covering both the answer and the exit.
  auto answer = zarvo.next_answer(15s);
  ASSERT_TRUE(answer) << "the call gave no answer";
  EXPECT_EQ((*answer)["id"], 77);
  EXPECT_EQ((*answer)["ok"]["isError"], true) << answer->dump();
  EXPECT_EQ(zarvo.wait_exit(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace zarvo::mcp
