// The Codex client beside a minimal Python client of the same app-server, in
// the same run, against the real agent (its pinned npm package, installed as
// the tests do): spawn to handshake, "model/list" one at a time (p50/p99) and
// 100 at once. Then our own cost against an echo child: round trips per
// second one at a time, beside a bare loop over the same child (the floor)
// and the Python client.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <condition_variable>
#include <latch>
#include <mutex>

#include "agent_sdk/codex/codex_client.h"
#include "support/codex_peer.h"
#include "util/child_process.h"
#include "util/piped_child.h"

namespace {

using zarvo::json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace codex = zarvo::agent_sdk::codex;

constexpr int kRounds = 200;
constexpr int kConcurrent = 100;
constexpr int kAlternations = 5;

struct Figures {
  double spawn_ms = 0, p50_ms = 0, p99_ms = 0, concurrent_ms = 0;
  // Ours only: the 100 sent from one thread without waiting, as the agent
  // SDK commands send them.
  double concurrent_async_ms = 0;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const Json kListing = {{"includeHidden", false}, {"limit", 100}};

std::optional<Figures> ours(const std::filesystem::path& home) {
  ::setenv("ZARVO_CODEX_BIN", zarvo::testing::codex_peer_binary().c_str(), 1);
  ::setenv("ZARVO_CODEX_HOME", home.c_str(), 1);
  zarvo::agent_sdk::AgentSdkState state;
  Figures f;
  const auto started = Clock::now();
  auto client = codex::ensure_codex_client(state);
  if (!client) return std::nullopt;
  f.spawn_ms = ms_since(started);
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const auto t = Clock::now();
    if (!codex::codex_request(state, "model/list", kListing)) return std::nullopt;
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  f.p50_ms = times[times.size() / 2];
  f.p99_ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  // The callers' threads exist before the clock starts, as the reference's
  // single sending thread does: the figure is the client's, not thread start-up.
  std::latch go(1);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < kConcurrent; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      go.wait();
      return codex::codex_request(state, "model/list", kListing).has_value();
    }));
  }
  const auto t = Clock::now();
  go.count_down();
  for (auto& call : calls)
    if (!call.get()) return std::nullopt;
  f.concurrent_ms = ms_since(t);
  {
    std::mutex mutex;
    std::condition_variable all_in;
    int answered = 0;
    bool failed = false;
    const auto sent = Clock::now();
    for (int i = 0; i < kConcurrent; ++i) {
      codex::codex_request_async(state, "model/list", kListing, std::nullopt, [&](codex::CodexReply reply) {
        std::lock_guard lock(mutex);
        failed = failed || !reply;
        if (++answered == kConcurrent) all_in.notify_one();
      });
    }
    std::unique_lock lock(mutex);
    all_in.wait(lock, [&] { return answered == kConcurrent; });
    if (failed) return std::nullopt;
    f.concurrent_async_ms = ms_since(sent);
  }
  client->reset();
  codex::shutdown_codex_client(state);
  return f;
}

std::optional<Figures> reference(const std::filesystem::path& home) {
  zarvo::util::ChildOptions options;
  options.argv = {"python3", ZARVO_CODEX_REFERENCE_SCRIPT, zarvo::testing::codex_peer_binary().string(), home.string(),
                  std::to_string(kRounds)};
  options.timeout = 120s;
  auto ran = zarvo::util::run_child(options);
  if (!ran || !ran->success()) return std::nullopt;
  auto parsed = zarvo::json::parse(ran->out);
  if (!parsed) return std::nullopt;
  return Figures{(*parsed)["spawn_ms"].get<double>(), (*parsed)["p50_ms"].get<double>(),
                 (*parsed)["p99_ms"].get<double>(), (*parsed)["concurrent_ms"].get<double>()};
}

void BM_CodexAgainstPeer(benchmark::State& state) {
  bool skip = false;
  if (auto failed = zarvo::testing::ensure_codex_peer(skip); !failed.empty()) {
    state.SkipWithError(("installing the Codex peer: " + failed).c_str());
    return;
  }
  // Rounds in alternating order, each figure the median of its rounds: on a
  // shared machine the order and the moment weigh more than the clients.
  std::vector<Figures> mine, theirs;
  for (auto _ : state) {
    for (int round = 0; round < kAlternations; ++round) {
      zarvo::testing::CodexPeerHome home_a, home_b;
      std::optional<Figures> a, b;
      if (round % 2 == 0) {
        a = ours(home_a.path());
        b = reference(home_b.path());
      } else {
        b = reference(home_b.path());
        a = ours(home_a.path());
      }
      if (!a || !b) {
        state.SkipWithError(!a ? "our client failed" : "the Python reference failed");
        return;
      }
      mine.push_back(*a);
      theirs.push_back(*b);
    }
  }
  auto median = [](const std::vector<Figures>& all, double Figures::*field) {
    std::vector<double> values;
    for (const auto& f : all) values.push_back(f.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  auto put = [&](const char* name, double a, double b) {
    state.counters[std::string("ours_") + name] = a;
    state.counters[std::string("python_") + name] = b;
    state.counters[std::string("ratio_") + name] = b > 0 ? a / b : 0;
  };
  put("spawn_ms", median(mine, &Figures::spawn_ms), median(theirs, &Figures::spawn_ms));
  put("p50_ms", median(mine, &Figures::p50_ms), median(theirs, &Figures::p50_ms));
  put("p99_ms", median(mine, &Figures::p99_ms), median(theirs, &Figures::p99_ms));
  put("concurrent_ms", median(mine, &Figures::concurrent_ms), median(theirs, &Figures::concurrent_ms));
  put("concurrent_async_ms", median(mine, &Figures::concurrent_async_ms), median(theirs, &Figures::concurrent_ms));
}

// The three figures of one echo round: round trips per second one at a time,
// and (ours only) the CPU our process spent per round trip, all its threads.
struct EchoFigures {
  double ours = 0, ours_cpu_us = 0, floor = 0, python = 0;
};

double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The floor: the same echo child driven by a bare loop on one thread (write a
// line, read a line), no JSON, no waiter, no second thread: what the pipes and
// the child cost, which no client can go below.
std::optional<double> echo_floor(int rounds) {
  auto child = zarvo::util::PipedChild::start({{"/usr/bin/node", ZARVO_CODEX_ECHO_SCRIPT}, {}});
  if (!child) return std::nullopt;
  const int in = (*child)->stdin_fd();
  const int out = (*child)->release_stdout();
  std::array<char, 8192> buffer{};
  auto round_trip = [&](int id) {
    const std::string line = fmt::format(R"({{"id":{},"method":"echo","params":null}})" "\n", id);
    if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    // One answer is one short line: it comes in one read.
    ssize_t n = 0;
    while ((n = ::read(out, buffer.data(), buffer.size())) > 0 && buffer[static_cast<std::size_t>(n) - 1] != '\n') {
    }
    return n > 0;
  };
  for (int i = 0; i < 1000; ++i)
    if (!round_trip(i)) return std::nullopt;
  const auto t = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!round_trip(i)) return std::nullopt;
  const double rate = rounds / std::chrono::duration<double>(Clock::now() - t).count();
  ::close(out);
  return rate;
}

std::optional<double> echo_python(int rounds) {
  zarvo::util::ChildOptions options;
  options.argv = {"python3", ZARVO_CODEX_REFERENCE_SCRIPT, "--echo", ZARVO_CODEX_ECHO_SCRIPT, std::to_string(rounds)};
  options.timeout = 120s;
  auto ran = zarvo::util::run_child(options);
  if (!ran || !ran->success()) return std::nullopt;
  auto parsed = zarvo::json::parse(ran->out);
  if (!parsed) return std::nullopt;
  return (*parsed)["round_trips_per_s"].get<double>();
}

// Round trips per second one at a time against the echo child, beside the
// floor and the minimal Python client over the same child, in alternating
// rounds (each figure the median of its rounds).
void BM_CodexEchoRoundTrips(benchmark::State& state) {
  constexpr int kEchoRounds = 20000;
  const auto dir = std::filesystem::temp_directory_path() / ("zarvo-codex-echo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto launcher = dir / "codex";
  std::ofstream(launcher) << "#!/bin/sh\nexec /usr/bin/node '" << ZARVO_CODEX_ECHO_SCRIPT << "' \"$@\"\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  ::setenv("ZARVO_CODEX_BIN", launcher.c_str(), 1);
  ::setenv("ZARVO_CODEX_HOME", (dir / "home").c_str(), 1);
  zarvo::agent_sdk::AgentSdkState sdk;
  auto client = codex::ensure_codex_client(sdk);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  auto ours = [&]() -> std::optional<std::pair<double, double>> {
    const double cpu = process_cpu_us();
    const auto t = Clock::now();
    for (int i = 0; i < kEchoRounds; ++i)
      if (!codex::send_codex_request(**client, "echo", nullptr)) return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
    return std::pair{kEchoRounds / seconds, (process_cpu_us() - cpu) / kEchoRounds};
  };
  for (int i = 0; i < 1000; ++i) (void)codex::send_codex_request(**client, "echo", nullptr);
  std::vector<EchoFigures> rounds;
  for (auto _ : state) {
    for (int round = 0; round < kAlternations; ++round) {
      EchoFigures f;
      std::optional<std::pair<double, double>> a;
      std::optional<double> floor, python;
      if (round % 2 == 0) {
        a = ours();
        floor = echo_floor(kEchoRounds);
        python = echo_python(kEchoRounds);
      } else {
        python = echo_python(kEchoRounds);
        floor = echo_floor(kEchoRounds);
        a = ours();
      }
      if (!a || !floor || !python) {
        state.SkipWithError(!a ? "echo failed" : !floor ? "the floor's echo failed" : "the Python reference failed");
        return;
      }
      rounds.push_back({a->first, a->second, *floor, *python});
    }
  }
  auto median = [&](double EchoFigures::*field) {
    std::vector<double> values;
    for (const auto& f : rounds) values.push_back(f.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  state.counters["ours_round_trips_per_s"] = median(&EchoFigures::ours);
  state.counters["ours_cpu_us_per_round_trip"] = median(&EchoFigures::ours_cpu_us);
  state.counters["floor_round_trips_per_s"] = median(&EchoFigures::floor);
  state.counters["python_round_trips_per_s"] = median(&EchoFigures::python);
  state.counters["ratio_ours_to_floor"] = median(&EchoFigures::ours) / median(&EchoFigures::floor);
  state.counters["ratio_ours_to_python"] = median(&EchoFigures::ours) / median(&EchoFigures::python);
  client->reset();
  codex::shutdown_codex_client(sdk);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_CodexAgainstPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexEchoRoundTrips)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
