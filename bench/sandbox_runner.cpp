// The cost of the sandbox around a Node.js run: `console.log(1)` through the
// runner (path shim, harness, confinement, supervision) beside a bare
// `node -e` in the same process, so the two figures share the machine's state.
#include <benchmark/benchmark.h>

#include <fstream>

#include "sandbox/execute/node/path_shim_script.h"
#include "sandbox/execute/node/runner_script.h"
#include "sandbox/execute/node/sandbox_process.h"
#include "util/child_process.h"

namespace {

using namespace zarvo;

std::filesystem::path make_run_dir() {
  auto root = std::filesystem::temp_directory_path() / ("zarvo-bench-run-" + std::to_string(::getpid()));
  for (const char* d : {"input", "work", "output", "tmp", "mounts", "logs"}) std::filesystem::create_directories(root / d);
  std::ofstream(root / "work/path-shim.cjs") << sandbox::build_path_shim_cjs(root.string(), {});
  std::ofstream(root / "work/main.mjs") << sandbox::build_main_mjs({}, "console.log(1);");
  return root;
}

void BM_NodeE(benchmark::State& state) {
  util::ChildOptions options;
  options.argv = {"/usr/bin/node", "-e", "console.log(1)"};
  for (auto _ : state) {
    auto ran = util::run_child(options);
    if (!ran || ran->out != "1\n") state.SkipWithError("node -e failed");
  }
}

void run_confined(benchmark::State& state, sandbox::SandboxOsHardeningMode mode, bool force_launcher) {
  auto root = make_run_dir();
  if (force_launcher) {
    sandbox::BubblewrapProbe probe;
    probe.detail = "forced by the benchmark";
    sandbox::set_bubblewrap_probe_for_tests(probe);
  }
  sandbox::NodeLaunchRequest launch;
  launch.node_program = "/usr/bin/node";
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
  std::filesystem::remove_all(root);
}

void BM_SandboxBubblewrap(benchmark::State& state) { run_confined(state, sandbox::SandboxOsHardeningMode::BestEffort, false); }
void BM_SandboxLauncher(benchmark::State& state) { run_confined(state, sandbox::SandboxOsHardeningMode::BestEffort, true); }
void BM_SandboxUnconfined(benchmark::State& state) { run_confined(state, sandbox::SandboxOsHardeningMode::Off, false); }

BENCHMARK(BM_NodeE)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SandboxBubblewrap)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SandboxLauncher)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SandboxUnconfined)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
