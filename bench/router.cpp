// One trivial synchronous command through the router in-process, through the
// headless bridge of a real process, and the start-up time to the first answer.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/application.h"
#include "lib/command_registration.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_RouterInProcess(benchmark::State& state) {
  zarvo::framework::Application app(zarvo::framework::AppConfig{"bench.router", "Zarvo", "0"}, 2, 2);
  zarvo::lib::register_app_commands(app);
  std::size_t answered = 0;
  for (auto _ : state) {
    // Built anew in each iteration because `dispatch` takes it by move; this small cost is part of
    // the figure.
    zarvo::framework::Invocation call;
    call.command = "is_dev";
    call.window = "main";
    // `answered` is a plain local captured by reference and read right after the loop, so the
    // callback has to run before `dispatch` returns. An error result adds 0 and shows up in the
    // check below.
    app.dispatch(std::move(call), [&](zarvo::framework::CommandResult r) { answered += r.has_value(); });
  }
  if (static_cast<benchmark::IterationCount>(answered) != state.iterations()) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterInProcess)->UseRealTime();

// A zarvo child process with pipes on its stdin and stdout.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffer;

  explicit Child(const std::filesystem::path& home) {
    // In each pair, index 0 is the read end and index 1 the write end.
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      // If the child kept a write end of its own stdin, it would never see end of file there when
      // the parent closes `in`.
      close(to[1]);
      close(from[0]);
      setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
      execl(ZARVO_BIN, ZARVO_BIN, "--headless", static_cast<char*>(nullptr));
      // Reached only when `execl` fails. `_exit` skips the exit handlers and buffers copied from
      // the parent.
      _exit(127);
    }
    close(to[0]);
    // With this write end still open here, `read` would wait forever after the child's death
    // instead of reporting end of file.
    close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Child() {
    // The order matters: closing its stdin tells the child to end, and only then can `waitpid`
    // return. `out` stays open until the child is gone, so its last writes still have a reader.
    close(in);
    int status;
    waitpid(pid, &status, 0);
    close(out);
  }
  void send(const std::string& line) {
    std::string data = line + "\n";
    if (write(in, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  }
  // One read may bring several lines or part of one: from "a\nb" the call returns "a" and `buffer`
  // keeps "b" for the next call.
  std::string read_line() {
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      auto n = read(out, chunk, sizeof chunk);
      // End of file or an error gives an empty string, which the callers take as a closed bridge.
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads until the answer line (events may come first).
  std::string answer() {
    for (;;) {
      auto line = read_line();
      // An answer is known by `id` being its first key. The empty case must return too, or a
      // closed pipe would loop forever.
      if (line.empty() || line.rfind("{\"id\"", 0) == 0) return line;
    }
  }
};

std::filesystem::path bench_home() {
  // The process id keeps benchmark processes running side by side out of each other's folder.
  auto home = std::filesystem::temp_directory_path() / ("zarvo-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  return home;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  // Sorts the caller's samples in place, so their order in time is lost.
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // 5000 samples give index 4950; 20 samples give index 19, which is simply the slowest one.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  auto home = bench_home();
  Child child(home);
  // An untimed first call, so the child's start-up does not land in the first sample.
  child.send(R"({"id":0,"cmd":"is_dev"})");
  child.answer();
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    child.send(R"({"id":1,"cmd":"is_dev"})");
    auto line = child.answer();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (line.empty()) state.SkipWithError("bridge closed");
  }
  state.SetItemsProcessed(state.iterations());
  report_percentiles(state, micros);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime()->Iterations(5000);

// Start-up on an existing data folder, to the first answered command.
void BM_StartupToFirstAnswer(benchmark::State& state) {
  auto home = bench_home();
  { Child warm(home); warm.send(R"({"id":0,"cmd":"is_dev"})"); warm.answer(); }
  std::vector<double> micros;
  for (auto _ : state) {
    // Taken before the fork, so the sample holds process creation, start-up and the first command.
    auto start = Clock::now();
    Child child(home);
    child.send(R"({"id":0,"cmd":"is_dev"})");
    auto line = child.answer();
    // The sample ends before `child` is destroyed, so the percentiles leave out the shutdown,
    // while the library's own iteration time includes it.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (line.empty()) state.SkipWithError("no answer");
  }
  report_percentiles(state, micros);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_StartupToFirstAnswer)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
