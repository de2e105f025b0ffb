// Against the published reference server, installed once into a cache
// folder with npm (pinned version).
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "plugin_fixture.h"
#include "mcp/stdio_transport.h"
#include "support/loopback_port.h"
#include "reference_install.h"

namespace zarvo::mcp {
namespace {

std::filesystem::path server_script() { return reference_script(); }

class ReferenceServer : public PluginFixture {
 protected:
  // Keeps the failure text instead of failing here: an empty text means the server is ready, and
  // SetUp turns anything else into a skip. ReferenceHttpServer inherits this, so its suite makes
  // the call again and writes the same static.
  static void SetUpTestSuite() { install_error_ = ensure_reference_server(); }
  void SetUp() override {
    if (!install_error_.empty()) GTEST_SKIP() << "npm could not install " << kReferencePackage << ": " << install_error_;
  }
  void add_reference(const std::string& id) {
    // PORT is there to be read back: ListsAndCallsToolsOverStdio looks for 3000 in the get-env
    // answer to see that the record's env reaches the process.
    add_stdio_server(id, "node", Json::array({server_script().string(), "stdio"}),
                     Json::array({{{"key", "PORT"}, {"value", "3000"}}}));
  }
  // A call that runs 20 s unless ended; its answer comes through the future.
  std::future<Json> long_call(const std::string& server) {
    // The id is copied into the lambda, as the caller's string may be gone while the call still
    // runs. Destroying a future from std::async waits for its call, so a test that leaves early is
    // held until the call ends.
    return std::async(std::launch::async, [this, server] {
      return call_ok("call_tool", Json{{"serverId", server}, {"toolName", "trigger-long-running-operation"},
                                       {"parameters", {{"duration", 20}, {"steps", 4}}}, {"callId", "long"}});
    });
  }
  int server_pid(const std::string& id) {
    auto table = app_.handle().state().get<McpConnections>();
    // The table is shared with the connection code, so the entry is read under its mutex. at()
    // throws for an id that is not in the table, while a known server without a client gives -1.
    std::lock_guard lock(table->mutex);
    auto& entry = table->connections.at(id);
    return entry.client_service ? entry.client_service->pid() : -1;
  }
  // The server asks us for a completion in a tool call; the page answers it
  // and the tool's result shows the answer the server got.
  void sampling_round_trip(const std::string& server) {
    // Counted before the call starts, so that an event sent before wait_event begins looking is
    // still found.
    const auto from = event_count();
    // call_tool does not return until the sampling request is answered, so it needs a thread of
    // its own; called directly, it would leave nobody to send the answer below.
    auto running = std::async(std::launch::async, [&] {
      return call_ok("call_tool", Json{{"serverId", server}, {"toolName", "trigger-sampling-request"},
                                       {"parameters", {{"prompt", "say hi"}, {"maxTokens", 20}}}, {"callId", "s"}});
    });
    auto asked = wait_event("mcp_sampling_request", [&](const Json& p) { return p["server_id"] == server; }, from);
    ASSERT_TRUE(asked);
    EXPECT_NE((*asked)["messages"].dump().find("say hi"), std::string::npos) << asked->dump();
    call_ok("respond_to_sampling_request",
            Json{{"requestId", (*asked)["request_id"]},
                 {"response", {{"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "hi from the page"}}})}}},
                               {"model", "page-model"}}}});
    auto result = running.get();
    EXPECT_EQ(result["isError"], false) << result.dump();
    // The text exists only in the page's answer, so finding it in the tool's result shows that the
    // answer went to the server and came back.
    EXPECT_NE(result.dump().find("hi from the page"), std::string::npos) << result.dump();
  }
  static inline std::string install_error_;
};

TEST_F(ReferenceServer, ListsAndCallsToolsOverStdio) {
  add_reference("ref");
  connect("ref");
  auto tools = call_ok("list_tools", Json{{"serverId", "ref"}});
  std::set<std::string> names;
  for (const auto& tool : tools) names.insert(tool["name"].get<std::string>());
  EXPECT_TRUE(names.contains("echo"));
  EXPECT_TRUE(names.contains("get-env"));

  auto echo = call_ok("call_tool", Json{{"serverId", "ref"}, {"toolName", "echo"}, {"parameters", {{"message", "hello"}}}, {"callId", "e"}});
  EXPECT_EQ(echo["isError"], false);
  EXPECT_NE(echo["structuredContent"]["_msg"].get<std::string>().find("hello"), std::string::npos);

  auto env = call_ok("call_tool", Json{{"serverId", "ref"}, {"toolName", "get-env"}, {"callId", "g"}});
  const auto text = env["structuredContent"]["_msg"].get<std::string>();
  // get-env answers with the environment as JSON text, so the match includes the quotes and the
  // space after the colon.
  EXPECT_NE(text.find("\"PORT\": \"3000\""), std::string::npos) << text.substr(0, 400);
}

TEST_F(ReferenceServer, KilledMidCallFailsAtOnceAndReconnects) {
  add_reference("ref");
  connect("ref");
  const auto from = event_count();
  auto running = long_call("ref");
  // Without this wait the kill could come before the call was sent, and the test would then check
  // a failed send instead of an answer that never comes.
  wait_in_flight("long");
  const int pid = server_pid("ref");
  // Must stop the test for -1 or 0: kill takes those as whole groups of processes, not as one.
  ASSERT_GT(pid, 0);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The call would run 20 s by itself, so being ready within 5 s means the loss of the process
  // ended it. The wait comes first because get() has no time limit.
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 2s);
  auto result = running.get();
  EXPECT_EQ(result["structuredContent"]["code"], "network_error");
  ASSERT_TRUE(wait_event("mcp_server_state", [](const Json& p) { return p["server_id"] == "ref" && !p["connected"].get<bool>(); }, from));

  // The record added at the start is still there, so connecting by id is enough to start a new
  // process.
  connect("ref");
  auto echo = call_ok("call_tool", Json{{"serverId", "ref"}, {"toolName", "echo"}, {"parameters", {{"message", "again"}}}, {"callId", "e2"}});
  EXPECT_EQ(echo["isError"], false);
}


TEST_F(ReferenceServer, PromptsResourcesAndASamplingRoundTrip) {
  add_reference("ref");
  // Taken before connect, because the resource list may be announced before connect returns.
  const auto connected_at = event_count();
  connect("ref");
  // The server offers resources: they are listed once for the page.
  auto listed = wait_event("mcp_event_resources_list_changed", [](const Json& p) { return p["server_id"] == "ref"; }, connected_at);
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)["resources"].empty());
  auto prompts = call_ok("list_prompts", Json{{"serverId", "ref"}});
  std::set<std::string> names;
  for (const auto& p : prompts) names.insert(p["name"].get<std::string>());
  EXPECT_TRUE(names.contains("simple-prompt")) << prompts.dump().substr(0, 400);
  auto prompt = call_ok("get_prompt", Json{{"serverId", "ref"}, {"name", "simple-prompt"}});
  ASSERT_TRUE(prompt["messages"].is_array());
  EXPECT_FALSE(prompt["messages"].empty());
  // Uses call instead of call_ok, as a failure is wanted. Only the start of the text is fixed, the
  // rest being left to the server.
  auto missing = call("get_prompt", Json{{"serverId", "ref"}, {"name", "no-such-prompt"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to get prompt: Mcp error: ")) << missing.error();

  auto resources = call_ok("list_resources", Json{{"serverId", "ref"}});
  ASSERT_FALSE(resources.empty());
  const auto uri = resources[0]["uri"].get<std::string>();
  auto contents = call_ok("read_resource", Json{{"serverId", "ref"}, {"uri", uri}});
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(contents[0]["uri"], uri);
  EXPECT_TRUE(contents[0].contains("text") || contents[0].contains("blob"));
  EXPECT_TRUE(call_ok("list_resource_templates", Json{{"serverId", "ref"}}).is_array());
  auto unknown = call("read_resource", Json{{"serverId", "nope"}, {"uri", uri}});
  EXPECT_EQ(unknown.error(), "Server nope not found");

  sampling_round_trip("ref");
}

// The same server over streamable HTTP, on a free loopback port.
class ReferenceHttpServer : public ReferenceServer {
 protected:
  // A fresh port, or the one it had before when `again`. A fresh port can
  // still be taken by a test beside this one before the server binds it: the
  // server then exits, and another port is tried.
  void start_http(bool again = false) {
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      // With again the old port is kept, since the URL stored by add_http_reference names it and a
      // server elsewhere would not be found on reconnecting.
      if (!again) port_ = testing::free_loopback_port();
      StdioCommand command{"/usr/bin/node", {server_script().string(), "streamableHttp"}, {{"PORT", std::to_string(port_)}}, {}};
      auto spawned = StdioTransport::spawn(command);
      ASSERT_TRUE(spawned) << spawned.error();
      process_ = std::move(*spawned);
      // Shared with the callback, which may run after this attempt's scope is left; a plain local
      // would then be gone.
      auto exited = std::make_shared<std::atomic<bool>>(false);
      process_->start_reading([](std::string) {}, [exited](std::string, bool) { *exited = true; });
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!*exited && !testing::loopback_port_listening(port_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
      // A listening port alone proves little, as another process may hold it after ours has
      // exited, so both conditions are needed. After 20 s with neither an exit nor a listener, up
      // stays false as well.
      up = !*exited && testing::loopback_port_listening(port_);
      if (!up) process_->close();
    }
    ASSERT_TRUE(up) << "the HTTP server never listened on " << port_;
  }
  // Needs port_ from start_http, or the URL would name port 0.
  void add_http_reference(const std::string& id) {
    call_ok("add_mcp_server", Json{{"server", {{"id", id}, {"name", "ref"}, {"type", "streamable-http"},
                                               {"url", "http://127.0.0.1:" + std::to_string(port_) + "/mcp"},
                                               {"enabled", true}, {"connected", false}, {"version", ""}}}});
  }
  void TearDown() override {
    // process_ is null when the test was skipped before start_http, as TearDown runs after a skip
    // too.
    if (process_) process_->close();
  }
  int port_ = 0;
  std::unique_ptr<StdioTransport> process_;
};

TEST_F(ReferenceHttpServer, ListsCallsAndCancelsOverHttp) {
  // start_http runs node from this fixed path, not through PATH, so it is this file that has to
  // exist.
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  start_http();
  add_http_reference("web");
  connect("web");
  auto tools = call_ok("list_tools", Json{{"serverId", "web"}});
  EXPECT_GT(tools.size(), 5u);
  auto echo = call_ok("call_tool", Json{{"serverId", "web"}, {"toolName", "echo"}, {"parameters", {{"message", "over http"}}}, {"callId", "e"}});
  EXPECT_EQ(echo["isError"], false) << echo.dump();
  EXPECT_NE(echo.dump().find("over http"), std::string::npos) << echo.dump();
  auto env = call_ok("call_tool", Json{{"serverId", "web"}, {"toolName", "get-env"}, {"callId", "g"}});
  EXPECT_NE(env.dump().find("PORT"), std::string::npos);
  auto resources = call_ok("list_resources", Json{{"serverId", "web"}});
  ASSERT_FALSE(resources.empty());
  EXPECT_FALSE(call_ok("read_resource", Json{{"serverId", "web"}, {"uri", resources[0]["uri"]}}).empty());
  EXPECT_FALSE(call_ok("list_prompts", Json{{"serverId", "web"}}).empty());

  auto running = long_call("web");
  wait_in_flight("long");
  const auto at = std::chrono::steady_clock::now();
  call_ok("cancel_tool_call", Json{{"callId", "long"}});
  // Ready well before the 20 s the tool would run, so the cancel ended the call. The cancellation
  // shows as isError in the result, not as a failed command, which is why long_call can use
  // call_ok.
  ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
  EXPECT_EQ(running.get()["isError"], true);
}

// The server's own request, and our answer to it, over HTTP as over stdio.
TEST_F(ReferenceHttpServer, ASamplingRoundTripOverHttp) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  start_http();
  add_http_reference("web");
  connect("web");
  sampling_round_trip("web");
}

TEST_F(ReferenceHttpServer, KilledMidCallFailsAtOnceAndReconnects) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  start_http();
  add_http_reference("web");
  connect("web");
  const auto from = event_count();
  auto running = long_call("web");
  wait_in_flight("long");
  std::this_thread::sleep_for(300ms);  // the POST is open
  const auto killed_at = std::chrono::steady_clock::now();
  process_->close();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 3s);
  EXPECT_EQ(running.get()["isError"], true);
  ASSERT_TRUE(wait_event("mcp_server_state", [](const Json& p) { return p["server_id"] == "web" && !p["connected"].get<bool>(); }, from));

  start_http(true);
  connect("web");
  auto echo = call_ok("call_tool", Json{{"serverId", "web"}, {"toolName", "echo"}, {"parameters", {{"message", "again"}}}, {"callId", "e2"}});
  EXPECT_EQ(echo["isError"], false);
}

}  // namespace
}  // namespace zarvo::mcp
