// Token counting throughput on 1 MB and 10 MB of mixed text, against the npm
// package's WASM encoder under Node.js on the same text in the same run. The
// counter "vs_node" is our throughput divided by the package's; a count that
// differs from the package's fails the benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "commands/ai/bpe_encoding.h"
#include "commands_ai/mixed_corpus.h"
#include "json/json.h"

namespace {

using zarvo::commands::ai::EncodingName;
using zarvo::commands::ai::encoding_name_text;
using zarvo::commands::ai::shared_encoding;

// Makes the text of a size once and keeps it, so the encodings of that size count the same bytes.
// Adding to a std::map leaves references to its other entries valid, so callers may hold the
// result.
const std::string& text_of(std::size_t bytes) {
  static std::map<std::size_t, std::string> texts;
  auto it = texts.find(bytes);
  if (it == texts.end()) it = texts.emplace(bytes, zarvo::testing::mixed_text(bytes, 42)).first;
  return it->second;
}

// The package's counts and fastest encoding times for the text of `bytes`.
const zarvo::json::Json& node_figures(std::size_t bytes) {
  static std::map<std::size_t, zarvo::json::Json> figures;
  auto it = figures.find(bytes);
  // One run of node serves every encoding of this size. A failed run is kept as well and is not
  // tried again.
  if (it != figures.end()) return it->second;
  // The process id keeps two benchmark processes running at once from sharing a file.
  auto file = std::filesystem::temp_directory_path() / fmt::format("zarvo-bench-tokens-{}.json", ::getpid());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // node reads it. The text is the only element of the array.
  std::ofstream(file) << zarvo::json::Json::array({text_of(bytes)}).dump();
  std::string command =
      fmt::format("node '{}' '{}' '{}' 3", ZARVO_TIKTOKEN_SCRIPT, ZARVO_TIKTOKEN_PACKAGE, file.string());
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Waits for node to exit, so the file is removed only after its reader is done.
    pclose(pipe);
  }
  std::filesystem::remove(file);
  // With exceptions off, empty or broken output parses to a discarded value, which the caller's
  // is_object() check turns into a skipped benchmark.
  return figures.emplace(bytes, zarvo::json::Json::parse(out, nullptr, false)).first->second;
}

void BM_CountTokens(benchmark::State& state, EncodingName name, std::size_t bytes) {
  // The text, the encoding and node's figures are all fetched before the loop, so none of that
  // work is timed.
  const std::string& text = text_of(bytes);
  auto encoding = shared_encoding(name);
  if (!encoding) return state.SkipWithError(encoding.error().c_str());
  const auto& node = node_figures(bytes);
  std::string key(encoding_name_text(name));
  if (!node.is_object() || !node.contains(key)) return state.SkipWithError("node gave no figures");
  std::size_t expected = node[key][0].get<std::size_t>();

  std::size_t tokens = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Timed by hand around the count alone, because the rates below are needed here, before the
    // library reports its own times.
    auto start = std::chrono::steady_clock::now();
    auto counted = (*encoding)->count_tokens(text);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!counted) return state.SkipWithError(counted.error().c_str());
    tokens = *counted;
    benchmark::DoNotOptimize(tokens);
  }
  if (tokens != expected) {
    return state.SkipWithError(fmt::format("count {} differs from the package's {}", tokens, expected).c_str());
  }
  // Bytes per second on both sides. With 1,000,000 bytes, 20 iterations in 0.4 s give 50 MB/s; 40
  // ms from node gives 25 MB/s, so vs_node is 2.
  double ours = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / seconds;
  double theirs = static_cast<double>(text.size()) / (node[key + "_ms"].get<double>() / 1000.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["node_MB/s"] = theirs / 1e6;
  state.counters["ours_MB/s"] = ours / 1e6;
  state.counters["vs_node"] = ours / theirs;
}

// A decimal megabyte, in step with the division by 1e6 in the counters.
constexpr std::size_t MB = 1'000'000;

BENCHMARK_CAPTURE(BM_CountTokens, o200k_1MB, EncodingName::O200kBase, MB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CountTokens, cl100k_1MB, EncodingName::Cl100kBase, MB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CountTokens, p50k_1MB, EncodingName::P50kBase, MB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CountTokens, o200k_10MB, EncodingName::O200kBase, 10 * MB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CountTokens, cl100k_10MB, EncodingName::Cl100kBase, 10 * MB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CountTokens, p50k_10MB, EncodingName::P50kBase, 10 * MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
