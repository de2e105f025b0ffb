#pragma once
// A run directory laid out as an execution has it, and the launch of a real
// Node.js run inside it (the system's Node.js: the bundled one is this same
// program in a release layout).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox/execute/node/path_shim_script.h"
#include "sandbox/execute/node/runner_script.h"
#include "sandbox/execute/node/sandbox_process.h"
#include "support/forced_confinement.h"
#include "support/temp_dir.h"

namespace zarvo::sandbox::testing {

inline std::filesystem::path test_node() { return "/usr/bin/node"; }

struct RunDir {
  zarvo::testing::TempDir temp;
  std::filesystem::path root;
  RunDir() : root(temp.path() / "run") {
    for (const char* d : {"input", "work", "output", "tmp", "mounts", "logs"}) std::filesystem::create_directories(root / d);
  }
  std::filesystem::path work() const { return root / "work"; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << text;
  }

  // A JavaScript execution of `main` (the entry script's whole text).
  SandboxProcessRequest node_request(const std::string& main, SandboxOsHardeningMode mode,
                                     std::vector<std::filesystem::path> read_paths = {}) const {
    write("work/path-shim.cjs", build_path_shim_cjs({}));
    write("work/main.mjs", main);
    NodeLaunchRequest launch;
    launch.node_program = test_node();
    launch.run_dir = root;
    launch.read_paths = std::move(read_paths);
    launch.shim_path = root / "work/path-shim.cjs";
    launch.entry_path = root / "work/main.mjs";
    launch.memory_mb = 256;
    launch.mode = mode;
    launch.home_dir = work();
    auto plan = build_node_arguments(launch);
    SandboxProcessRequest request;
    if (plan) request.launch = *plan;
    request.work_dir = work();
    request.timeout_ms = 30000;
    return request;
  }

  // `bash -c script` in the same confinement.
  SandboxProcessRequest bash_request(const std::string& script, SandboxOsHardeningMode mode) const {
    SandboxConfinementPlan bounds;
    bounds.run_dir = root;
    bounds.home_dir = work();
    bounds.memory_mb = 256;
    auto plan = plan_confined_launch(PlainLaunch{"/usr/bin/bash", {"-c", script}}, bounds, mode);
    SandboxProcessRequest request;
    if (plan) request.launch = *plan;
    request.work_dir = work();
    request.timeout_ms = 30000;
    return request;
  }
};

}  // namespace zarvo::sandbox::testing
