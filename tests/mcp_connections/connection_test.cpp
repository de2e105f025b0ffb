#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "framework/application.h"
#include "mcp/env_secrets.h"
#include "mcp/mcp_connection_commands.h"
#include "mcp/notification_gate.h"
#include "mcp/secret_fixture.h"
#include "plugin_fixture.h"
#include "support/fake_http_server.h"
#include "support/held_listener.h"
#include "support/temp_dir.h"

namespace zarvo::mcp {
namespace {

using json::Json;
using namespace std::chrono_literals;

class Connections : public PluginFixture {
 protected:
  using PendingCall = std::future<std::optional<framework::CommandResult>>;
  // Connects `id` and leaves it no longer reading its input: one call ("hang")
  // put it to sleep, a second ("big") has filled its input pipe with 2 MB of
  // arguments. Both are in flight.
  std::pair<PendingCall, PendingCall> connect_and_stop_reading(const std::string& id) {
    add_server(id);
    connect(id);
    auto hang = std::async(std::launch::async, [this, id] {
      return call_within("call_tool", Json{{"serverId", id}, {"toolName", "stop_reading"}, {"callId", "hang"}}, 20s);
    });
    wait_in_flight("hang");
    std::this_thread::sleep_for(100ms);  // the server is asleep now
    auto big = std::async(std::launch::async, [this, id] {
      return call_within("call_tool",
                         Json{{"serverId", id}, {"toolName", "echo"}, {"parameters", {{"message", std::string(2 << 20, 'x')}}},
                              {"callId", "big"}},
                         20s);
    });
    wait_in_flight("big");
    std::this_thread::sleep_for(100ms);  // its write has filled the pipe by now
    return {std::move(hang), std::move(big)};
  }
  // The reasons of the cancellations the fake server of `id` heard of. The
  // notice goes out after the call has ended, so it may take a moment to
  // arrive: asked again until one came.
  Json cancel_reasons(const std::string& id) {
    Json reasons = Json::array();
    for (int i = 0; i < 100 && reasons.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      auto said = call_ok("call_tool", Json{{"serverId", id}, {"toolName", "cancel_reasons"}, {"callId", "r" + std::to_string(i)}});
      reasons = json::parse(said["structuredContent"]["_msg"].get<std::string>()).value_or(Json::array());
    }
    return reasons;
  }
};

TEST_F(Connections, ConnectListAndCallTools) {
  add_server("s1", Json::array({{{"key", "PORT"}, {"value", "3000"}}}));
  EXPECT_FALSE(call_ok("is_server_ready", Json{{"serverId", "s1"}}).get<bool>());
  connect("s1");

  auto connected = wait_event("mcp_event_server_connected", [](const Json&) { return true; });
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["server"]["name"], "fake");  // the placeholder name is replaced
  EXPECT_EQ((*connected)["server"]["version"], "1.2.3");
  EXPECT_EQ((*connected)["server"]["instructions"], "Be kind");
  EXPECT_EQ((*connected)["tools"].size(), 5u);  // both pages of the listing

  auto states = call_ok("get_server_states", Json::object());
  EXPECT_EQ(states["s1"], (Json{{"enabled", true}, {"connected", true}, {"connecting", false}, {"error", nullptr},
                                {"tool_count", 5}, {"name", "fake"}}));
  EXPECT_TRUE(call_ok("is_server_ready", Json{{"serverId", "s1"}}).get<bool>());

  auto tools = call(  "list_tools", Json{{"serverId", "s1"}});
  ASSERT_TRUE(tools);
  EXPECT_NE(tools->text.find(R"({"name":"echo","description":"Echoes","parameters":{"type":"object"},"server_id":"s1","_meta":{"origin":"tool"}})"),
            std::string::npos) << tools->text;
  EXPECT_NE(tools->text.find(R"({"name":"slow","description":"","parameters":null,"server_id":"s1"})"), std::string::npos);

  auto echo = call_ok("call_tool", Json{{"serverId", "s1"}, {"toolName", "echo"}, {"parameters", {{"message", "hi"}}}, {"callId", "c1"}});
  EXPECT_EQ(echo["isError"], false);
  EXPECT_EQ(echo["tool_call_id"], "c1");
  EXPECT_EQ(echo["structuredContent"]["_msg"], "hi");
  EXPECT_EQ(echo["_meta"], (Json{{"origin", "tool"}}));
  EXPECT_EQ(echo["content"], Json::array({{{"type", "text"}, {"text", "hi"}}}));

  // The record's environment reaches the child unchanged.
  auto env = call_ok("call_tool", Json{{"serverId", "s1"}, {"toolName", "get_env"}, {"parameters", {{"name", "PORT"}}}, {"callId", "c2"}});
  EXPECT_EQ(env["structuredContent"]["_msg"], "3000");

  // Only the listing's own descriptor: nothing of ours leaks into the server.
  auto fds = call_ok("call_tool", Json{{"serverId", "s1"}, {"toolName", "fds"}, {"callId", "c7"}});
  EXPECT_EQ(fds["structuredContent"]["_msg"], "1");

  auto failed = call_ok("call_tool", Json{{"serverId", "s1"}, {"toolName", "fail"}, {"callId", "c3"}});
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(failed["server_id"], "s1");
  EXPECT_EQ(failed["content"][0]["text"], "bad input");

  auto unknown = call_ok("call_tool", Json{{"serverId", "s1"}, {"toolName", "nope"}, {"callId", "c4"}});
  EXPECT_EQ(unknown["structuredContent"]["code"], "invalid_request");

  auto bad_args = call("call_tool", Json{{"serverId", "s1"}, {"toolName", "echo"}, {"parameters", {1}}, {"callId", "c5"}});
  ASSERT_FALSE(bad_args);

  call_ok("disconnect_server", Json{{"serverId", "s1"}});
  EXPECT_FALSE(call_ok("is_server_ready", Json{{"serverId", "s1"}}).get<bool>());
  auto after = call("call_tool", Json{{"serverId", "s1"}, {"toolName", "echo"}, {"callId", "c6"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Server s1 is not connected");
}

TEST_F(Connections, CancelEndsACallAtOnce) {
  add_server("s2");
  connect("s2");
  auto slow = std::async(std::launch::async, [&] {
    return call_ok("call_tool", Json{{"serverId", "s2"}, {"toolName", "slow"}, {"callId", "slow-1"}});
  });
  // Cancelling before or after the request is sent both end it.
  std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  while (slow.wait_for(0ms) != std::future_status::ready) {
    call_ok("cancel_tool_call", Json{{"callId", "slow-1"}});
    if (slow.wait_for(20ms) == std::future_status::ready) break;
  }
  auto result = slow.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const auto& failure = result["structuredContent"];
  EXPECT_EQ(failure["code"], "cancelled");
  EXPECT_EQ(failure["_msg"], "The \"slow\" request was cancelled.");
  EXPECT_EQ(failure["error"], "Tool call was cancelled by the user.");
  const auto& report = failure["error_report"];
  EXPECT_EQ(report["layer"], "service");
  EXPECT_EQ(report["kind"], "cancelled");
  EXPECT_EQ(report["message"], "Tool call was cancelled by the user.");
  EXPECT_EQ(report["raw"], "cancelled");
  // The server is told why in the system's own words.
  const Json reasons = cancel_reasons("s2");
  ASSERT_FALSE(reasons.empty()) << "the server heard of no cancellation";
  for (const auto& reason : reasons) EXPECT_EQ(reason, "cancelled by user");
  // The server is still usable.
  EXPECT_EQ(call_ok("call_tool", Json{{"serverId", "s2"}, {"toolName", "echo"}, {"parameters", {{"message", "ok"}}}, {"callId", "c"}})["isError"], false);
}

// A call waits for its answer no longer than its own time limit (15 minutes,
// shortened here): it then ends as timed out and the server is told.
TEST_F(Connections, ACallEndsAtItsOwnTimeLimitAndTheServerIsTold) {
  add_server("s2");
  connect("s2");
  app_.handle().state().get<McpConnections>()->tool_call_timeout = 1s;
  auto held = call_within("call_tool", Json{{"serverId", "s2"}, {"toolName", "hold"}, {"parameters", {{"key", "never"}}},
                                            {"callId", "h"}},
                          30s);
  ASSERT_TRUE(held && *held) << "the call outlived its time limit";
  const auto failure = (*json::parse((*held)->text))["structuredContent"];
  EXPECT_EQ(failure["code"], "timeout") << failure.dump();
  EXPECT_EQ(failure["error_report"]["kind"], "timeout");
  const Json reasons = cancel_reasons("s2");
  EXPECT_EQ(reasons, Json::array({"timed out"}));
}

// The server's exit is what counts, also when a child of its own that left
// its process group still holds the server's output open.
TEST_F(Connections, ServerDyingMidCallIsNoticedAndCanReconnect) {
  testing::TempDir tmp;
  const auto pid_file = tmp.path() / "child.pid";
  for (const bool leaves_child : {false, true}) {
    SCOPED_TRACE(leaves_child ? "leaving a child" : "alone");
    const std::string id = leaves_child ? "s4" : "s3";
    add_server(id);
    connect(id);
    const auto from = event_count();
    const auto start = std::chrono::steady_clock::now();
    Json parameters = leaves_child ? Json{{"pid_file", pid_file.string()}} : Json::object();
    auto answer = call_within("call_tool", Json{{"serverId", id}, {"toolName", "crash"}, {"parameters", parameters}, {"callId", "x"}}, 5s);
    if (leaves_child) {
      std::ifstream pid_in(pid_file);
      int child = 0;
      if (pid_in >> child && child > 0) ::kill(child, SIGKILL);
    }
    ASSERT_TRUE(answer && *answer) << "the call outlived its server";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto crash = *json::parse((*answer)->text);
    EXPECT_EQ(crash["isError"], true);
    EXPECT_EQ(crash["structuredContent"]["code"], "network_error");

    auto gone = wait_event("mcp_event_server_disconnected", [&](const Json& p) { return p["server_id"] == id; }, from);
    ASSERT_TRUE(gone);
    EXPECT_NE((*gone)["error"].get<std::string>().find("exited with code 3"), std::string::npos) << gone->dump();
    auto state = wait_event("mcp_server_state", [&](const Json& p) { return p["server_id"] == id && !p["connected"].get<bool>(); }, from);
    ASSERT_TRUE(state);
    EXPECT_FALSE(call_ok("is_server_ready", Json{{"serverId", id}}).get<bool>());

    // Connect does not answer "already connected": it starts the server again.
    connect(id);
    EXPECT_EQ(call_ok("call_tool", Json{{"serverId", id}, {"toolName", "echo"}, {"parameters", {{"message", "back"}}}, {"callId", "y"}})["structuredContent"]["_msg"], "back");
  }
}

TEST_F(Connections, DisconnectWaitsForCallsAndRemoveCancelsThem) {
  add_server("s4");
  connect("s4");
  auto slow = std::async(std::launch::async, [&] {
    return call_ok("call_tool", Json{{"serverId", "s4"}, {"toolName", "slow"}, {"callId", "held"}});
  });
  wait_in_flight("held");
  call_ok("disconnect_server", Json{{"serverId", "s4"}});
  // Still connected for the running call; new calls are refused meanwhile.
  EXPECT_EQ(slow.wait_for(100ms), std::future_status::timeout);
  auto refused = call("call_tool", Json{{"serverId", "s4"}, {"toolName", "echo"}, {"callId", "new"}});
  ASSERT_FALSE(refused);
  // What the states say is what a new call meets.
  EXPECT_FALSE(call_ok("is_server_ready", Json{{"serverId", "s4"}}).get<bool>());
  EXPECT_FALSE(call_ok("get_server_states", Json::object())["s4"]["connected"].get<bool>());
  const auto from = event_count();
  call_ok("cancel_tool_call", Json{{"callId", "held"}});
  EXPECT_EQ(slow.get()["structuredContent"]["code"], "cancelled");
  // The last call's end completes the disconnect.
  ASSERT_TRUE(wait_event("mcp_event_server_disconnected", [](const Json& p) { return p["server_id"] == "s4"; }, from));
  EXPECT_FALSE(call_ok("is_server_ready", Json{{"serverId", "s4"}}).get<bool>());

  connect("s4");
  auto slow2 = std::async(std::launch::async, [&] {
    return call_ok("call_tool", Json{{"serverId", "s4"}, {"toolName", "slow"}, {"callId", "held2"}});
  });
  wait_in_flight("held2");
  call_ok("remove_mcp_server", Json{{"serverId", "s4"}});
  EXPECT_EQ(slow2.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(call_ok("get_server_states", Json::object()).empty());
}

// A reload, or a disconnect and a connect, while a call runs keeps the
// session the call runs on: the server is connected then and after the call
// ends, and what its state says is what a new call meets.
TEST_F(Connections, AReconnectDuringACallEndsConnectedAndStaysSo) {
  struct Case {
    const char* name;
    std::vector<const char*> steps;
  };
  const Case cases[] = {{"reload", {"reload_server"}}, {"disconnect then connect", {"disconnect_server", "connect_server"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_server("r");
    connect("r");
    auto held = std::async(std::launch::async, [&] {
      return call_within("call_tool", Json{{"serverId", "r"}, {"toolName", "hold"}, {"parameters", {{"key", c.name}}},
                                           {"callId", "held"}},
                         30s);
    });
    wait_in_flight("held");
    for (const char* step : c.steps) call_ok(step, Json{{"serverId", "r"}});
    auto expect_connected = [&](const char* when) {
      SCOPED_TRACE(when);
      EXPECT_TRUE(call_ok("get_server_states", Json::object())["r"]["connected"].get<bool>());
      EXPECT_TRUE(call_ok("is_server_ready", Json{{"serverId", "r"}}).get<bool>());
      auto echo = call("call_tool", Json{{"serverId", "r"}, {"toolName", "echo"}, {"parameters", {{"message", when}}},
                                         {"callId", "new"}});
      ASSERT_TRUE(echo) << echo.error();
      EXPECT_EQ(json::parse(echo->text)->at("structuredContent")["_msg"], when);
    };
    expect_connected("while the call runs");
    call_ok("call_tool", Json{{"serverId", "r"}, {"toolName", "release"}, {"parameters", {{"key", c.name}}},
                              {"callId", "release"}});
    auto ended = held.get();
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(json::parse((*ended)->text)->at("structuredContent")["_msg"], "released");
    // The call's end is answered after its count went down: no disconnect waits now.
    expect_connected("after the call ended");
    call_ok("remove_mcp_server", Json{{"serverId", "r"}});
  }
}

TEST_F(Connections, FailuresReportedAsEvents) {
  call_ok("add_mcp_server", Json{{"server", {{"id", "bad"}, {"name", "Bad"}, {"type", "stdio"},
                                             {"command", "no-such-runtime-zz"}, {"connected", false}, {"enabled", true}, {"version", ""}}}});
  const auto from = event_count();
  call_ok("connect_server", Json{{"serverId", "bad"}});
  auto gone = wait_event("mcp_event_server_disconnected", [](const Json& p) { return p["server_id"] == "bad"; }, from);
  ASSERT_TRUE(gone);
  EXPECT_NE((*gone)["error"].get<std::string>().find("Failed to resolve runtime command 'no-such-runtime-zz'"), std::string::npos);
  EXPECT_EQ((*gone)["error_report"]["operation"], "resolve_runtime");
  auto state = wait_event("mcp_server_state", [](const Json& p) { return p["server_id"] == "bad" && !p["connecting"].get<bool>(); }, from);
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)["connected"].get<bool>());
  EXPECT_TRUE((*state)["error"].is_string());

  auto unknown = call("connect_server", Json{{"serverId", "missing"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Server missing not found in backend map.");
  call_ok("set_mcp_server_enabled", Json{{"serverId", "bad"}, {"enabled", false}});
  auto disabled = call("connect_server", Json{{"serverId", "bad"}});
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), "Server bad is disabled");
}

// Failures whose kind is known where they arise carry that kind, not a guess
// from their text.
TEST_F(Connections, StartFailuresCarryTheirKinds) {
  struct Case {
    const char* id;
    Json server;
    const char* operation;
    const char* layer;
    const char* kind;
    const char* message = nullptr;
  };
  const Case cases[] = {
      {"no-runtime", {{"command", "definitely-not-a-cmd"}}, "resolve_runtime", "runtime", "runtime_missing"},
      {"no-cwd", {{"command", "python3"}, {"cwd", "/definitely/not/a/folder"}}, "create_stdio_transport", "transport",
       "configuration"},
      // Refused before anything is sent: the server would answer 400 to a session id it never gave.
      {"reserved-header",
       {{"type", "streamable-http"}, {"url", "http://127.0.0.1:9/mcp"},
        {"headers", Json::array({{{"key", "X-Team"}, {"value", "a"}}, {{"key", "MCP-Session-ID"}, {"value", "mine"}}})}},
       "http_config", "configuration", "configuration", "Reserved MCP header conflicts with custom header: MCP-Session-ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Json server{{"id", c.id}, {"name", "Bad"}, {"type", "stdio"}, {"enabled", true}, {"connected", false}, {"version", ""}};
    server.update(c.server);
    call_ok("add_mcp_server", Json{{"server", server}});
    const auto from = event_count();
    call_ok("connect_server", Json{{"serverId", c.id}});
    auto gone = wait_event("mcp_event_server_disconnected", [&](const Json& p) { return p["server_id"] == c.id; }, from);
    ASSERT_TRUE(gone);
    const Json& report = (*gone)["error_report"];
    EXPECT_EQ(report["operation"], c.operation) << report.dump();
    EXPECT_EQ(report["layer"], c.layer) << report.dump();
    EXPECT_EQ(report["kind"], c.kind) << report.dump();
    if (c.message) {
      EXPECT_EQ(report["message"], c.message) << report.dump();
    }
    if (std::string(c.kind) == "runtime_missing") {
      EXPECT_EQ(report["suggestion"], "Install the configured runtime or set an absolute command path in the MCP server settings.");
    }
  }
}

TEST_F(Connections, RepeatedCursorEndsTheListingAsAFailure) {
  add_server("loop", Json::array({{{"key", "FAKE_MCP_CURSOR_LOOP"}, {"value", "1"}}}));
  connect("loop");
  // A listing that fails answers no tools; only the log tells why.
  auto tools = call("list_tools", Json{{"serverId", "loop"}});
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(tools->text, "[]");
}

// Cancelling a conversation's calls is for the back end: no window is
// granted the command.
TEST_F(Connections, ThePageMayNotCancelAConversationsCalls) {
  auto refused = call("cancel_mcp_requests", Json{{"conversationId", "any"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command plugin:mcp|cancel_mcp_requests not allowed by ACL");
}

// A server that hands out a new cursor with every page: its listings stop
// at their bound of items or bytes with a clear error, and a tool listing
// that failed so is not run again on every ask.
TEST_F(Connections, EndlessListingsStopAtTheirBound) {
  struct Case {
    const char* name;
    const char* pages;  // items per page, bytes of each item's description
    std::string text;
    std::vector<const char*> commands;
  };
  // 32 MB of pages take a while under the sanitizers on a loaded machine:
  // that case goes through the listing whose time limit is a setting, and
  // the resources share its page reader.
  testing::ScopedEnv patient("ZARVO_MCP_PROMPTS_TIMEOUT_SECS", "240");
  testing::ScopedEnv patient_tools("ZARVO_MCP_TOOLS_TIMEOUT_SECS", "240");
  const Case cases[] = {
      {"items", "1000,0", std::string("more than 10000 items; the listing was stopped"), {"list_prompts", "list_resources"}},
      {"bytes", "1,1048576", std::string("more than 32 MB; the listing was stopped"), {"list_prompts"}},
      {"empty pages", "0,0", std::string("more than 10000 pages; the listing was stopped"), {"list_prompts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_server("endless", Json::array({{{"key", "FAKE_MCP_ENDLESS"}, {"value", c.pages}}}));
    connect("endless");
    for (const char* command : c.commands) {
      auto listed = call(command, Json{{"serverId", "endless"}});
      ASSERT_FALSE(listed) << command;
      EXPECT_NE(listed.error().find(c.text), std::string::npos) << listed.error();
    }
    auto tool_listings = [&] {
      return call_ok("call_tool", Json{{"serverId", "endless"}, {"toolName", "listings"},
                                       {"parameters", {{"method", "tools/list"}}}, {"callId", "count"}})
          .at("structuredContent")["_msg"];
    };
    const auto before = tool_listings();
    for (const char* command : {"list_tools", "list_all_tools", "list_tools"}) {
      auto tools = call(command, Json{{"serverId", "endless"}});
      ASSERT_TRUE(tools) << tools.error();
      EXPECT_EQ(tools->text, "[]");
    }
    EXPECT_EQ(tool_listings(), before) << "the failed tool listing ran again";
    call_ok("remove_mcp_server", Json{{"serverId", "endless"}});
  }
}

// The listing's time limit: 0 ends it at once (it is no "use the default").
TEST_F(Connections, AToolListingLimitOfZeroEndsTheListingAtOnce) {
  testing::ScopedEnv limit("ZARVO_MCP_TOOLS_TIMEOUT_SECS", "0");
  add_server("zero");
  connect("zero");
  const auto start = std::chrono::steady_clock::now();
  auto tools = call("list_tools", Json{{"serverId", "zero"}});
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(tools->text, "[]");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Connections, UnreadableStoredSecretFailsTheConnect) {
  mcp::testing_support::FileSecrets secrets;
  ASSERT_TRUE(store_env_secret("k1", "TOKEN", "sk-stored"));
  add_server("k1", Json::array({{{"key", "TOKEN"}, {"value", "@keychain"}}}));
  // The store is there but cannot be read: the server must not start with a blank token.
  mcp::testing_support::FileSecrets::write_key(secrets.dir() / "secret.key", std::string(32, '\x5a'), 0644);
  const auto from = event_count();
  call_ok("connect_server", Json{{"serverId", "k1"}});
  auto gone = wait_event("mcp_event_server_disconnected", [](const Json& p) { return p["server_id"] == "k1"; }, from);
  ASSERT_TRUE(gone);
  EXPECT_NE((*gone)["error"].get<std::string>().find("Failed to read the stored secret for TOKEN"), std::string::npos)
      << gone->dump();
}

// A server that stops reading its input: a call whose arguments fill the
// pipe must not take cancel, states or remove down with it.
TEST_F(Connections, AServerThatStopsReadingFreezesNothing) {
  auto [first, big] = connect_and_stop_reading("deaf");
  auto cancelled = call_within("cancel_tool_call", Json{{"callId", "big"}}, 3s);
  ASSERT_TRUE(cancelled) << "cancel_tool_call gave no answer";
  ASSERT_EQ(big.wait_for(3s), std::future_status::ready);
  auto big_result = big.get();
  ASSERT_TRUE(big_result && *big_result);
  EXPECT_EQ(json::parse((*big_result)->text)->at("structuredContent")["code"], "cancelled");
  ASSERT_TRUE(call_within("get_server_states", Json::object(), 3s));

  auto removed = call_within("remove_mcp_server", Json{{"serverId", "deaf"}}, 5s);
  ASSERT_TRUE(removed) << "remove_mcp_server gave no answer";
  EXPECT_TRUE(*removed);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  auto first_result = first.get();
  ASSERT_TRUE(first_result && *first_result);
  EXPECT_EQ(json::parse((*first_result)->text)->at("structuredContent")["code"], "cancelled");
}

// A page that stops reading its events while one server's state is being
// sent to it: the other servers' calls and the states go on meanwhile; what
// has an event to send waits for it, and the events go out in their order
// once the page reads again.
TEST_F(Connections, APageThatStopsReadingEventsHoldsUpNoOtherServer) {
  add_server("open");
  connect("open");
  add_server("held");
  // The page holds the held server's first state event; it is told of the
  // servers of all of them.
  testing::HeldListener page(app_.handle(), "mcp_server_state", "server_id", "held");
  auto switched = std::async(std::launch::async, [&] {
    return call_within("set_mcp_server_enabled", Json{{"serverId", "held"}, {"enabled", false}}, 20s);
  });
  if (!page.wait_held(10s)) {
    page.let_go();
    FAIL() << "no state event of the server switched off";
  }
  // What waits on the page is found by its time-out; the dispatch itself
  // may be what waits, so each runs on a thread of its own.
  auto echo = std::async(std::launch::async, [&] {
    return call_within("call_tool", Json{{"serverId", "open"}, {"toolName", "echo"}, {"parameters", {{"message", "hi"}}},
                                         {"callId", "while-held"}},
                       5s);
  });
  auto states = std::async(std::launch::async, [&] { return call_within("get_server_states", Json::object(), 5s); });
  const bool echo_in_time = echo.wait_for(5s) == std::future_status::ready;
  const bool states_in_time = states.wait_for(5s) == std::future_status::ready;
  // A change the page is told of waits for the page, behind the held event.
  auto disconnected = std::async(std::launch::async, [&] {
    return call_within("disconnect_server", Json{{"serverId", "open"}}, 20s);
  });
  EXPECT_EQ(disconnected.wait_for(200ms), std::future_status::timeout);
  page.let_go();
  ASSERT_EQ(switched.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(disconnected.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(echo_in_time) << "a call to another server waited on the page";
  auto echo_answer = echo.get();
  ASSERT_TRUE(echo_answer && *echo_answer);
  EXPECT_EQ(json::parse((*echo_answer)->text)->at("structuredContent")["_msg"], "hi");
  ASSERT_TRUE(states_in_time) << "the states waited on the page";
  auto states_answer = states.get();
  ASSERT_TRUE(states_answer && *states_answer);
  EXPECT_EQ(json::parse((*states_answer)->text)->at("open")["connected"], true);
  auto answer = switched.get();
  ASSERT_TRUE(answer && *answer);
  auto disconnect = disconnected.get();
  ASSERT_TRUE(disconnect && *disconnect);
  // The held server's event went first; the disconnect's came after it.
  const auto order = page.told_of();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "held");
  EXPECT_NE(std::find(order.begin(), order.end(), "open"), order.end());
}

// A connection attempt still in its handshake when the application goes
// uses the application once the server answers: the application waits for
// it, and the attempt's last events reach a listener still there.
TEST(ConnectionAttempts, TheApplicationOutlivesAnAttemptStillInItsHandshake) {
  struct Seen {
    std::mutex mutex;
    std::vector<Json> states;
  };
  auto seen = std::make_shared<Seen>();
  {
    framework::Application app(framework::AppConfig{"test.mcp.attempt", "Zarvo", "0"}, 2, 2);
    app.add_plugin(build_mcp_plugin());
    app.start({});
    app.handle().listen([seen](std::string_view event, std::string_view payload) {
      if (event != "mcp_server_state") return;
      std::lock_guard lock(seen->mutex);
      seen->states.push_back(*json::parse(payload));
    });
    auto call = [&](const std::string& command, Json args) {
      return zarvo::testing::dispatch_command(app, "plugin:mcp|" + command, std::move(args)).get();
    };
    ASSERT_TRUE(call("add_mcp_server",
                     Json{{"server", {{"id", "slow"}, {"name", "Slow"}, {"type", "stdio"}, {"command", "python3"},
                                      {"args", Json::array({"-u", ZARVO_FAKE_MCP_SERVER})},
                                      {"env", Json::array({{{"key", "FAKE_MCP_INIT_DELAY"}, {"value", "2"}}})},
                                      {"connected", false}, {"enabled", true}, {"version", ""}}}}));
    ASSERT_TRUE(call("connect_server", Json{{"serverId", "slow"}}));
    // Until its client is built and the handshake under way.
    auto table = app.handle().state().get<McpConnections>();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (bool started = false; !started;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the attempt never started";
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(table->mutex);
      started = !table->connections.at("slow").connecting_service.expired();
    }
  }
  std::lock_guard lock(seen->mutex);
  ASSERT_FALSE(seen->states.empty());
  const Json& last = seen->states.back();
  EXPECT_EQ(last["server_id"], "slow");
  EXPECT_FALSE(last["connecting"].get<bool>()) << last.dump();
  EXPECT_TRUE(last["connected"].get<bool>()) << last.dump();
}

// Quitting with such a server: disconnect answers (the calls hold the
// connection) and the exit clean-up ends the server and its calls at once.
TEST_F(Connections, QuittingDoesNotWaitOnAServerThatStoppedReading) {
  auto [hang, big] = connect_and_stop_reading("deaf");
  ASSERT_TRUE(call_within("disconnect_server", Json{{"serverId", "deaf"}}, 3s)) << "disconnect_server gave no answer";

  const auto start = std::chrono::steady_clock::now();
  cleanup_mcp_servers_on_exit(app_.handle());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (auto* pending : {&hang, &big}) {
    ASSERT_EQ(pending->wait_for(3s), std::future_status::ready);
    auto result = pending->get();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(json::parse((*result)->text)->at("isError"), true) << (*result)->text.substr(0, 300);
  }
}

// A server announcing list changes faster than it answers its listings is
// listed one refresh at a time, with at most one more owed, not once per
// announcement.
TEST_F(Connections, ABurstOfListChangesCostsOneRefreshAtATime) {
  add_server("loud");
  connect("loud");
  auto listings = [&](const std::string& method) {
    auto answer = call_ok("call_tool", Json{{"serverId", "loud"}, {"toolName", "listings"},
                                            {"parameters", {{"method", method}}}, {"callId", "count"}});
    return std::stoi(answer["structuredContent"]["_msg"].get<std::string>());
  };
  struct Case {
    const char* list;
    int most;  // two refreshes; a tool listing has two pages, a prompt listing fails on its first
  };
  for (const Case c : {Case{"tools", 4}, Case{"prompts", 2}}) {
    SCOPED_TRACE(c.list);
    const std::string method = std::string(c.list) + "/list";
    const int before = listings(method);
    const auto from = event_count();
    call_ok("call_tool", Json{{"serverId", "loud"}, {"toolName", "announce"},
                              {"parameters", {{"count", 300}, {"list", c.list}}}, {"callId", "a"}});
    // Settled once a listing came and the count then stays put for a while.
    int last = -1;
    int now = listings(method);
    for (const auto end = std::chrono::steady_clock::now() + 15s;
         (now == before || now != last) && std::chrono::steady_clock::now() < end;) {
      last = now;
      std::this_thread::sleep_for(300ms);
      now = listings(method);
    }
    EXPECT_GE(now - before, 1);
    EXPECT_LE(now - before, c.most);
    if (std::string(c.list) == "tools") {
      EXPECT_TRUE(wait_event("mcp_event_tools_list_changed", [](const Json& p) { return p["server_id"] == "loud"; }, from));
    }
  }
  EXPECT_EQ(call_ok("get_server_states", Json::object())["loud"]["tool_count"], 5);
}

// Tool calls wait on their servers without holding the shared workers: with
// more slow calls in flight than the application has workers, other commands
// and cancel still answer at once.
TEST_F(Connections, SlowCallsLeaveTheSharedWorkersFree) {
  add_server("busy");
  connect("busy");
  std::vector<std::future<std::optional<framework::CommandResult>>> calls;
  for (int i = 0; i < 8; ++i) {  // the fixture's application has 4 workers
    calls.push_back(std::async(std::launch::async, [this, i] {
      return call_within("call_tool", Json{{"serverId", "busy"}, {"toolName", "slow"}, {"callId", "slow-" + std::to_string(i)}},
                         20s);
    }));
  }
  for (int i = 0; i < 8; ++i) wait_in_flight("slow-" + std::to_string(i));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(call_within("get_server_states", Json::object(), 2s)) << "get_server_states waited behind the calls";
  ASSERT_TRUE(call_within("list_mcp_servers", Json::object(), 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(call_within("cancel_tool_call", Json{{"callId", "slow-" + std::to_string(i)}}, 2s));
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(3s), std::future_status::ready);
    auto result = call.get();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(json::parse((*result)->text)->at("structuredContent")["code"], "cancelled");
  }
}

// A server's calls are bounded: past its bound a call is refused at once,
// and another server's listing and disconnect answer meanwhile.
TEST_F(Connections, CallsPastAServersBoundAreRefusedAndHoldUpNoOtherServer) {
  add_server("full");
  connect("full");
  add_server("other");
  connect("other");
  const auto slow_id = [](std::size_t i) { return "slow-" + std::to_string(i); };
  std::vector<std::future<std::optional<framework::CommandResult>>> calls;
  for (std::size_t i = 0; i < kMaxCallsPerServer; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return call_within("call_tool", Json{{"serverId", "full"}, {"toolName", "slow"}, {"callId", slow_id(i)}}, 60s);
    }));
  }
  for (std::size_t i = 0; i < kMaxCallsPerServer; ++i) wait_in_flight(slow_id(i));
  auto refused = call_within("call_tool", Json{{"serverId", "full"}, {"toolName", "echo"}, {"callId", "one-more"}}, 10s);
  ASSERT_TRUE(refused) << "the call past the bound waited";
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), fmt::format("Server full has {} tool calls in progress; try again later", kMaxCallsPerServer));
  auto echo = call_within("call_tool", Json{{"serverId", "other"}, {"toolName", "echo"}, {"callId", "elsewhere"}}, 10s);
  ASSERT_TRUE(echo && *echo) << "another server's call was held up";
  ASSERT_TRUE(call_within("list_tools", Json{{"serverId", "other"}}, 10s));
  auto disconnected = call_within("disconnect_server", Json{{"serverId", "other"}}, 10s);
  ASSERT_TRUE(disconnected && *disconnected);
  for (std::size_t i = 0; i < kMaxCallsPerServer; ++i) call_ok("cancel_tool_call", Json{{"callId", slow_id(i)}});
  for (auto& c : calls) {
    auto result = c.get();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(json::parse((*result)->text)->at("structuredContent")["code"], "cancelled");
  }
}

// Switching a server off during a call ends the call and the connection; the
// answer says so.
TEST_F(Connections, DisablingDuringACallAnswersTheRecordDisconnected) {
  add_server("off");
  connect("off");
  auto slow = std::async(std::launch::async, [&] {
    return call_within("call_tool", Json{{"serverId", "off"}, {"toolName", "slow"}, {"callId", "held"}}, 20s);
  });
  wait_in_flight("held");
  auto record = call_ok("set_mcp_server_enabled", Json{{"serverId", "off"}, {"enabled", false}});
  EXPECT_EQ(record["enabled"], false);
  EXPECT_EQ(record["connected"], false);
  ASSERT_EQ(slow.wait_for(3s), std::future_status::ready);
  auto result = slow.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(json::parse((*result)->text)->at("structuredContent")["code"], "cancelled");
  EXPECT_FALSE(call_ok("is_server_ready", Json{{"serverId", "off"}}).get<bool>());
  EXPECT_EQ(call_ok("get_server_states", Json::object())["off"]["connected"], false);
}

// Servers that linger when told to end (SIGTERM ignored, a farewell never
// answered) are ended together when the program quits, within a second, and
// none outlives it.
TEST_F(Connections, QuittingEndsLingeringServersTogetherAndQuickly) {
  std::vector<int> pids;
  auto table = app_.handle().state().get<McpConnections>();
  for (const std::string id : {"stubborn-1", "stubborn-2", "stubborn-3"}) {
    add_server(id, Json::array({{{"key", "FAKE_MCP_LINGER"}, {"value", "1"}}}));
    connect(id);
    std::lock_guard lock(table->mutex);
    pids.push_back(table->connections[id].client_service->pid());
  }
  testing::FakeHttpServer web;
  web.check_requests([](const testing::RecordedRequest& request) -> std::optional<testing::ScriptedResponse> {
    auto answer = [&](Json result) {
      auto r = testing::ScriptedResponse::json(200, json::dump(Json{{"jsonrpc", "2.0"}, {"id", request.json_body()["id"]}, {"result", result}}));
      r.headers = {{"Mcp-Session-Id", "S"}};
      return r;
    };
    if (request.method == "DELETE") {
      auto never = testing::ScriptedResponse::text(200, "text/plain", "");
      never.delay_before_headers = 10s;
      return never;
    }
    if (request.method != "POST") return testing::ScriptedResponse::text(405, "text/plain", "");
    const Json body = request.json_body();
    if (!body.contains("id")) return testing::ScriptedResponse::text(202, "text/plain", "");
    if (body["method"] == "initialize")
      return answer(Json{{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}},
                         {"serverInfo", {{"name", "web"}, {"version", "1"}}}});
    if (body["method"] == "tools/list") return answer(Json{{"tools", Json::array()}});
    return answer(Json::object());
  });
  call_ok("add_mcp_server", Json{{"server", {{"id", "web"}, {"name", "web"}, {"type", "streamable-http"},
                                             {"url", web.url("/mcp")}, {"enabled", true}, {"connected", false},
                                             {"version", ""}}}});
  connect("web");

  const auto start = std::chrono::steady_clock::now();
  cleanup_mcp_servers_on_exit(app_.handle());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (int pid : pids) {
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "server " << pid << " outlived the exit";
  }
}

// Answers a server should never give end their call at once, with an error
// that says what was wrong with the answer: the server was reached.
TEST_F(Connections, UnreadableAnswersEndTheCallWithWhatWasWrong) {
  struct Case {
    const char* tool;
    Json parameters;
    const char* error_part;
    const char* kind;
  };
  const Case cases[] = {
      {"huge", Json::object(), "The server sent a message larger than 32 MB, the most the client reads",
       "unexpected_response"},
      {"deep", Json::object(), "The server's answer nests deeper than 127 levels, the most the client reads",
       "decode_error"},
      // 16 MB of tiny blocks: three values each.
      {"blocks", Json{{"count", 400'000}}, "The server's answer holds more than 1000000 JSON values, the most the client reads",
       "unexpected_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string id = std::string("hostile-") + c.tool;
    add_server(id);
    connect(id);
    // Sending and reading 16 MB under the sanitizers on a loaded machine takes
    // a while: the bound only tells an ended call from one left waiting.
    auto answer = call_within(
        "call_tool", Json{{"serverId", id}, {"toolName", c.tool}, {"parameters", c.parameters}, {"callId", c.tool}}, 90s);
    ASSERT_TRUE(answer && *answer) << "the call did not end";
    const Json failure = json::parse((*answer)->text)->at("structuredContent");
    EXPECT_EQ(failure["code"], "bad_response") << failure.dump();
    EXPECT_NE(failure["error"].get<std::string>().find(c.error_part), std::string::npos) << failure.dump();
    EXPECT_EQ(failure["error_report"]["kind"], c.kind) << failure.dump();
  }
}

// A result whose error flag or content is of the wrong type cannot be read as
// the tool meant it: it ends the call as a bad answer, never as a success.
TEST_F(Connections, AResultOfTheWrongShapeIsABadAnswer) {
  add_server("shapes");
  connect("shapes");
  struct Case {
    const char* name;
    Json result;
    const char* error;  // empty: read as a success
  };
  const Json text = Json::array({{{"type", "text"}, {"text", "out"}}});
  const Case cases[] = {
      {"error flag as a string", Json{{"isError", "true"}, {"content", text}}, "\"isError\" is not true or false"},
      {"error flag as a number", Json{{"isError", 1}, {"content", text}}, "\"isError\" is not true or false"},
      {"content as one block", Json{{"content", text[0]}}, "\"content\" is not a list"},
      {"content as text", Json{{"content", "out"}}, "\"content\" is not a list"},
      {"null error flag", Json{{"isError", nullptr}, {"content", text}}, ""},
      {"no content", Json::object(), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = call_ok("call_tool", Json{{"serverId", "shapes"}, {"toolName", "verbatim"},
                                                  {"parameters", {{"result", c.result}}},
                                                  {"callId", "shape-" + std::to_string(n++)}});
    const Json& structured = answer.at("structuredContent");
    if (*c.error == '\0') {
      EXPECT_EQ(answer["isError"], false) << answer.dump();
      EXPECT_EQ(structured.value("ok", false), true) << answer.dump();
      continue;
    }
    EXPECT_EQ(answer["isError"], true) << answer.dump();
    EXPECT_EQ(structured.value("code", ""), "bad_response") << answer.dump();
    EXPECT_EQ(structured.value("error", ""), std::string("Unexpected answer to tools/call: ") + c.error) << answer.dump();
  }
}

TEST_F(Connections, AResultOfThousandsOfBlocksIsCutWithANote) {
  add_server("blocks");
  connect("blocks");
  struct Case {
    int count;
    std::size_t kept;
  };
  for (const Case c : {Case{1000, 1000}, Case{50'000, 1000}}) {
    SCOPED_TRACE(c.count);
    auto result = call_ok("call_tool", Json{{"serverId", "blocks"}, {"toolName", "blocks"},
                                            {"parameters", {{"count", c.count}}}, {"callId", "b"}});
    const Json& content = result["structuredContent"]["data"]["content"];
    ASSERT_EQ(content.size(), c.kept);
    EXPECT_EQ(content[998]["text"], "998");
    if (c.count == 1000) {
      EXPECT_EQ(content[999]["text"], "999");
    } else {
      EXPECT_EQ(content[999]["text"], "[49001 more content blocks were left out: the tool returned 50000, more than the 1000 "
                                      "a result carries]");
    }
  }
}

// A server that floods notifications while a call runs: the call still ends,
// and what reaches the page is bounded in rate and in size.
TEST_F(Connections, ANotificationFloodReachesThePageBoundedAndTheCallEnds) {
  add_server("flood");
  connect("flood");
  const auto from = event_count();
  const auto start = std::chrono::steady_clock::now();
  auto answer = call_within("call_tool", Json{{"serverId", "flood"}, {"toolName", "flood"},
                                              {"parameters", {{"count", 3000}, {"bytes", 20'000}}}, {"callId", "f"}},
                            60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer && *answer) << "the call did not end";
  EXPECT_EQ(json::parse((*answer)->text)->at("structuredContent")["_msg"], "flooded");
  std::size_t shown = 0;
  std::size_t largest = 0;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < events_.size(); ++i) {
      const auto& [name, payload] = events_[i];
      if (name != "mcp_event_progress" && name != "mcp_event_logging_message" && name != "mcp_event_custom_notification")
        continue;
      ++shown;
      largest = std::max(largest, json::dump(payload).size());
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 1;
  EXPECT_GE(shown, 1u);
  EXPECT_LE(shown, static_cast<std::size_t>(seconds) * kNotificationEventsPerSecond);
  EXPECT_LT(largest, kNotificationValueBytes + 512);
}

}  // namespace
}  // namespace zarvo::mcp
