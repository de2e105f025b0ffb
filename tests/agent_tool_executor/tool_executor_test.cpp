// The executor's three routes, with the runtime database and the
// application's handle, and a fake in place of the MCP servers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/runtime_assembly/mcp_catalog.h"
#include "commands/agent/core/app_adapters/dynamic_tools.h"
#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/app_adapters/tool_executor.h"
#include "commands/agent/core/app_adapters/tool_search.h"
#include "framework/cancellation.h"
#include "runtime/cancellation_managers.h"
#include "runtime/scheduler/run_dependants.h"
#include "database/app_database.h"
#include "framework/application.h"
#include "runtime/store/runtime_schema.h"
#include "support/runtime_app_fixture.h"

namespace zarvo::commands::agent::core {
namespace {

using json::Json;

// The registry and call rules of the MCP plugin, scripted.
class FakeServers final : public api::McpServerAccess {
 public:
  // Tests fill this directly. server() hands out copies, so the executor sees a change of state at
  // its next look and not before.
  std::map<std::string, api::McpServerEntry> entries;
  int connects_until_ready = -1;  // checks left before a connecting server is up; -1: never
  std::optional<std::string> connect_error;
  Json answer = Json{{"content", Json::array()}, {"isError", false}};
  std::optional<std::string> call_error;
  // Read by the calling thread outside the mutex, hence atomic.
  std::atomic<bool> block_call{false};
  // A call is recorded as server, tool, arguments and call id, parted by spaces with the id last.
  // `cancelled` holds bare call ids.
  std::vector<std::string> calls, cancelled;
  std::mutex mutex;

  int looks = 0;

  std::optional<api::McpServerEntry> server(const std::string& id) override {
    std::lock_guard lock(mutex);
    ++looks;
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    // The count is compared before it is lowered, so 3 means that the fourth look at a connecting
    // server finds it up. It then stands at -1, and a later connect would stay pending until a
    // test sets it again.
    if (it->second.connecting && connects_until_ready >= 0 && connects_until_ready-- == 0) {
      it->second.connecting = false;
      it->second.connected = true;
    }
    return it->second;
  }
  std::expected<void, std::string> connect(const std::string& id) override {
    // A failing connect leaves the entry as it was, so the server does not count as connecting
    // afterwards.
    if (connect_error) return std::unexpected(*connect_error);
    std::lock_guard lock(mutex);
    entries[id].connecting = true;
    return {};
  }
  std::expected<std::vector<api::McpToolInfo>, std::string> list_tools() override { return {}; }
  std::expected<Json, std::string> call_tool(const std::string& server_id, const std::string& tool_name, Json arguments,
                                             const std::string& call_id,
                                             const std::optional<std::string>&) override {
    {
      // The lock covers the record alone. Held through the loop below, it would keep cancel_call()
      // out and the blocked call would not end.
      std::lock_guard lock(mutex);
      calls.push_back(fmt::format("{} {} {} {}", server_id, tool_name, arguments.dump(), call_id));
    }
    // Ends when a test clears the flag or when some call has been cancelled. The ids are not
    // compared here; the test does that itself.
    while (block_call) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(mutex);
      if (!cancelled.empty()) return Json{{"content", Json::array()}, {"isError", true}};
    }
    if (call_error) return std::unexpected(*call_error);
    return answer;
  }
  void cancel_call(const std::string& call_id) override {
    std::lock_guard lock(mutex);
    cancelled.push_back(call_id);
  }
};

// Time that passes only while the executor waits: the real 5 s and 30 s are
// counted, not waited for.
class VirtualClock final : public ToolWaitClock {
 public:
  // Mutable because the clock's methods are const. It adds up over calls, so a test that checks a
  // duration sets it to zero first.
  mutable std::atomic<std::int64_t> elapsed_ms{0};

  // True means cancelled, and a cancelled sleep adds no time.
  bool sleep(std::chrono::milliseconds duration, const framework::CancellationToken* token) const override {
    if (token && token->is_cancelled()) return true;
    elapsed_ms += duration.count();
    return false;
  }
  // Charges the whole limit at once and looks at the condition a second time. The lock stays held
  // and no other thread gets time to act, so a wait whose answer comes from another thread needs
  // the real clock.
  bool wait(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::milliseconds limit,
            const std::function<bool()>& ready) const override {
    if (ready()) return true;
    elapsed_ms += limit.count();
    return ready();
  }
};

// Each test gets an executor tied to the bare application, the fake servers and the virtual clock,
// plus one run with one running tool execution. Tests shape the call through `context_`, above all
// through its tool execution id, which decides whether a call id is written to the row.
class ToolExecutorTest : public zarvo::testing::BareRuntimeAppTest {
 public:
  void SetUp() override {
    BareRuntimeAppTest::SetUp();
    // A fatal failure in the base leaves only the base's SetUp, so without this check `app_` could
    // be used before it exists.
    if (HasFatalFailure()) return;
    servers_ = std::make_shared<FakeServers>();
    executor_.app = &app_->handle();
    executor_.mcp = servers_;
    executor_.conversation_id = "conv";
    executor_.clock = &clock_;
    ASSERT_TRUE(db_.execute("INSERT INTO runs (id, root_run_id, conversation_id, target_kind, config_snapshot_json, "
                            "status, task, created_at, updated_at) VALUES ('run', 'run', 'conv', 'assistant', '{}', "
                            "'running', 'task', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')")
                    .has_value());
    // The external call id is left out and stays null, so a test can tell whether the executor
    // wrote one.
    ASSERT_TRUE(db_.execute("INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, "
                            "created_at) VALUES ('tool1', 'run', 1, 'call1', 'running', 'native', 'x', "
                            "'2026-01-01T00:00:00+00:00')")
                    .has_value());
  }

  // The model's call id is "call1" each time. The ids that tests compare with the row or the
  // server are made by the executor.
  NativeToolResult run(const std::string& name, const std::string& server, Json args = Json::object(),
                       const framework::CancellationToken* token = nullptr) {
    return execute_tool_call(executor_, {"call1", name, server, std::move(args)}, context_, token);
  }

  // "NULL" means that the row has no call id yet, "?" that the query gave no value.
  std::string external_call_id() {
    auto value = db_.query_row("SELECT COALESCE(external_call_id, 'NULL') FROM tool_executions WHERE id = 'tool1'",
                               [](const database::Statement& s) { return s.get<std::string>(0); });
    return value.value_or("?");
  }

  std::shared_ptr<FakeServers> servers_;
  VirtualClock clock_;
  AppToolExecutor executor_;
  ToolCallContext context_;
};

TEST_F(ToolExecutorTest, DeferredToolsAnswerAtOnceWithTheHint) {
  auto answer = run("srv-12345:echo", "unknown");
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(answer.tool_name, "srv-12345:echo");
  EXPECT_EQ(answer.output, (Json{{"error", "Tool 'echo' is not loaded. The directly supplied tool schema list for this "
                                           "turn is authoritative; use one of those tools instead."}}));
  // The hint depends on whether the run has the search tool: once it is among the known servers,
  // the answer names it in place of the supplied schema list.
  executor_.tool_servers.emplace("zarvo_tool_search", "zarvo");
  EXPECT_EQ(run("echo", "unknown").output,
            (Json{{"error", "Tool 'echo' is not loaded. Use zarvo_tool_search to load this tool first before calling it."}}));
  EXPECT_TRUE(servers_->calls.empty());
}

TEST_F(ToolExecutorTest, BuiltInCallsRunUnderANativeCallIdWithTheirImpliedOperation) {
  Json seen;
  std::optional<std::string> native_id;
  bool registered = false;
  // The one handler serves zarvo_fs_list and zarvo_fs_find as well. They reach it with "mode"
  // filled in from the name, while the result keeps the name that was called, without its prefix.
  set_native_tool_handler("zarvo_fs_search", [&](NativeToolInvocation& call) {
    seen = call.arguments;
    native_id = call.native_call_id;
    // This has to be looked up while the handler runs, since the entry is removed when the call
    // ends.
    registered = native_id && runtime::runtime_cancellation_manager().get(*native_id).has_value();
    return NativeToolResult{call.call_id, call.tool_name, Json{{"ok", true}}, false};
  });
  // Without a tool execution: no row written, no token.
  auto plain = run("srv-12345:zarvo_fs_list", "zarvo", {{"path", "notes"}});
  EXPECT_FALSE(plain.is_error);
  EXPECT_EQ(plain.tool_name, "zarvo_fs_list");
  EXPECT_EQ(seen, (Json{{"mode", "list"}, {"path", "notes"}}));
  EXPECT_EQ(native_id, std::nullopt);
  EXPECT_EQ(external_call_id(), "NULL");

  context_.tool_execution_id = "tool1";
  // The manager is shared by the whole process, so the size is compared with this one and not with
  // zero.
  const auto before = runtime::runtime_cancellation_manager().size();
  auto tracked = run("zarvo_fs_find", "zarvo", {{"pattern_mode", "glob"}});
  EXPECT_EQ(seen, (Json{{"mode", "find"}, {"patternMode", "glob"}}));
  ASSERT_TRUE(native_id);
  EXPECT_TRUE(native_id->starts_with("native-call-"));
  // 12 characters of "native-call-" and 36 of the id after it.
  EXPECT_EQ(native_id->size(), 48u);
  EXPECT_EQ(external_call_id(), *native_id);
  EXPECT_TRUE(registered);
  // Whatever way the call ends, its token is gone afterwards.
  EXPECT_EQ(runtime::runtime_cancellation_manager().size(), before);
  EXPECT_EQ(tracked.output, (Json{{"ok", true}}));
}

TEST_F(ToolExecutorTest, ACancelledBuiltInCallEndsAsCancelled) {
  // A call without a tool execution has no native call id, and the handler below reads that id to
  // cancel itself.
  context_.tool_execution_id = "tool1";
  set_native_tool_handler("zarvo_fs_search", [&](NativeToolInvocation& call) {
    // Cancelled by its stored call id, as the scheduler cancels a run's calls.
    runtime::scheduler::cancel_downstream_calls({{}, {{*call.native_call_id, "zarvo_fs_search"}}});
    // The handler reports success although it was cancelled. The executor must put the cancelled
    // result in its place, or the run would go on with an answer it gave up.
    return NativeToolResult{call.call_id, call.tool_name, Json{{"ok", true}}, false};
  });
  auto answer = run("zarvo_fs_search", "zarvo");
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(answer.output["error"], "Native tool execution cancelled");
  EXPECT_EQ(answer.output["structuredContent"],
            (Json{{"action", "zarvo_fs_search"}, {"code", "TOOL_ERROR"}, {"error", "Native tool execution cancelled"},
                  {"ok", false}}));
  // The run's own token reaches the call too.
  framework::CancellationToken run_token;
  set_native_tool_handler("zarvo_fs_search", [&](NativeToolInvocation& call) {
    run_token.cancel();
    EXPECT_TRUE(call.token && call.token->is_cancelled());
    return NativeToolResult{call.call_id, call.tool_name, Json{{"ok", true}}, false};
  });
  EXPECT_EQ(run("zarvo_fs_search", "zarvo", Json::object(), &run_token).output["error"],
            "Native tool execution cancelled");
}

// A handler stuck on something that does not hear the cancel (a slow
// service, a long walk) does not hold the call: the cancel ends it at once.
TEST_F(ToolExecutorTest, ACancelEndsABuiltInCallWithoutWaitingForItsHandler) {
  context_.tool_execution_id = "tool1";
  framework::CancellationToken run_token, release;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Captured by value because the handler is still running after run() has returned. The copies of
  // a token share one state, so the cancel of `release` further down reaches the handler.
  set_native_tool_handler("zarvo_memory_recall", [run_token, release, finished](NativeToolInvocation& call) {
    run_token.cancel();
    release.wait_for(std::chrono::seconds(60));  // deaf to its own token
    finished->store(true);
    return NativeToolResult{call.call_id, call.tool_name, Json{{"ok", true}}, false};
  });
  // The memory tools refuse a call that has neither an assistant nor a conversation.
  context_.assistant_id = "a1";
  auto answer = run("zarvo_memory_recall", "zarvo", {{"query", "q"}}, &run_token);
  // `release` has not been cancelled yet, so the handler is still waiting here. A call that waited
  // for it would find this set.
  EXPECT_FALSE(finished->load()) << "the call waited for its handler";
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(answer.output["error"], "Native tool execution cancelled");
  release.cancel();
  // The abandoned handler still ends on its own.
  for (int i = 0; i < 600 && !finished->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(finished->load());
}

// The handler left behind by a cancel still reaches the application when it
// ends: the application waits for it rather than going first.
TEST_F(ToolExecutorTest, TheApplicationOutlivesAHandlerLeftBehindByACancel) {
  context_.tool_execution_id = "tool1";
  framework::CancellationToken run_token, release;
  auto told = std::make_shared<std::atomic<bool>>(false);
  set_native_tool_handler("zarvo_memory_recall", [run_token, release, told](NativeToolInvocation& call) {
    run_token.cancel();
    release.wait_for(std::chrono::seconds(60));  // deaf to its own token
    // Stores whether the event went out, so `told` shows that the application could still be used
    // at this late point, not merely that the handler ended.
    told->store(call.executor.app->emit_json("late-handler", Json{{"done", true}}).has_value());
    return NativeToolResult{call.call_id, call.tool_name, Json{{"ok", true}}, false};
  });
  context_.assistant_id = "a1";
  auto answer = run("zarvo_memory_recall", "zarvo", {{"query", "q"}}, &run_token);
  ASSERT_EQ(answer.output["error"], "Native tool execution cancelled");

  // Destroyed on another thread because the destruction is expected to block until `release` is
  // cancelled below. On this thread the two would wait for each other.
  auto gone = std::async(std::launch::async, [&] { app_.reset(); });
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the application went with the handler still running";
  release.cancel();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(told->load());
  EXPECT_EQ(take_events(), std::vector<std::string>{R"(late-handler {"done":true})"});
}

TEST_F(ToolExecutorTest, ARowThatCannotTakeTheCallIdStopsTheCall) {
  // There is no such row, so the call id cannot be stored. The handler must not run then: a cancel
  // that goes by the stored id could not find the call.
  context_.tool_execution_id = "missing";
  bool ran = false;
  set_native_tool_handler("zarvo_fs_read", [&](NativeToolInvocation& call) {
    ran = true;
    return NativeToolResult{call.call_id, call.tool_name, Json(), false};
  });
  auto answer = run("zarvo_fs_read", "zarvo");
  EXPECT_TRUE(answer.is_error);
  EXPECT_TRUE(answer.output["error"].get<std::string>().starts_with("failed to persist runtime external tool call id "));
  EXPECT_FALSE(ran);
}

TEST_F(ToolExecutorTest, DispatchAnswersUnknownNamesAndDelegationItself) {
  auto unknown = run("zarvo_x", "zarvo");
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.output, (Json{{"error", "Unknown zarvo tool: zarvo_x"}}));
  auto manage = run("zarvo_agent_manage", "zarvo");
  EXPECT_TRUE(manage.is_error);
  // With no action given, the tool falls back to "list".
  EXPECT_EQ(manage.output["action"], "list");
  EXPECT_EQ(manage.tool_name, "zarvo_agent_manage");
  // A key that is present decides even with the wrong type: the number under "assistant" reads as
  // an empty string and "assistant_id" is not tried.
  auto spawn = run("spawn_agent", "zarvo", {{"assistant", 3}, {"assistant_id", "a"}});
  EXPECT_EQ(spawn.output["assistant"], "");
  context_.conversation_id = "conv";
  // "type" likewise hides "message_type", so the result is "progress" and not "result". With no
  // agent id in the context and a number in the arguments, the conversation's id stands in.
  auto message = run("agent_message", "zarvo", {{"type", 4}, {"message_type", "result"}, {"agentId", 5}});
  EXPECT_EQ(message.output["message_type"], "progress");
  EXPECT_EQ(message.output["agent_id"], "conv");
  context_.agent_id = "agent-7";
  // The agent id of the context goes before the one in the arguments, so a caller cannot speak as
  // another agent.
  EXPECT_EQ(run("agent_message", "zarvo", {{"agentId", "x"}}).output["agent_id"], "agent-7");
  // The memory tools act for an assistant: none known is an error result.
  context_.conversation_id.reset();
  EXPECT_EQ(run("zarvo_memory_recall", "zarvo").output["error"], "assistant_id or conversation_id required");
}

TEST_F(ToolExecutorTest, McpRouteChecksTheRegistryThenCalls) {
  context_.tool_execution_id = "tool1";
  EXPECT_EQ(run("echo", "s").output, (Json{{"error", "Server s not found"}}));
  // The flags are enabled, connected and connecting, in that order.
  servers_->entries["s"] = {"S", false, false, false, std::nullopt};
  EXPECT_EQ(run("echo", "s").output, (Json{{"error", "Server s is disabled"}}));
  servers_->entries["s"].enabled = true;
  servers_->connect_error = "spawn failed";
  EXPECT_EQ(run("echo", "s").output, (Json{{"error", "spawn failed"}}));
  servers_->connect_error.reset();
  // Still connecting after every check: timed out after 50 looks 100 ms
  // apart, or the last error.
  servers_->looks = 0;
  clock_.elapsed_ms = 0;
  EXPECT_EQ(run("echo", "s").output, (Json{{"error", "Server connection timed out"}}));
  EXPECT_EQ(clock_.elapsed_ms, 5000);
  // 52 looks: one to check the entry first, 50 while waiting and one more. An added look at the
  // registry changes this sum.
  EXPECT_EQ(servers_->looks, 1 + 50 + 1);
  servers_->entries["s"].last_error = "handshake slow";
  EXPECT_EQ(run("echo", "s").output, (Json{{"error", "handshake slow"}}));
  // A new entry drops the connecting state and the last error that the timed-out calls left
  // behind.
  servers_->entries["s"] = {"S", true, false, false, std::nullopt};
  // The first look finds the server not yet connecting and does not count. After the connect, the
  // looks see 3, 2, 1 and 0, and the fourth brings it up.
  servers_->connects_until_ready = 3;
  auto answer = run("srv-12345:echo", "s", {{"message", "hi"}});
  EXPECT_FALSE(answer.is_error);
  EXPECT_EQ(answer.tool_name, "srv-12345:echo");
  ASSERT_EQ(servers_->calls.size(), 1u);
  const auto id = external_call_id();
  EXPECT_EQ(id.size(), 36u);
  // The server gets the bare tool name, though the answer keeps the prefixed one. The id it gets
  // is the one stored in the row, so a cancel that goes by the row finds the call on the server.
  EXPECT_EQ(servers_->calls[0], "s echo {\"message\":\"hi\"} " + id);
  // The server is connected by now, so the registry checks pass and this error comes from the call
  // itself.
  servers_->call_error = "Server s is not connected";
  EXPECT_EQ(run("echo", "s").output, (Json{{"error", "Server s is not connected"}}));
}

TEST_F(ToolExecutorTest, McpErrorFlagReadsIsErrorFirst) {
  // "isError" decides whenever it is present, even with a value that is not a boolean: "yes"
  // counts as no error and the true "is_error" beside it is ignored. A result that is not an
  // object is no error either.
  const std::pair<Json, bool> cases[] = {
      {Json{{"isError", "yes"}, {"is_error", true}}, false},
      {Json{{"is_error", true}}, true},
      {Json{{"isError", true}}, true},
      {Json::array({1}), false},
      {Json{{"content", Json::array()}}, false},
  };
  for (const auto& [result, flag] : cases) EXPECT_EQ(mcp_result_is_error(result), flag) << result.dump();
}

TEST_F(ToolExecutorTest, ACancelledRunStopsTheMcpCallOnTheServer) {
  servers_->entries["s"] = {"S", true, true, false, std::nullopt};
  servers_->block_call = true;
  framework::CancellationToken token;
  std::thread canceller([&] {
    while (servers_->calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Cancelled only after the fake has recorded the call. An earlier cancel could end the run
    // before anything reached the server, and there would be no call to stop.
    token.cancel();
  });
  auto answer = run("echo", "s", Json::object(), &token);
  // Joined before the first ASSERT, which may leave the test: destroying a thread that is still
  // joinable ends the process.
  canceller.join();
  ASSERT_EQ(servers_->cancelled.size(), 1u);
  EXPECT_TRUE(servers_->calls[0].ends_with(servers_->cancelled[0]));
  EXPECT_TRUE(answer.is_error);
}

TEST_F(ToolExecutorTest, ToolSearchAsksThePageAndRegistersWhatItLoaded) {
  clear_dynamic_tools();
  context_.conversation_id = "conv";
  context_.assistant_id = "asst";
  context_.tool_execution_id = "tool1";
  // A plain string in place of a list counts as no tools, and the call ends before the page is
  // asked.
  EXPECT_EQ(run("zarvo_tool_search", "zarvo", {{"tools", "a"}}).output["error"], "No tools specified in request");
  // Plays the page: it polls the emitted events for the request and answers under its id, while
  // the main thread waits inside run().
  std::thread page([&] {
    for (;;) {
      for (const auto& line : take_events()) {
        if (!line.starts_with("tool_search_request ")) continue;
        auto payload = Json::parse(line.substr(line.find(' ') + 1));
        // The call below asks for "echo", the number 3 and "echo" again. The number is dropped and
        // the repeated name sent once.
        EXPECT_EQ(payload["requestedTools"], (Json{"echo"}));
        EXPECT_EQ(payload["assistantId"], "asst");
        // Three kinds of entry: one trusted, one whose trust is the string "true", which does not
        // count as true, and one without a server, which cannot be registered.
        const Json reply{{"structuredContent",
                          {{"loaded_tools",
                            {{{"name", "echo"}, {"server_id", "s"}, {"trusted", true}},
                             {{"name", "add"}, {"server_id", "s"}, {"trusted", "true"}},
                             {{"name", "nameless"}}}}}}};
        const auto id = payload["requestId"].get<std::string>();
        EXPECT_TRUE(resolve_tool_search(id, reply).has_value());
        // The first answer uses up the request, so a second one under the same id is refused.
        EXPECT_EQ(resolve_tool_search(id, reply).error(), "No pending tool search with id: " + id);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  executor_.clock = nullptr;  // the page answers in real time
  ::testing::internal::CaptureStdout();
  auto answer = run("zarvo_tool_search", "zarvo", {{"tools", {"echo", 3, "echo"}}});
  page.join();
  // The console says what was registered, on standard output.
  const auto console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("[Agent Command] Resolving tool search: native-call-"), std::string::npos) << console;
  EXPECT_NE(console.find("[DynamicTools] Registered 'echo' -> server 's' trusted=true conv=conv\n"), std::string::npos)
      << console;
  EXPECT_FALSE(answer.is_error);
  // The page's answer is passed on whole, including the entry that was not registered.
  EXPECT_EQ(answer.output["structuredContent"]["loaded_tools"].size(), 3u);
  EXPECT_EQ(get_dynamic_tool_server("conv", "echo"), "s");
  EXPECT_EQ(get_dynamic_tool_server("conv", "add"), "s");
  EXPECT_EQ(get_dynamic_tool_server("conv", "nameless"), std::nullopt);
  EXPECT_TRUE(is_runtime_tool_trusted("conv", "s", "echo"));
  EXPECT_FALSE(is_runtime_tool_trusted("conv", "s", "add"));
}

TEST_F(ToolExecutorTest, ToolSearchEndsOnItsTimeOutOrACancel) {
  context_.conversation_id = "conv";
  // The names go to the page distinct and bounded: 1,000 of them, each asked
  // for twice, are one request of 1,000; one more is refused unsent.
  Json names = Json::array();
  for (int i = 0; i < 1000; ++i) names.push_back("tool_" + std::to_string(i));
  Json twice = names;
  for (const auto& name : names) twice.push_back(name);
  // Nobody answers in this test, so the virtual clock runs out at once. The time out also shows
  // that the 2,000 entries passed the limit, which counts distinct names.
  EXPECT_EQ(run("zarvo_tool_search", "zarvo", {{"tools", twice}}).output["error"], "Tool search timed out");
  auto sent = take_events();
  ASSERT_EQ(sent.size(), 1u);
  // The names keep the order in which they first appeared.
  EXPECT_EQ(Json::parse(sent[0].substr(sent[0].find(' ') + 1))["requestedTools"], names);
  names.push_back("tool_1000");
  EXPECT_EQ(run("zarvo_tool_search", "zarvo", {{"tools", names}}).output["error"],
            "Too many tools requested: 1001 names, at most 1000 per search");
  EXPECT_TRUE(take_events().empty());

  // The search above has already added its own time.
  clock_.elapsed_ms = 0;
  EXPECT_EQ(run("zarvo_tool_search", "zarvo", {{"tools", {"echo"}}}).output["error"], "Tool search timed out");
  EXPECT_EQ(clock_.elapsed_ms, 30000);
  std::string request;
  for (const auto& line : take_events()) {
    if (line.starts_with("tool_search_request ")) request = Json::parse(line.substr(line.find(' ') + 1))["requestId"];
  }
  ASSERT_FALSE(request.empty());
  // A search that timed out withdraws its request, so a late answer finds nothing to resolve.
  EXPECT_EQ(resolve_tool_search(request, Json()).error(), "No pending tool search with id: " + request);
  context_.tool_execution_id = "tool1";
  framework::CancellationToken token;
  token.cancel();
  EXPECT_EQ(run("zarvo_tool_search", "zarvo", {{"tools", {"echo"}}}, &token).output["error"], "Tool search cancelled");
  // Loaded tools are registered per conversation, so without one the search is refused.
  context_.conversation_id.reset();
  EXPECT_EQ(run("zarvo_tool_search", "zarvo", {{"tools", {"echo"}}}).output["error"], "conversation_id required");
}

}  // namespace
}  // namespace zarvo::commands::agent::core
