// The tool executor's own cost beside a direct call of the same handler:
// the built-in route without and with the native call id's row write,
// server resolution with the approval pre-check against a large run while
// another thread keeps changing trust, and the MCP route beside the plugin's
// own call of the reference server's "echo" over stdio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/dynamic_tools.h"
#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/app_adapters/plugin_mcp_servers.h"
#include "commands/agent/core/app_adapters/tool_executor.h"
#include "commands/agent/core/app_adapters/tool_server_resolution.h"
#include "database/app_database.h"
#include "mcp_connections/reference_install.h"
#include "mcp_plugin_app.h"
#include "runtime/store/runtime_schema.h"
#include "support/temp_dir.h"
#include "util/ids.h"

namespace core = zarvo::commands::agent::core;
using zarvo::json::Json;

namespace {

// Hands the arguments back and does next to nothing itself, so the gap between the direct call and
// the routes is the executor's own cost.
core::NativeToolResult echo_handler(core::NativeToolInvocation& call) {
  return {call.call_id, call.tool_name, Json{{"echo", call.arguments}}, false};
}

void BM_DirectHandler(benchmark::State& state) {
  core::AppToolExecutor executor;
  core::ToolCallContext context;
  for (auto _ : state) {
    // The call and its JSON arguments are built inside the loop, as they are in the routed cases,
    // so that both sides pay for them.
    core::NativeToolInvocation call{executor, "zarvo_fs_read", Json{{"path", "notes/a.md"}}, "call", context};
    benchmark::DoNotOptimize(echo_handler(call));
  }
}
BENCHMARK(BM_DirectHandler);

void BM_BuiltInRoute(benchmark::State& state) {
  // The handler is registered by tool name, apart from the executor, and has to be there before
  // the first call.
  core::set_native_tool_handler("zarvo_fs_read", echo_handler);
  core::AppToolExecutor executor;
  // The tool_execution_id stays unset here, which is the difference from the row-write case below.
  core::ToolCallContext context;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        core::execute_tool_call(executor, {"call", "zarvo_fs_read", "zarvo", Json{{"path", "notes/a.md"}}}, context, nullptr));
  }
}
BENCHMARK(BM_BuiltInRoute);

// With a tool execution: the native call id is written to its row first.
void BM_BuiltInRouteWithRowWrite(benchmark::State& state) {
  // The library enters this function several times, for its repetitions among others. The statics
  // keep one directory and one opening of the database for the process, and a failed opening skips
  // each later entry too.
  static zarvo::testing::TempDir dir;
  static bool opened = zarvo::database::open_app_db(dir.path() / "data", &zarvo::runtime::store::create_runtime_schema)
                           .has_value();
  if (!opened) {
    state.SkipWithError("no database");
    return;
  }
  // The seeding below runs on each entry; OR IGNORE leaves rows from an earlier entry in place.
  auto db = zarvo::database::open_app_db_connection();
  (void)db->execute("INSERT OR IGNORE INTO runs (id, root_run_id, conversation_id, target_kind, config_snapshot_json, "
                    "status, task, created_at, updated_at) VALUES ('run', 'run', 'conv', 'assistant', '{}', 'running', "
                    "'task', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  (void)db->execute("INSERT OR IGNORE INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, "
                    "created_at) VALUES ('tool1', 'run', 1, 'call', 'running', 'native', 'zarvo_fs_read', "
                    "'2026-01-01T00:00:00+00:00')");
  core::set_native_tool_handler("zarvo_fs_read", echo_handler);
  core::AppToolExecutor executor;
  core::ToolCallContext context;
  // Has to be the id of the tool_executions row seeded above.
  context.tool_execution_id = "tool1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        core::execute_tool_call(executor, {"call", "zarvo_fs_read", "zarvo", Json{{"path", "notes/a.md"}}}, context, nullptr));
  }
}
// The median over the five repetitions: of the sorted copy, index 5 / 2 = 2, the third value.
BENCHMARK(BM_BuiltInRouteWithRowWrite)->ComputeStatistics("p50", [](const std::vector<double>& v) {
  auto sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
})->Repetitions(5);

// Builds the large state to search: 300 defined tools on 20 servers, then 10,000 dynamic tools
// over 100 other conversations, and 100 more in the executor's own. Tool 147 becomes
// "server7:tool147", as 147 % 20 is 7, and is untrusted because 147 is odd.
core::AppToolExecutor large_run() {
  Json tools = Json::array();
  for (int i = 0; i < 300; ++i) {
    tools.push_back({{"type", "function"},
                     {"function", {{"name", fmt::format("server{}:tool{}", i % 20, i)}}},
                     {"server_id", fmt::format("server{}", i % 20)},
                     {"trusted", i % 2 == 0}});
  }
  core::AppToolExecutor executor;
  executor.conversation_id = "conv-bench";
  core::register_tool_definitions(executor, core::read_tool_definitions(tools));
  for (int i = 0; i < 10000; ++i) {
    // Both numbers come from i, so conv42 gets dyn42, dyn142 and so on up to dyn9942, a hundred
    // tools in all.
    core::register_dynamic_tool_server(fmt::format("conv{}", i % 100), fmt::format("dyn{}", i), "dynserver", false);
  }
  // These go under the executor's own conversation id, the one the trust-changing thread below
  // writes to.
  for (int i = 0; i < 100; ++i) core::register_dynamic_tool_server("conv-bench", fmt::format("dyn{}", i), "dynserver", false);
  return executor;
}

// The reference: one look-up in a map of the same size.
void BM_PlainMapLookup(benchmark::State& state) {
  auto executor = large_run();
  for (auto _ : state) benchmark::DoNotOptimize(executor.tool_servers.find(std::string_view("server7:tool147")));
}
BENCHMARK(BM_PlainMapLookup);

void BM_ResolveAndPrecheckWhileTrustChanges(benchmark::State& state) {
  auto executor = large_run();
  std::atomic<bool> stop{false};
  // Keeps rewriting the trust of dyn0 to dyn99 during the measurement. As 100 is no multiple of 3,
  // a tool's value does change: dyn42 is set true at i = 42, false at 142 and 242, and true again
  // at 342.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) core::update_runtime_tool_trust("conv-bench", "dynserver", fmt::format("dyn{}", i % 100), i % 3 == 0);
  });
  int i = 0;
  for (auto _ : state) {
    // Alternates between a dynamic tool, whose trust the writer keeps changing, and a name with a
    // server prefix; the first pass takes the prefixed one.
    const auto name = (i++ % 2) ? std::string_view("dyn42") : std::string_view("mcp-server-1:tool147");
    auto server = core::resolve_tool_server_id(executor, name);
    // The pre-check runs even when no server is found, with "unknown" in its place, so each pass
    // does both steps.
    benchmark::DoNotOptimize(core::is_tool_call_auto_approved(executor, server.value_or("unknown"), name, Json::object()));
  }
  // The flag has to be set before the join, or the writer's loop would not end. The join has to
  // come before the return, since the thread uses this function's locals.
  stop = true;
  writer.join();
}
BENCHMARK(BM_ResolveAndPrecheckWhileTrustChanges);

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Takes a copy, so the caller's samples keep their order. The list must not be empty; with an even
// count it is the upper of the two middle values, index 500 of 1000.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each iteration makes one call each way, alternating which goes first, so
// both see the same server and the same machine load; p50 of each.
void BM_McpRouteBesidePluginCall(benchmark::State& state) {
  if (auto failed = zarvo::mcp::ensure_reference_server(); !failed.empty()) {
    state.SkipWithError(("no reference server: " + failed).c_str());
    return;
  }
  zarvo::bench::McpPluginApp app("bench.tool.executor");
  if (!app.add_and_connect("everything", "node", Json::array({zarvo::mcp::reference_script().string()}),
                           Json::array())) {
    state.SkipWithError("the reference server did not connect");
    return;
  }
  auto table = app.handle().state().get<zarvo::mcp::McpConnections>();
  core::AppToolExecutor executor;
  executor.conversation_id = "conv-bench";
  // Made from the same app handle that the direct call uses, so both ways share one app and its
  // connection to the server.
  executor.mcp = core::plugin_mcp_servers(app.handle());
  core::ToolCallContext context;
  context.conversation_id = "conv-bench";
  const Json arguments{{"message", "hi"}};
  std::vector<double> plugin, route;
  bool failed = false;
  int i = 0;
  for (auto _ : state) {
    const auto direct = [&] {
      const auto t = Clock::now();
      auto answer = zarvo::mcp::call_mcp_tool(*table, &app.handle(), "everything", "echo", arguments,
                                              zarvo::util::new_uuid_v4(), context.conversation_id);
      // The time is taken before the answer is checked, so dumping and searching the JSON is not
      // part of it.
      plugin.push_back(us_since(t));
      // Once set, failed stays set, so a single bad answer in either way is reported after the
      // loop.
      failed = failed || !answer || answer->dump().find("Echo: hi") == std::string::npos;
    };
    const auto routed = [&] {
      const auto t = Clock::now();
      auto answer = core::execute_tool_call(executor, {"call", "echo", "everything", arguments}, context, nullptr);
      route.push_back(us_since(t));
      failed = failed || answer.is_error || answer.output.dump().find("Echo: hi") == std::string::npos;
    };
    // i starts at 0, so the routed call leads in the first pass; over 1000 passes each way leads
    // 500 times.
    if (i++ % 2) {
      direct();
      routed();
    } else {
      routed();
      direct();
    }
  }
  if (failed) state.SkipWithError("a call did not echo");
  // Without samples median() would have nothing to index, so no counters are set.
  if (plugin.empty()) return;
  const double p_plugin = median(plugin), p_route = median(route);
  state.counters["plugin_call_p50_us"] = p_plugin;
  state.counters["route_p50_us"] = p_route;
  // A difference of two medians, not the median of the differences: 400 us and 460 us give 60
  // added and a ratio of 1.15.
  state.counters["added_p50_us"] = p_route - p_plugin;
  state.counters["ratio_p50"] = p_plugin > 0 ? p_route / p_plugin : 0;
}
// A fixed count gives 1000 samples each way without trial runs that would connect to the server
// again. Real time is used because most of a call is spent in another process, which this thread's
// CPU time would miss.
BENCHMARK(BM_McpRouteBesidePluginCall)->Iterations(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
