// MCP under load and under a hostile server, in one run:
//  - an unrelated command ("get_server_states") and "cancel_tool_call" with
//    40 calls of a slow tool in flight, beside the same commands with no
//    call in flight (p50/p99 over the same number of answers);
//  - a server that sends 50,000 requests in a burst without reading our
//    answers: the process lives, and its peak memory above idle.
// The server is the small stdio fake of the connection tests (python3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "mcp_plugin_app.h"

namespace {

using zarvo::json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSlowCalls = 40;
constexpr int kSamples = 200;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Spread {
  double p50 = 0, p99 = 0;
};
Spread spread(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)]};
}

// The plugin with the fake server: commands timed, calls seen in flight.
class App : public zarvo::bench::McpPluginApp {
 public:
  App() : McpPluginApp("bench.mcp.hostile") {}

  // The answer time of one command, in milliseconds.
  double timed(const std::string& command, Json args) {
    const auto t = Clock::now();
    (void)call(command, std::move(args));
    return ms_since(t);
  }
  bool add_and_connect(const std::string& id, Json env) {
    return McpPluginApp::add_and_connect(id, "python3", Json::array({"-u", ZARVO_FAKE_MCP_SERVER}), std::move(env));
  }
  bool in_flight(const std::string& call_id) {
    auto table = handle().state().get<zarvo::mcp::McpConnections>();
    std::lock_guard lock(table->mutex);
    auto it = table->calls.find(call_id);
    return it != table->calls.end() && it->second.request_id.has_value();
  }
};

void BM_CommandsBesideSlowCalls(benchmark::State& state) {
  for (auto _ : state) {
    App app;
    if (!app.add_and_connect("slow", Json::array())) return state.SkipWithError("the fake server did not connect");
    std::vector<double> idle_states, idle_cancels;
    for (int i = 0; i < kSamples; ++i) {
      idle_states.push_back(app.timed("get_server_states", Json::object()));
      idle_cancels.push_back(app.timed("cancel_tool_call", Json{{"callId", "none-" + std::to_string(i)}}));
    }
    std::vector<std::future<zarvo::framework::CommandResult>> calls;
    for (int i = 0; i < kSlowCalls; ++i)
      calls.push_back(app.post("call_tool", Json{{"serverId", "slow"}, {"toolName", "slow"}, {"callId", "c" + std::to_string(i)}}));
    const auto deadline = Clock::now() + 20s;
    for (int i = 0; i < kSlowCalls; ++i)
      while (!app.in_flight("c" + std::to_string(i)) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::vector<double> busy_states, busy_cancels;
    for (int i = 0; i < kSamples; ++i) busy_states.push_back(app.timed("get_server_states", Json::object()));
    // The same number of cancel answers: each call once, the rest of ids unknown.
    for (int i = 0; i < kSamples; ++i) {
      const std::string id = i < kSlowCalls ? "c" + std::to_string(i) : "none-" + std::to_string(i);
      busy_cancels.push_back(app.timed("cancel_tool_call", Json{{"callId", id}}));
    }
    for (auto& c : calls) (void)c.get();
    const auto a = spread(idle_states), b = spread(busy_states), c = spread(idle_cancels), d = spread(busy_cancels);
    state.counters["states_idle_p50_ms"] = a.p50;
    state.counters["states_idle_p99_ms"] = a.p99;
    state.counters["states_busy_p50_ms"] = b.p50;
    state.counters["states_busy_p99_ms"] = b.p99;
    state.counters["states_ratio_p99"] = a.p99 > 0 ? b.p99 / a.p99 : 0;
    state.counters["cancel_idle_p50_ms"] = c.p50;
    state.counters["cancel_idle_p99_ms"] = c.p99;
    state.counters["cancel_busy_p50_ms"] = d.p50;
    state.counters["cancel_busy_p99_ms"] = d.p99;
    state.counters["cancel_ratio_p99"] = c.p99 > 0 ? d.p99 / c.p99 : 0;
  }
}

// Resident and peak resident memory of this process, in MB.
std::pair<double, double> memory_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double rss = 0, peak = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6)) / 1024.0;
  }
  return {rss, peak};
}

void BM_PeerRequestBurst(benchmark::State& state) {
  for (auto _ : state) {
    App app;
    const double idle = memory_mb().first;
    const auto t = Clock::now();
    if (!app.add_and_connect("burst", Json::array({{{"key", "FAKE_MCP_BURST"}, {"value", "50000"}}})))
      return state.SkipWithError("the flooding server did not connect");
    // The server answers this only once it has sent the whole burst and read
    // our answers to it.
    auto echo = app.call("call_tool", Json{{"serverId", "burst"}, {"toolName", "echo"}, {"parameters", {{"message", "after"}}},
                                           {"callId", "after"}});
    if (!echo) return state.SkipWithError("no answer after the burst");
    state.counters["burst_ms"] = ms_since(t);
    state.counters["idle_rss_mb"] = idle;
    state.counters["peak_above_idle_mb"] = memory_mb().second - idle;
  }
}

// The burst first: its peak is read from the process's high-water mark.
BENCHMARK(BM_PeerRequestBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandsBesideSlowCalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
