// Tool calls of a run through a real `zarvo --headless`: an MCP tool of the
// reference server approved, then trusted; a disabled server; a deferred tool
// loaded through tool search; an unknown built-in name; a run cancelled while
// the server works on its call.
#include <gtest/gtest.h>

#include <fstream>
#include <re2/re2.h>
#include <sstream>
#include <thread>

#include "mcp_connections/reference_install.h"
#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Runs tool calls end to end against a live process. A test registers servers through add_server,
// queues the fake model's replies on server_, and starts a run whose snapshot lists the tools on
// offer. The replies stand for successive model turns, so they are queued in call order and before
// start_interaction. The results are then read from two sides: the database, through outcomes and
// direct queries, and the page's view, through projected.
class ToolRoutes : public RuntimeHeadlessTest {
 protected:
  // The base fixture is set up first. ensure_reference_server returns an empty string on success
  // and otherwise the reason, which becomes the skip message. A skip raised in SetUp keeps the
  // test body from running, so a machine without the server reports skipped tests, not failures.
  void SetUp() override {
    RuntimeHeadlessTest::SetUp();
    if (auto failed = mcp::ensure_reference_server(); !failed.empty()) GTEST_SKIP() << "no reference server: " << failed;
  }

  // With `wire_log`, the server runs behind a pass-through that logs every
  // line each side sends.
  void add_server(const std::string& id, bool enabled, const std::optional<std::filesystem::path>& wire_log = {}) {
    // The command is node in both cases and only the arguments differ. With a log, node starts the
    // pass-through script, which gets the log path and the real server script as its own
    // arguments.
    Json args = Json::array({mcp::reference_script().string()});
    if (wire_log) args = Json::array({ZARVO_MCP_WIRE_LOG, wire_log->string(), mcp::reference_script().string()});
    auto added = zarvo().call(
        "plugin:mcp|add_mcp_server",
        {{"server",
          {{"id", id}, {"name", id}, {"type", "stdio"}, {"command", "node"}, {"args", args}, {"env", Json::array()},
           {"connected", false}, {"enabled", enabled}, {"version", ""}}}});
    // ASSERT needs a void function and returns from this helper alone: the calling test carries
    // on, with the failure recorded.
    ASSERT_TRUE(added.contains("ok")) << added.dump();
  }


  // The stored output of each of the run's calls, in call order.
  std::string outcomes(const std::string& run_id) {
    // The inner query fixes the order before group_concat joins the rows, and call_id breaks ties
    // between calls created at the same moment. Two calls read like `echo={...} | zarvo_x={...}`;
    // a call with no outcome yet shows as `echo=-`. Arguments are not included, so a match in this
    // text comes from a tool's name or its result.
    return query_text("SELECT group_concat(tool_name || '=' || COALESCE(outcome_json, '-'), ' | ') FROM (SELECT * FROM "
                      "tool_executions WHERE run_id = '" + run_id + "' ORDER BY created_at, call_id)");
  }
};

TEST_F(ToolRoutes, McpToolRunsOnceApprovedThenTrustedWithoutAWait) {
  add_server("everything", true);
  add_server("off", false);
  // The last argument ties the tool to a server id; the same echo tool is bound to "off" further
  // down.
  const Json tools = Json::array({function_tool("echo", "Echo", {{"message", {{"type", "string"}}}}, "everything")});
  // The first reply makes the call, the second ends the run once the model has been given the
  // tool's result.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_e1", "echo", {{"message", "hi"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Echoed."}, 0ms));
  const auto first = start_interaction("thread-m1", "Echo hi.", config_snapshot(tools));
  // The wait must exist before it can be resolved, and the run reaches it asynchronously, hence
  // the polling.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + first + "'"))
      << zarvo().stderr_text();
  // Only the exact word approves.
  EXPECT_FALSE(resolve_wait(first, "Approve").contains("ok"));
  // This also shows that the refused word above left the wait pending: it can still be approved.
  ASSERT_TRUE(resolve_wait(first, "approve").contains("ok"));
  ASSERT_TRUE(wait_run_status(first, "completed")) << zarvo().stderr_text();
  EXPECT_NE(outcomes(first).find("Echo: hi"), std::string::npos) << outcomes(first);
  EXPECT_TRUE(projected("thread-m1", "Echo: hi")) << "the page sees the tool's result";
  // The domain column records which route the call took.
  EXPECT_EQ(query_text("SELECT domain FROM tool_executions WHERE run_id = '" + first + "'"), "mcp");
  const auto call_id = query_text("SELECT external_call_id FROM tool_executions WHERE run_id = '" + first + "'");
  // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. FullMatch
  // anchors both ends, so extra characters fail too.
  EXPECT_TRUE(RE2::FullMatch(call_id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << call_id;

  // Trust is given for a conversation, a server and a tool together. The next run therefore stays
  // in thread-m1, and the case in thread-m2 makes its own call.
  auto trusted = zarvo().call("set_runtime_tool_trust",
                              {{"conversationId", "thread-m1"}, {"serverId", "everything"}, {"toolName", "echo"},
                               {"trusted", true}});
  ASSERT_TRUE(trusted.contains("ok")) << trusted.dump();
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_e2", "echo", {{"message", "again"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Echoed again."}, 0ms));
  const auto second = start_interaction("thread-m1", "Echo again.", config_snapshot(tools));
  ASSERT_TRUE(wait_run_status(second, "completed")) << zarvo().stderr_text();
  // The count has no status filter, so even a wait that was opened and resolved at once would fail
  // this.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + second + "'"), 0);
  EXPECT_NE(outcomes(second).find("Echo: again"), std::string::npos) << outcomes(second);
  EXPECT_TRUE(projected("thread-m1", "Echo: again"));

  const Json off_tools = Json::array({function_tool("echo", "Echo", {{"message", {{"type", "string"}}}}, "off")});
  // Trusting the tool takes the approval out of this case. Nobody resolves a wait here, so a run
  // that asked for one would not complete.
  ASSERT_TRUE(zarvo()
                  .call("set_runtime_tool_trust",
                        {{"conversationId", "thread-m2"}, {"serverId", "off"}, {"toolName", "echo"}, {"trusted", true}})
                  .contains("ok"));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_e3", "echo", {{"message", "x"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"No."}, 0ms));
  const auto third = start_interaction("thread-m2", "Echo x.", config_snapshot(off_tools));
  ASSERT_TRUE(wait_run_status(third, "completed")) << zarvo().stderr_text();
  // An exact match: one call, whose whole stored outcome is the error. The run still completes, as
  // the error goes back to the model like any other result.
  EXPECT_EQ(outcomes(third), R"(echo={"error":"Server off is disabled"})");
  EXPECT_TRUE(projected("thread-m2", "Server off is disabled"));
}

TEST_F(ToolRoutes, DeferredToolIsLoadedThroughToolSearch) {
  add_server("everything", true);
  // A "zarvo_" name among the run's tools belongs to the built-in server,
  // whether or not such a tool exists.
  const Json tools = Json::array({function_tool("zarvo_tool_search", "Load tools", {{"tools", {{"type", "array"}}}}),
                                  function_tool("zarvo_x", "No such tool", Json::object())});
  // Five model turns of one run: echo before it is loaded, the search that loads it, echo again,
  // an unknown built-in, and the closing answer. The two echo calls differ in their message, so
  // their outcomes can be told apart.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_d1", "echo", {{"message", "early"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_d2", "zarvo_tool_search", {{"tools", {"echo"}}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_d3", "echo", {{"message", "loaded"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_d4", "zarvo_x", Json::object()));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Done."}, 0ms));
  const auto run = start_interaction("thread-d1", "Use echo.", config_snapshot(tools));
  // The runtime does not settle the search itself. It emits this event and holds the run until
  // resolve_tool_search answers, so the test plays the page's part here.
  auto request = zarvo().wait_event("tool_search_request", 30s);
  ASSERT_TRUE(request) << zarvo().stderr_text();
  // Accepts the event either wrapped in a payload field or as the bare body.
  const auto& payload = request->contains("payload") ? (*request)["payload"] : *request;
  EXPECT_EQ(payload["requestedTools"], Json::array({"echo"}));
  const auto request_id = payload["requestId"].get<std::string>();
  // The reply is matched to the search by requestId. Each loaded tool names the server that
  // carries it, and trusted lets the following echo call go through without an approval.
  const Json reply{{"requestId", request_id},
                   {"result",
                    {{"structuredContent",
                      {{"loaded_tools", Json::array({{{"name", "echo"}, {"server_id", "everything"}, {"trusted", true}}})}}}}}};
  auto resolved = zarvo().call("resolve_tool_search", {{"args", reply}});
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();
  // The first reply used up the id, so the same reply sent again finds nothing pending. If no
  // error came back, value() yields an empty string and the comparison fails with the dump.
  auto again = zarvo().call("resolve_tool_search", {{"args", reply}});
  EXPECT_EQ(again.value("error", std::string()), "No pending tool search with id: " + request_id) << again.dump();

  const auto stored = outcomes(run);
  EXPECT_NE(stored.find(R"(echo={"error":"Tool 'echo' is not loaded. Use zarvo_tool_search)"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Echo: loaded"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"(zarvo_x={"error":"Unknown zarvo tool: zarvo_x"})"), std::string::npos) << stored;
  // Covers the whole run: neither the failed calls, the search nor the loaded echo asked the user.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + run + "'"), 0);
  EXPECT_TRUE(projected("thread-d1", "Echo: loaded"));
  EXPECT_TRUE(projected("thread-d1", "Unknown zarvo tool: zarvo_x"));

  // The page forgets what tool search loaded: echo is a deferred tool again.
  EXPECT_FALSE(zarvo().call("clear_dynamic_tools_for_conversation", Json::object()).contains("ok"));
  auto cleared = zarvo().call("clear_dynamic_tools_for_conversation", {{"conversationId", "thread-d1"}});
  ASSERT_TRUE(cleared.contains("ok")) << cleared.dump();
  // Success carries a null value, so it is the presence of the "ok" key that tells success from
  // failure.
  EXPECT_TRUE(cleared["ok"].is_null());
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_d5", "echo", {{"message", "forgotten"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Not loaded."}, 0ms));
  // The same thread and the same tools as before, so the cleared state is the one thing that can
  // make echo unavailable again.
  const auto later = start_interaction("thread-d1", "Use echo again.", config_snapshot(tools));
  ASSERT_TRUE(wait_run_status(later, "completed")) << zarvo().stderr_text();
  EXPECT_NE(outcomes(later).find("Tool 'echo' is not loaded."), std::string::npos) << outcomes(later);
  // The variant without a conversation takes no arguments.
  EXPECT_TRUE(zarvo().call("clear_dynamic_tools", Json::object()).contains("ok"));
}

// Code mode through a run: the model loads a binding of the reference
// server; its sandbox call waits for the user, as the binding is not
// trusted; once approved, the script calls the server's echo through the
// sandbox's bridge.
TEST_F(ToolRoutes, SandboxCodeCallsAnApprovedBindingOnTheServer) {
  add_server("everything", true);
  // A catalogue entry. The binding name joins namespace and member, "everything" and "echo" into
  // "everything.echo", and is the name used both in loaded_tools and in the script. "executable"
  // is false, in step with the executableToolCount of 0 below.
  const Json binding{{"binding", "everything.echo"},
                     {"description", "Echo"},
                     {"executable", false},
                     {"inputSchema", {{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}}},
                     {"member", "echo"},
                     {"namespace", "everything"},
                     {"outputSchema", nullptr},
                     {"remoteName", "echo"},
                     {"runtimeName", "everything__echo"},
                     {"serverId", "everything"},
                     {"serverLabel", "everything"},
                     {"title", nullptr}};
  const Json server{{"executableToolCount", 0}, {"namespace", "everything"}, {"serverId", "everything"},
                    {"serverLabel", "everything"}, {"toolCount", 1}, {"tools", Json::array({binding})}};
  Json snapshot = config_snapshot(
      Json::array({function_tool("zarvo_node_sandbox_get_tools", "Load bindings", {{"names", {{"type", "array"}}}}, "zarvo"),
                   function_tool("zarvo_node_sandbox_execute", "Run code", {{"code", {{"type", "string"}}}}, "zarvo")}));
  // The catalogue holds the binding twice, under its server and in the flat tools list. It has to
  // be in the snapshot before the run starts.
  snapshot["mcpCodeMode"] = {
      {"enabled", true},
      {"catalog", {{"servers", Json::array({server})}, {"tools", Json::array({binding})}, {"skills", Json::array()}}}};
  // The binding is loaded in one turn and used in the next; the execute call names it again in
  // loaded_tools.
  server_.enqueue(FAKE_MODEL_PATH,
                  streamed_tool_call("call_g", "zarvo_node_sandbox_get_tools", {{"names", {"everything.echo"}}}));
  server_.enqueue(FAKE_MODEL_PATH,
                  streamed_tool_call("call_x", "zarvo_node_sandbox_execute",
                                     {{"code", "return await everything.echo({ message: 'from the sandbox' });"},
                                      {"loaded_tools", {"everything.echo"}}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Done."}, 0ms));
  const auto run = start_interaction("thread-s1", "Echo from the sandbox.", snapshot);
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + run + "'"))
      << outcomes(run) << "\n" << zarvo().stderr_text();
  // The script's own text holds this phrase, but outcomes leaves arguments out, so finding it
  // would mean the script had already run.
  EXPECT_EQ(outcomes(run).find("from the sandbox"), std::string::npos) << "nothing ran before the approval";
  ASSERT_TRUE(resolve_wait(run, "approve").contains("ok"));
  // One approval has to carry the run to its end; a second wait would leave it pending until the
  // 60 seconds run out.
  ASSERT_TRUE(wait_run_status(run, "completed", 60s)) << zarvo().stderr_text();
  const auto stored = outcomes(run);
  // The "Echo: " prefix is added by the server, so the match proves the round trip and not just
  // that the script ran.
  EXPECT_NE(stored.find("Echo: from the sandbox"), std::string::npos) << stored;
  EXPECT_TRUE(projected("thread-s1", "Echo: from the sandbox"));
}

// Sandbox calls the sandbox cannot run are answered at once: the user is not
// asked to approve a call that would only fail afterwards, and a binding no
// tool of the assistant carries is unknown rather than waiting to be loaded.
TEST_F(ToolRoutes, SandboxCallsThatCannotRunFailWithoutAnApproval) {
  // No server is registered in this test: the answers must come from checking the input and the
  // catalogue.
  Json snapshot = config_snapshot(
      Json::array({function_tool("zarvo_node_sandbox_execute", "Run code", {{"code", {{"type", "string"}}}}, "zarvo"),
                   function_tool("zarvo_bash", "Run a script", {{"script", {{"type", "string"}}}}, "zarvo")}));
  // The assistant's catalogue holds one tool of one server; "hidden.tool"
  // belongs to no server enabled for it.
  const Json binding{{"binding", "everything.echo"}, {"description", "Echo"}, {"executable", false},
                     {"inputSchema", {{"type", "object"}}}, {"member", "echo"}, {"namespace", "everything"},
                     {"outputSchema", nullptr}, {"remoteName", "echo"}, {"runtimeName", "everything__echo"},
                     {"serverId", "everything"}, {"serverLabel", "everything"}, {"title", nullptr}};
  const Json server{{"executableToolCount", 0}, {"namespace", "everything"}, {"serverId", "everything"},
                    {"serverLabel", "everything"}, {"toolCount", 1}, {"tools", Json::array({binding})}};
  snapshot["mcpCodeMode"] = {
      {"enabled", true},
      {"catalog", {{"servers", Json::array({server})}, {"tools", Json::array({binding})}, {"skills", Json::array()}}}};
  // Three calls that fail for different reasons: no code at all, a script passed under the wrong
  // field name, and a binding the catalogue does not hold.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_x1", "zarvo_node_sandbox_execute", Json::object()));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_b1", "zarvo_bash", {{"command", "ls"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_x2", "zarvo_node_sandbox_execute",
                                                      {{"code", "1"}, {"loaded_tools", {"hidden.tool"}}}));
  // The stored outcomes of a run that must complete without ever waiting.
  const auto unasked = [&](const std::string& thread) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Could not run."}, 0ms));
    const auto run = start_interaction(thread, "Run something.", snapshot);
    EXPECT_TRUE(wait_run_status(run, "completed", 60s)) << outcomes(run) << "\n" << zarvo().stderr_text();
    EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + run + "'"), 0);
    return outcomes(run);
  };
  const auto stored = unasked("thread-s2");
  EXPECT_NE(stored.find("Invalid execute input: missing field `code`"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Invalid zarvo_bash input: missing field `script`"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Unknown loaded tool names: hidden.tool"), std::string::npos) << stored;
  // A hint to load the binding would send the model after something it can never load.
  EXPECT_EQ(stored.find("not loaded in this conversation"), std::string::npos) << stored;

  // A run whose catalogue holds no server at all: every loaded name is unknown.
  snapshot["mcpCodeMode"]["catalog"] = {{"servers", Json::array()}, {"tools", Json::array()}, {"skills", Json::array()}};
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_x3", "zarvo_node_sandbox_execute",
                                                      {{"code", "1"}, {"loaded_tools", {"everything.echo"}}}));
  const auto bare = unasked("thread-s3");
  EXPECT_EQ(bare.find("not loaded in this conversation"), std::string::npos) << bare;
}

// The JSON-RPC messages one side sent, as the pass-through logged them.
std::vector<Json> wire_messages(const std::filesystem::path& log, char side) {
  std::vector<Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 3 || line[0] != side) continue;
    if (auto message = json::parse(line.substr(2))) out.push_back(std::move(*message));
  }
  return out;
}

// Cancelling the run stops the call on the server itself: the client tells
// the server, the server drops its answer, and the call id is free again.
TEST_F(ToolRoutes, CancellingTheRunStopsTheMcpCallOnTheServer) {
  const auto log = home_.path() / "wire.log";
  add_server("slow", true, log);
  Json tools = Json::array({function_tool("trigger-long-running-operation", "Wait",
                                          {{"duration", {{"type", "number"}}}, {"steps", {{"type", "number"}}}},
                                          "slow")});
  // Trusted in the snapshot itself, so the call reaches the server without an approval.
  tools[0]["trusted"] = true;
  // Shared by the requested duration and the deadlines below, which keeps them in step.
  constexpr int kSeconds = 4;
  // No closing answer is queued: the run is cancelled before the model would be asked again.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_l1", "trigger-long-running-operation",
                                                      {{"duration", kSeconds}, {"steps", 2}}));
  const auto run = start_interaction("thread-c1", "Wait a while.", config_snapshot(tools));

  // The server has the call.
  std::optional<std::int64_t> request_id;
  const auto sent_by = std::chrono::steady_clock::now() + 30s;
  while (!request_id && std::chrono::steady_clock::now() < sent_by) {
    // The log shows the JSON-RPC id the client chose, which ties the later cancellation and any
    // answer to this very call. The method is tested first, so params is read from tools/call
    // messages alone.
    for (const auto& m : wire_messages(log, '>')) {
      if (m.value("method", "") == "tools/call" && m["params"].value("name", "") == "trigger-long-running-operation") {
        request_id = m["id"].get<std::int64_t>();
      }
    }
    if (!request_id) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(request_id) << zarvo().stderr_text();
  // Taken after the request was seen in the log, so the server started no later than this. Work
  // left alone would end within about kSeconds of this point.
  const auto call_started = std::chrono::steady_clock::now();
  // The id must already be stored while the call is in flight. A missing one becomes an empty
  // string and fails the length check; a UUID has 32 digits and 4 hyphens, 36 characters.
  const auto external_call_id =
      query_text("SELECT COALESCE(external_call_id, '') FROM tool_executions WHERE run_id = '" + run + "'");
  EXPECT_EQ(external_call_id.size(), 36u) << external_call_id;

  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", run}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(wait_run_status(run, "cancelled", 8s)) << zarvo().stderr_text();
  // The wait above allows 8 seconds, longer than the work itself, so this tighter limit of 4 is
  // what shows that the run did not just sit the call out.
  EXPECT_LT(std::chrono::steady_clock::now() - call_started, std::chrono::seconds(kSeconds))
      << "the run ended before the server's work would have";
  // Ordering by rowid gives the order of insertion. The exact string also requires one event of
  // each type, the tool's before the run's.
  EXPECT_EQ(query_text("SELECT group_concat(type, ',') FROM (SELECT type FROM runtime_events WHERE run_id = '" + run +
                       "' AND type IN ('tool.cancelled', 'run.cancelled') ORDER BY rowid)"),
            "tool.cancelled,run.cancelled");

  // The server was told, for this very request.
  bool told = false;
  // Polled separately, since the run's status may change before the notification shows up in the
  // log.
  const auto told_by = std::chrono::steady_clock::now() + 5s;
  while (!told && std::chrono::steady_clock::now() < told_by) {
    for (const auto& m : wire_messages(log, '>')) {
      // The id is compared as a JSON number, so cancelling some other request does not count.
      told = told || (m.value("method", "") == "notifications/cancelled" &&
                      m["params"].value("requestId", Json()) == Json(*request_id));
    }
    if (!told) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(told) << "no notifications/cancelled for request " << *request_id;

  // No registration of the call is left behind: its id takes a new call.
  auto reused = zarvo().call("plugin:mcp|call_tool", {{"serverId", "slow"},
                                                      {"toolName", "echo"},
                                                      {"parameters", {{"message", "after"}}},
                                                      {"callId", external_call_id}});
  EXPECT_TRUE(mentions(reused, "Echo: after")) << reused.dump();

  // Past the time the work would have taken, the server has not answered it.
  std::this_thread::sleep_until(call_started + std::chrono::seconds(kSeconds) + 1500ms);
  const auto answers = wire_messages(log, '<');
  // Without this, an empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(answers.empty()) << "the log holds the server's side too";
  for (const auto& m : answers) {
    // An answer has an id and no method. The server numbers its own requests, so one of those may
    // carry the same id; its method field rules it out.
    EXPECT_FALSE(m.contains("id") && m["id"] == Json(*request_id) && !m.contains("method"))
        << "the server still answered the cancelled call: " << m.dump();
  }
  EXPECT_EQ(server_.requests().size(), 1u) << "the model is not asked again after the cancel";

  // The thread's next turn goes to a model that refuses a call without its
  // result, as the real services do.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Fine."}, 0ms));
  // The same thread, so its history holds call_l1, which the server never answered. The turn
  // completes only if the request still pairs that call with a result.
  const auto next = start_interaction("thread-c1", "Never mind.", config_snapshot(tools));
  ASSERT_TRUE(wait_run_status(next, "completed", 15s)) << query_text("SELECT error_json FROM runs WHERE id = '" + next + "'");
}

}  // namespace
}  // namespace zarvo::testing
