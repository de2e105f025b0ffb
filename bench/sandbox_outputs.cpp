// Collecting a sandbox execution's outputs and copying them into the
// conversation's attachments, beside `cp -a` of the same output folder in
// the same run: 50 MB as one file, and as 5,000 files of 10 KB.
//
// The trees live in ZARVO_BENCH_SANDBOX (default /tmp/zarvo-bench-sandbox)
// and are rebuilt on every run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "sandbox/execute/layout.h"
#include "sandbox/execute/outputs.h"

namespace {

namespace fs = std::filesystem;
namespace sb = zarvo::sandbox;

constexpr std::uint64_t TOTAL = 50ull << 20;

fs::path base() {
  const char* env = std::getenv("ZARVO_BENCH_SANDBOX");
  return env ? fs::path(env) : fs::path("/tmp/zarvo-bench-sandbox");
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// An execution whose output folder holds `files` files of equal size.
sb::SandboxExecutionLayout make_run(const std::string& name, int files) {
  const fs::path data = base() / name;
  fs::remove_all(data);
  auto layout = sb::create_execution_layout(data, "run1");
  if (!layout) std::abort();
  // Written in pieces of at most 1 MiB, so that making the tree does not
  // raise the peak that the memory counter is measured against.
  const std::uint64_t file_size = TOTAL / files;
  const std::string block(std::min<std::uint64_t>(file_size, 1ull << 20), 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path path = files == 1 ? layout->output / "one.bin" : layout->output / fmt::format("d{}", i % 50) / fmt::format("f{}.txt", i);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t written = 0; written < file_size; written += block.size()) out << block;
  }
  return *layout;
}

void collect_and_copy(benchmark::State& state, int files) {
  const auto layout = make_run(fmt::format("pipeline{}", files), files);
  const fs::path data = layout.root.parent_path().parent_path().parent_path();
  const long before = peak_kib();
  for (auto _ : state) {
    auto outputs = sb::collect_sandbox_outputs(layout, TOTAL);
    if (!outputs || static_cast<int>(outputs->size()) != files) std::abort();
    if (!sb::save_output_attachments(data, layout, "c1", *outputs)) std::abort();
    state.PauseTiming();
    fs::remove_all(data / "app");
    state.ResumeTiming();
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_kib() - before) / 1024.0;
}

void cp_reference(benchmark::State& state, int files) {
  const auto layout = make_run(fmt::format("cp{}", files), files);
  const fs::path target = base() / fmt::format("cp{}-copy", files);
  for (auto _ : state) {
    if (std::system(fmt::format("cp -a '{}' '{}'", layout.output.string(), target.string()).c_str()) != 0) std::abort();
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
}

void BM_CollectAndAttachOneFile(benchmark::State& s) { collect_and_copy(s, 1); }
void BM_CpReferenceOneFile(benchmark::State& s) { cp_reference(s, 1); }
void BM_CollectAndAttach5000Files(benchmark::State& s) { collect_and_copy(s, 5000); }
void BM_CpReference5000Files(benchmark::State& s) { cp_reference(s, 5000); }

}  // namespace

BENCHMARK(BM_CollectAndAttachOneFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_CpReferenceOneFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_CollectAndAttach5000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpReference5000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
