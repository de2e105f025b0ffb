// MCP client speed beside the TypeScript SDK client, against the reference
// server, in the same run: connect to "connected", the "echo" round trip
// (p50/p99 over 500 calls) and 100 calls sent at once, over stdio and over
// streamable HTTP. Installs the reference server as the tests do; needs npm
// and Node.js.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "mcp/mcp_connection.h"
#include "mcp/stdio_transport.h"
#include "mcp_connections/reference_install.h"
#include "support/loopback_port.h"
#include "util/child_process.h"

namespace {

using zarvo::json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both counts are also passed to the Node.js script in reference(), so the two clients are asked
// for the same amount of work.
constexpr int kRounds = 500;
constexpr int kConcurrent = 100;

std::filesystem::path modules() { return zarvo::mcp::reference_cache_folder() / "node_modules"; }
std::string server_script() { return zarvo::mcp::reference_script().string(); }

// The first four fields are filled by position in reference(), so their order must stay in step
// with the initializer there.
struct Figures {
  double connect_ms = 0, p50_ms = 0, p99_ms = 0, concurrent_ms = 0;
  // Processor time of this process (all its threads, never the server's)
  // during the connect: our own share of it, apart from waiting on the peer.
  double connect_cpu_ms = 0;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sums user and system time of the process so far; only the difference between two readings means
// anything. A timeval of 1 s and 250,000 us counts as 1250 ms.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Connects, warms up, times the calls one by one, then all at once, on a single client. A failed
// connect or a failed measured call gives nullopt, so no partial figures are reported.
std::optional<Figures> ours(const zarvo::mcp::MCPServer& server) {
  const auto started = Clock::now();
  const double cpu_before = process_cpu_ms();
  auto client = zarvo::mcp::create_mcp_client(server, nullptr);
  if (!client) return std::nullopt;
  Figures f;
  f.connect_ms = ms_since(started);
  f.connect_cpu_ms = process_cpu_ms() - cpu_before;
  auto echo = [&](int i) {
    return (*client)->session().request("tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "m" + std::to_string(i)}}}}, 10s);
  };
  // Twenty unmeasured calls come first, so that one-time costs of the first requests stay out of
  // the percentiles. Their results are ignored.
  for (int i = 0; i < 20; ++i) (void)echo(i);
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const auto t = Clock::now();
    if (!echo(i)) return std::nullopt;
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  // With 500 sorted times the median is index 250 and p99 is index 500 * 99 / 100 = 495. The min
  // keeps the index inside the vector whatever the count.
  f.p50_ms = times[times.size() / 2];
  f.p99_ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  const auto t = Clock::now();
  std::vector<std::future<bool>> calls;
  // Each call gets its own thread, and starting the threads is part of the measured time. i is
  // captured by value because the loop changes it while the threads run.
  for (int i = 0; i < kConcurrent; ++i) calls.push_back(std::async(std::launch::async, [&, i] { return echo(i).has_value(); }));
  // Returning early here still waits for the other calls: a future from std::async blocks in its
  // destructor, and the vector is destroyed before echo and client, which the threads use.
  for (auto& c : calls)
    if (!c.get()) return std::nullopt;
  f.concurrent_ms = ms_since(t);
  (*client)->release();
  return f;
}

// Runs the SDK client in a Node.js child process and reads its figures as JSON from standard
// output. A child that cannot run, fails or prints invalid JSON gives nullopt.
std::optional<Figures> reference(const std::string& mode, const std::string& target) {
  zarvo::util::ChildOptions options;
  options.argv = {"node", std::string(ZARVO_MCP_REFERENCE_SCRIPT), modules().string(), mode, target,
                  std::to_string(kRounds), std::to_string(kConcurrent)};
  // This limit covers the child's whole run, not a single call.
  options.timeout = 120s;
  auto ran = zarvo::util::run_child(options);
  if (!ran || !ran->success()) return std::nullopt;
  auto parsed = zarvo::json::parse(ran->out);
  if (!parsed) return std::nullopt;
  // connect_cpu_ms is left at 0, since only our own client's processor time is measured.
  return Figures{(*parsed)["connect_ms"].get<double>(), (*parsed)["p50_ms"].get<double>(), (*parsed)["p99_ms"].get<double>(),
                 (*parsed)["concurrent_ms"].get<double>()};
}

// Writes each figure as ours, sdk and ratio. A ratio below 1 means ours was quicker: 2 ms against
// 4 ms gives 0.5. Counters are assigned, not added up, so a further iteration would replace them.
void report(benchmark::State& state, const Figures& mine, const Figures& theirs) {
  auto put = [&](const char* name, double a, double b) {
    state.counters[std::string("ours_") + name] = a;
    state.counters[std::string("sdk_") + name] = b;
    state.counters[std::string("ratio_") + name] = b > 0 ? a / b : 0;
  };
  put("connect_ms", mine.connect_ms, theirs.connect_ms);
  put("p50_ms", mine.p50_ms, theirs.p50_ms);
  put("p99_ms", mine.p99_ms, theirs.p99_ms);
  put("concurrent_ms", mine.concurrent_ms, theirs.concurrent_ms);
  state.counters["ours_connect_cpu_ms"] = mine.connect_cpu_ms;
}

void BM_McpStdio(benchmark::State& state) {
  zarvo::mcp::MCPServer server;
  server.id = "bench";
  server.name = "bench";
  server.type = "stdio";
  server.command = "node";
  server.args = std::vector<std::string>{server_script(), "stdio"};
  // An empty string means success; otherwise the text is the reason, and the benchmark is skipped
  // with it.
  if (auto failed = zarvo::mcp::ensure_reference_server(); !failed.empty()) return state.SkipWithError(failed.c_str());
  for (auto _ : state) {
    auto mine = ours(server);
    auto theirs = reference("stdio", server_script());
    if (!mine || !theirs) return state.SkipWithError("a client failed (is the reference server installed?)");
    report(state, *mine, *theirs);
  }
}

void BM_McpStreamableHttp(benchmark::State& state) {
  // The port is picked before the server exists, then handed to it through PORT and used again in
  // the URL below, so both clients talk to this one server process.
  const int port = zarvo::testing::free_loopback_port();
  auto process = zarvo::mcp::StdioTransport::spawn(
      zarvo::mcp::StdioCommand{"/usr/bin/node", {server_script(), "streamableHttp"}, {{"PORT", std::to_string(port)}}, {}});
  if (!process) return state.SkipWithError("cannot start node");
  (*process)->start_reading([](std::string) {}, [](std::string, bool) {});
  // The wait ends as soon as the port listens, or after 20 s. Running out of time is not reported
  // here; the connect in ours() then fails and skips the benchmark.
  const auto deadline = Clock::now() + 20s;
  while (!zarvo::testing::loopback_port_listening(port) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  zarvo::mcp::MCPServer server;
  server.id = "bench";
  server.name = "bench";
  server.type = "streamable-http";
  server.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  for (auto _ : state) {
    auto mine = ours(server);
    auto theirs = reference("http", *server.url);
    if (!mine || !theirs) return state.SkipWithError("a client failed");
    report(state, *mine, *theirs);
  }
  (*process)->close();
}

// One iteration already holds 500 single calls and 100 concurrent ones per client. The time the
// library prints spans both clients, so the counters are the result to read. Benchmarks run in
// registration order: this one installs the reference server, which the HTTP one uses without
// installing it.
BENCHMARK(BM_McpStdio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpStreamableHttp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
