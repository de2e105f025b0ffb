// The cost of the sandbox around a Node.js run of `console.log(1)`, beside
// the same program started bare in the same run, so the figures share the
// machine's state:
// - references: `node -e` with the sandbox's clean environment, and
//   `node -e` under bubblewrap with the very flags the sandbox uses;
// - ours: the whole execution pipeline (checks, execution directory, path
//   shim, harness, confinement, supervision, output collection, audit
//   record), and the runner alone under bubblewrap, under the launcher and
//   unconfined.
// Each figure is the wall time until the run has ended, so for ours it is
// an upper bound of the time to the first output.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "api/runtime_assembly/sandbox_policy.h"
#include "sandbox/execute/execute.h"
#include "sandbox/execute/node/path_shim_script.h"
#include "sandbox/execute/node/runner_script.h"
#include "sandbox/execute/node/sandbox_process.h"
#include "sandbox/execute/node/sandbox_spawn.h"

namespace {

using namespace zarvo;
namespace fs = std::filesystem;

constexpr const char* kNode = "/usr/bin/node";

fs::path bench_root() { return fs::temp_directory_path() / ("zarvo-bench-run-" + std::to_string(::getpid())); }

fs::path make_run_dir() {
  auto root = bench_root() / "run";
  for (const char* d : {"input", "work", "output", "tmp", "mounts", "logs"}) fs::create_directories(root / d);
  std::ofstream(root / "work/path-shim.cjs") << sandbox::build_path_shim_cjs(root.string(), {});
  std::ofstream(root / "work/main.mjs") << sandbox::build_main_mjs({}, "console.log(1);");
  return root;
}

// Starts `argv` with `env` and only the standard streams (and, for
// bubblewrap, its status descriptor 3), reads its output to the end and
// reaps it; the output.
std::string run_bare(std::vector<std::string> argv, std::vector<std::string> env, bool status_fd) {
  int out[2], status[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  if (status_fd && ::pipe2(status, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (status_fd) posix_spawn_file_actions_adddup2(&actions, status[1], 3);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (status_fd) ::close(status[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
  }
  ::close(out[0]);
  if (status_fd) ::close(status[0]);
  return text;
}

void BM_NodeE(benchmark::State& state) {
  const auto root = make_run_dir();
  for (auto _ : state) {
    if (run_bare({kNode, "-e", "console.log(1)"}, sandbox::sandbox_environment(root / "work"), false) != "1\n") {
      state.SkipWithError("node -e failed");
    }
  }
}

void BM_BubblewrapNodeE(benchmark::State& state) {
  const auto root = make_run_dir();
  sandbox::SandboxConfinementPlan bounds;
  bounds.run_dir = root;
  bounds.home_dir = root / "work";
  auto plan = sandbox::plan_confined_launch(sandbox::PlainLaunch{kNode, {"-e", "console.log(1)"}}, bounds,
                                            sandbox::SandboxOsHardeningMode::Required);
  if (!plan) {
    state.SkipWithError(plan.error().c_str());
    return;
  }
  // bubblewrap itself starts with an empty environment, as ours does.
  const auto argv = sandbox::bubblewrap_arguments(*plan, root / "work");
  for (auto _ : state) {
    if (run_bare(argv, {}, true) != "1\n") state.SkipWithError("bwrap node -e failed");
  }
}

void BM_Pipeline(benchmark::State& state) {
  const fs::path data = bench_root() / "data";
  fs::create_directories(data);
  sandbox::SandboxExecutionServices services;
  services.data_dir = data;
  services.node_program = kNode;
  const auto policy = api::default_sandbox_policy();
  for (auto _ : state) {
    sandbox::SandboxExecuteInput input;
    input.code = "console.log(1);";
    auto result = sandbox::run_sandbox_execution(services, policy, std::move(input), {}, std::nullopt);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    if (result->stdout_text != "1\n") {
      state.SkipWithError(("pipeline run printed: " + result->stdout_text + result->stderr_text).c_str());
      break;
    }
  }
  fs::remove_all(data / "sandbox");
}

void run_confined(benchmark::State& state, sandbox::SandboxOsHardeningMode mode, bool force_launcher) {
  auto root = make_run_dir();
  if (force_launcher) {
    sandbox::BubblewrapProbe probe;
    probe.detail = "forced by the benchmark";
    sandbox::set_bubblewrap_probe_for_tests(probe);
  }
  sandbox::NodeLaunchRequest launch;
  launch.node_program = kNode;
  launch.run_dir = root;
  launch.shim_path = root / "work/path-shim.cjs";
  launch.entry_path = root / "work/main.mjs";
  launch.mode = mode;
  launch.home_dir = root / "work";
  auto plan = sandbox::build_node_arguments(launch);
  if (!plan) {
    state.SkipWithError(plan.error().c_str());
    return;
  }
  sandbox::SandboxProcessRequest request;
  request.launch = *plan;
  request.work_dir = root / "work";
  for (auto _ : state) {
    auto outcome = sandbox::run_sandbox_process(request);
    if (!outcome || outcome->stdout_text != "1\n") state.SkipWithError("sandbox run failed");
  }
  sandbox::set_bubblewrap_probe_for_tests(std::nullopt);
}

void BM_RunnerBubblewrap(benchmark::State& state) { run_confined(state, sandbox::SandboxOsHardeningMode::BestEffort, false); }
void BM_RunnerLauncher(benchmark::State& state) { run_confined(state, sandbox::SandboxOsHardeningMode::BestEffort, true); }
void BM_RunnerUnconfined(benchmark::State& state) { run_confined(state, sandbox::SandboxOsHardeningMode::Off, false); }

BENCHMARK(BM_NodeE)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BubblewrapNodeE)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RunnerBubblewrap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RunnerLauncher)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RunnerUnconfined)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_root());
  return 0;
}
