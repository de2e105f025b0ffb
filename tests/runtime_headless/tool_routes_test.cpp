// Tool calls of a run through a real `zarvo --headless`: an MCP tool of the
// reference server approved, then trusted; a disabled server; a deferred tool
// loaded through tool search; an unknown built-in name.
#include <gtest/gtest.h>

#include "mcp_connections/reference_install.h"
#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

class ToolRoutes : public RuntimeHeadlessTest {
 protected:
  void SetUp() override {
    RuntimeHeadlessTest::SetUp();
    if (auto failed = mcp::ensure_reference_server(); !failed.empty()) GTEST_SKIP() << "no reference server: " << failed;
  }

  void add_server(const std::string& id, bool enabled) {
    auto added = zarvo().call(
        "plugin:mcp|add_mcp_server",
        {{"server",
          {{"id", id}, {"name", id}, {"type", "stdio"}, {"command", "node"},
           {"args", Json::array({mcp::reference_script().string()})}, {"env", Json::array()},
           {"connected", false}, {"enabled", enabled}, {"version", ""}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
  }

  // The stored output of each of the run's calls, in call order.
  std::string outcomes(const std::string& run_id) {
    return query_text("SELECT group_concat(tool_name || '=' || COALESCE(outcome_json, '-'), ' | ') FROM (SELECT * FROM "
                      "tool_executions WHERE run_id = '" + run_id + "' ORDER BY created_at, call_id)");
  }
};

TEST_F(ToolRoutes, McpToolRunsOnceApprovedThenTrustedWithoutAWait) {
  add_server("everything", true);
  add_server("off", false);
  const Json tools = Json::array({function_tool("echo", "Echo", {{"message", {{"type", "string"}}}}, "everything")});
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_e1", "echo", {{"message", "hi"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Echoed."}, 0ms));
  const auto first = start_interaction("thread-m1", "Echo hi.", config_snapshot(tools));
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + first + "'"))
      << zarvo().stderr_text();
  // Only the exact word approves.
  EXPECT_FALSE(resolve_wait(first, "Approve").contains("ok"));
  ASSERT_TRUE(resolve_wait(first, "approve").contains("ok"));
  ASSERT_TRUE(wait_run_status(first, "completed")) << zarvo().stderr_text();
  EXPECT_NE(outcomes(first).find("Echo: hi"), std::string::npos) << outcomes(first);
  EXPECT_EQ(query_text("SELECT length(external_call_id) || ':' || domain FROM tool_executions WHERE run_id = '" + first +
                       "'"),
            "36:mcp");

  auto trusted = zarvo().call("set_runtime_tool_trust",
                              {{"conversationId", "thread-m1"}, {"serverId", "everything"}, {"toolName", "echo"},
                               {"trusted", true}});
  ASSERT_TRUE(trusted.contains("ok")) << trusted.dump();
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_e2", "echo", {{"message", "again"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Echoed again."}, 0ms));
  const auto second = start_interaction("thread-m1", "Echo again.", config_snapshot(tools));
  ASSERT_TRUE(wait_run_status(second, "completed")) << zarvo().stderr_text();
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + second + "'"), 0);
  EXPECT_NE(outcomes(second).find("Echo: again"), std::string::npos) << outcomes(second);

  const Json off_tools = Json::array({function_tool("echo", "Echo", {{"message", {{"type", "string"}}}}, "off")});
  ASSERT_TRUE(zarvo()
                  .call("set_runtime_tool_trust",
                        {{"conversationId", "thread-m2"}, {"serverId", "off"}, {"toolName", "echo"}, {"trusted", true}})
                  .contains("ok"));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_e3", "echo", {{"message", "x"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"No."}, 0ms));
  const auto third = start_interaction("thread-m2", "Echo x.", config_snapshot(off_tools));
  ASSERT_TRUE(wait_run_status(third, "completed")) << zarvo().stderr_text();
  EXPECT_EQ(outcomes(third), R"(echo={"error":"Server off is disabled"})");
}

TEST_F(ToolRoutes, DeferredToolIsLoadedThroughToolSearch) {
  add_server("everything", true);
  // A "zarvo_" name among the run's tools belongs to the built-in server,
  // whether or not such a tool exists.
  const Json tools = Json::array({function_tool("zarvo_tool_search", "Load tools", {{"tools", {{"type", "array"}}}}),
                                  function_tool("zarvo_x", "No such tool", Json::object())});
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_d1", "echo", {{"message", "early"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_d2", "zarvo_tool_search", {{"tools", {"echo"}}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_d3", "echo", {{"message", "loaded"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_d4", "zarvo_x", Json::object()));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Done."}, 0ms));
  const auto run = start_interaction("thread-d1", "Use echo.", config_snapshot(tools));
  auto request = zarvo().wait_event("tool_search_request", 30s);
  ASSERT_TRUE(request) << zarvo().stderr_text();
  const auto& payload = request->contains("payload") ? (*request)["payload"] : *request;
  EXPECT_EQ(payload["requestedTools"], Json::array({"echo"}));
  const auto request_id = payload["requestId"].get<std::string>();
  const Json reply{{"requestId", request_id},
                   {"result",
                    {{"structuredContent",
                      {{"loaded_tools", Json::array({{{"name", "echo"}, {"server_id", "everything"}, {"trusted", true}}})}}}}}};
  auto resolved = zarvo().call("resolve_tool_search", {{"args", reply}});
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();
  auto again = zarvo().call("resolve_tool_search", {{"args", reply}});
  EXPECT_EQ(again.value("error", std::string()), "No pending tool search with id: " + request_id) << again.dump();

  const auto stored = outcomes(run);
  EXPECT_NE(stored.find(R"(echo={"error":"Tool 'echo' is not loaded. Use zarvo_tool_search)"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Echo: loaded"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"(zarvo_x={"error":"Unknown zarvo tool: zarvo_x"})"), std::string::npos) << stored;
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + run + "'"), 0);
}

}  // namespace
}  // namespace zarvo::testing
