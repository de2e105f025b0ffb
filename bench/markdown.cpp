// Markdown rendering against real references in the same run:
//  - one-shot rendering of a 7 MB corpus (prose, lists, tables, plain code)
//    beside the cmark-gfm command-line tool on the same bytes ("vs_cmark" is
//    our time over the tool's);
//  - highlighting a 10,000-line TypeScript file, lines per second beside
//    vscode-textmate under Node.js ("vs_node" is our rate over theirs);
//  - streaming a 100 KB answer in 25,000 chunks: per-chunk p50/p99 and the
//    total, and the same answer with every part doubled (200 KB, 50,000
//    chunks) to show the cost grows linearly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/renderer/highlighter.h"
#include "commands/renderer/markdown_streamer.h"
#include "json/json.h"
#include "support/command_output.h"

namespace {

using namespace zarvo::commands::renderer;
using Clock = std::chrono::steady_clock;

std::filesystem::path temp_file(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / fmt::format("zarvo-bench-{}-{}", ::getpid(), name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

const std::string& corpus() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    const char* words[] = {"render", "stream", "markdown", "quickly", "the", "a", "table", "answer", "model",
                           "code", "list", "with", "and", "of", "`inline`", "**bold**", "*it*", "[link](https://x.test/)"};
    auto sentence = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + words[rng() % std::size(words)];
      return s + ".";
    };
    std::string out;
    int section = 0;
    while (out.size() < 7 * 1024 * 1024) {
      out += fmt::format("## Section {}\n\n", ++section);
      for (int p = 0; p < 3; ++p) out += sentence(40) + "\n" + sentence(30) + "\n\n";
      for (int i = 0; i < 5; ++i) out += "- " + sentence(8) + "\n";
      out += "\n1. first " + sentence(6) + "\n2. second " + sentence(6) + "\n\n";
      out += "| name | value | note |\n|---|---|---|\n";
      for (int r = 0; r < 6; ++r) out += fmt::format("| row{} | {} | {} |\n", r, rng() % 1000, sentence(3));
      out += "\n```\n";
      for (int l = 0; l < 12; ++l) out += fmt::format("let value{} = compute({}, {});\n", l, l, rng() % 100);
      out += "```\n\n> " + sentence(20) + "\n\n";
    }
    return out;
  }();
  return text;
}

double cmark_seconds() {
  static const double seconds = [] {
    auto file = temp_file("corpus.md", corpus());
    std::string command = fmt::format(
        "sh -c 'best=; for i in 1 2 3; do s=$(date +%s%N); cmark-gfm --extension table --extension strikethrough "
        "--extension tasklist --hardbreaks \"{}\" >/dev/null; e=$(date +%s%N); t=$((e-s)); "
        "if [ -z \"$best\" ] || [ $t -lt $best ]; then best=$t; fi; done; echo $best'",
        file.string());
    std::string out = zarvo::testing::command_output(command);
    std::filesystem::remove(file);
    return std::stod(out.empty() ? "0" : out) / 1e9;
  }();
  return seconds;
}

void BM_RenderCorpus(benchmark::State& state) {
  const std::string& text = corpus();
  double reference = cmark_seconds();
  std::size_t html_bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto streamer = *MarkdownStreamer::create("InspiredGitHub");
    auto html = streamer.process_chunk(text);
    auto rest = streamer.flush();
    if (!html || !rest) return state.SkipWithError("render failed");
    html_bytes = html->html.size() + rest->size();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["cmark_s"] = reference;
  state.counters["html_MB"] = static_cast<double>(html_bytes) / 1e6;
  state.counters["vs_cmark"] = seconds / static_cast<double>(state.iterations()) / reference;
}
BENCHMARK(BM_RenderCorpus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const std::string& typescript_file() {
  static const std::string text = [] {
    std::ifstream in(std::string(ZARVO_TEXTMATE_CORPUS) + "/sample.ts");
    std::string sample((std::istreambuf_iterator<char>(in)), {});
    std::string out;
    std::size_t lines = 0;
    while (lines < 10000) {
      out += sample;
      lines += static_cast<std::size_t>(std::count(sample.begin(), sample.end(), '\n'));
    }
    return out;
  }();
  return text;
}

void BM_HighlightTypeScript(benchmark::State& state) {
  const std::string& text = typescript_file();
  static const zarvo::json::Json node = [&] {
    auto file = temp_file("sample.ts", text);
    auto out = zarvo::testing::command_output(fmt::format("TEXTMATE_TIME=1 node '{}' '{}' '{}' source.ts '{}'", ZARVO_TEXTMATE_SCRIPT,
                                       ZARVO_TEXTMATE_NODE_MODULES, ZARVO_TM_GRAMMARS_FILE, file.string()));
    std::filesystem::remove(file);
    return zarvo::json::Json::parse(out, nullptr, false);
  }();
  if (!node.is_object()) return state.SkipWithError("node gave no figures");
  const Grammar* grammar = find_grammar("ts");
  std::size_t lines = 0;
  for (auto _ : state) {
    LineHighlighter highlighter(grammar, *find_theme("InspiredGitHub"));
    lines = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
      auto regions = highlighter.highlight(std::string_view(text).substr(start, end - start));
      if (!regions) return state.SkipWithError(regions.error().c_str());
      benchmark::DoNotOptimize(regions->size());
      ++lines;
      start = end;
    }
  }
  double node_rate = node["lines"].get<double>() / (node["ms"].get<double>() / 1000.0);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["node_lines/s"] = node_rate;
}
BENCHMARK(BM_HighlightTypeScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A 100 KB answer: prose, one long paragraph, a 2,000-line code block and a
// long minified line; `scale` 2 doubles every part.
std::string answer(int scale) {
  std::string text = "Here is the answer.\n\nSome prose with *emphasis* and `code`.\n\n";
  for (int i = 0; i < 600 * scale; ++i) text += "word" + std::to_string(i) + " ";
  text += "\n\n```ts\n";
  for (int i = 0; i < 2000 * scale; ++i) text += fmt::format("const v{} = f({});\n", i, i);
  text += "```\n\n```js\n";
  for (int i = 0; i < 5000 * scale; ++i) text += fmt::format("a{}=b({});", i, i % 10);
  text += "\n```\n\nDone.\n";
  return text;
}

void BM_StreamAnswer(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const std::string text = answer(scale);
  const std::size_t chunks = 25000 * static_cast<std::size_t>(scale);
  const std::size_t piece = std::max<std::size_t>(1, text.size() / chunks);
  std::vector<double> latencies;
  double worst = 0;
  std::size_t max_at = 0;  // where in the answer the slowest chunk started
  for (auto _ : state) {
    latencies.clear();
    auto streamer = *MarkdownStreamer::create("InspiredGitHub");
    for (std::size_t i = 0; i < text.size(); i += piece) {
      auto start = Clock::now();
      auto out = streamer.process_chunk(std::string_view(text).substr(i, piece));
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (latencies.back() > worst) {
        worst = latencies.back();
        max_at = i;
      }
      if (!out) return state.SkipWithError(out.error().text().c_str());
    }
    benchmark::DoNotOptimize(streamer.flush());
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["chunks"] = static_cast<double>(latencies.size());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["max_us"] = latencies.back();
  state.counters["max_at_byte"] = static_cast<double>(max_at);
}
BENCHMARK(BM_StreamAnswer)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
