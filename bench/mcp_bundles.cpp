// Unpacking a bundle of 5,000 entries and about 50 MB inflated, ours (libzip
// with the hostile-archive checks) beside `unzip -q` on the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "mcp/bundle_zip.h"  // tests/mcp
#include "mcp/mcpb_unpack.h"

namespace {

using namespace zarvo;

// The bundle is built in the initializer of a function-local static, so it is written once per
// process, on the first call, and both benchmarks unpack the same file. That first call also wipes
// the folder, including output left there by an earlier run.
const std::filesystem::path& bench_bundle() {
  static const std::filesystem::path path = [] {
    auto dir = std::filesystem::temp_directory_path() / "zarvo-bench-mcpb";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Source-like text: words from a small vocabulary, so it packs about as
    // well as a real server's files.
    std::mt19937 random(7);
    const char* words[] = {"const ", "function ", "return ", "await ", "server", ".tool(", "{ ", "} ", "\n  ",
                           "import ", "from ", "'mcp' ", "value", "=> ", "name: ", "42", "; "};
    std::vector<mcp::testing_support::ZipEntry> entries;
    for (int i = 0; i < 5000; ++i) {
      std::string content;
      while (content.size() < 10'000) content += words[random() % std::size(words)];
      // File i goes to folder i % 97, so file 100 becomes node_modules/pkg3/file100.js and the
      // entries spread over 97 folders.
      entries.push_back({"node_modules/pkg" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".js", content});
    }
    entries.push_back({"manifest.json", "{}"});
    mcp::testing_support::write_zip(dir / "bench.mcpb", entries);
    return dir / "bench.mcpb";
  }();
  return path;
}

void BM_UnpackOurs(benchmark::State& state) {
  const auto& bundle = bench_bundle();
  auto out = bundle.parent_path() / "ours";
  for (auto _ : state) {
    // Deleting the previous output is kept out of the timing, and each iteration then unpacks into
    // a folder that does not exist yet.
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
    auto files = mcp::unpack_mcpb(bundle, out);
    if (!files) state.SkipWithError(files.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * 5001 * 10'000);
}
BENCHMARK(BM_UnpackOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnpackUnzipReference(benchmark::State& state) {
  const auto& bundle = bench_bundle();
  auto out = bundle.parent_path() / "unzip";
  // -o makes unzip overwrite without asking, as a prompt would stall the run.
  std::string command = "unzip -q -o '" + bundle.string() + "' -d '" + out.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(state.iterations() * 5001 * 10'000);
}
// Wall-clock time is needed here: unzip runs as a child process, and its processor time would not
// show up in this one's.
BENCHMARK(BM_UnpackUnzipReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
