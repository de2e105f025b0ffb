// Markdown rendering against real references in the same run:
//  - one-shot rendering of a 7 MB corpus (prose, lists, tables, plain code)
//    beside the cmark-gfm command-line tool on the same bytes ("vs_cmark" is
//    our time over the tool's);
//  - highlighting a 10,000-line TypeScript file, lines per second beside
//    vscode-textmate under Node.js ("vs_node" is our rate over theirs);
//  - streaming a 100 KB answer in 25,000 chunks: per-chunk p50/p99 and the
//    total, and the same answer with every part doubled (200 KB, 50,000
//    chunks) to show the cost grows linearly;
//  - a 22 MB corpus of real documents (the *.md files under /usr/share/doc)
//    with long code fences, highlighting on, beside the same tool;
//  - where the 22 MB corpus's time goes: each stage alone over the same
//    bytes, beside the tool (the tag pre-pass, the LaTeX scan, the parser
//    with its writer, the highlighting of every fenced code line), and the
//    whole render with every block highlighted on the calling thread, whose
//    HTML must equal the one with blocks highlighted on worker threads;
//  - a 400 KB answer with inline tags on every line: the tag pre-pass alone
//    and the one-shot render, beside the tool;
//  - the 100 KB answer in 2-byte tokens beside its one-shot render
//    ("vs_one_shot" is the streamed total over the one-shot time);
//  - the first render of a fresh `zarvo --headless` process, through the
//    router: a fenced block of one language (python, cpp, the largest
//    grammar, and markdown, which embeds most of the others) beside a plain
//    paragraph, which reads no grammar ("vs_plain" is each over the plain
//    one's time);
//  - the resident size of a fresh `zarvo --headless` process over 30 renders
//    of a 1.7 MB answer: fences of 50,000 distinct tag names (new ones in
//    each) rendered one after another, and one fence of ordinary code
//    rendered 15 at a time
//    (every worker of the pool takes one); figures only, the process's
//    resident size at start, after the first render and after the last
//    (held_MB is the growth past the first render).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/renderer/highlighter.h"
#include "commands/renderer/latex.h"
#include "commands/renderer/markdown_parse.h"
#include "commands/renderer/markdown_streamer.h"
#include "commands/renderer/one_shot.h"
#include "commands/renderer/tag_escape.h"
#include "json/json.h"
#include "json/record.h"
#include "support/bridge_process.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "util/freed_memory.h"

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

// The cmark-gfm tool with the renderer's extensions, best of three runs.
double cmark_seconds_for(const std::string& text, const std::string& name) {
  auto file = temp_file(name, text);
  if (std::filesystem::file_size(file) != text.size()) {
    std::filesystem::remove(file);
    return 0;  // not written whole (a full disk): no reference
  }
  std::string command = fmt::format(
      "sh -c 'best=; for i in 1 2 3; do s=$(date +%s%N); cmark-gfm --extension table --extension strikethrough "
      "--extension tasklist --extension footnotes --hardbreaks \"{}\" >/dev/null; e=$(date +%s%N); t=$((e-s)); "
      "if [ -z \"$best\" ] || [ $t -lt $best ]; then best=$t; fi; done; echo $best'",
      file.string());
  std::string out = zarvo::testing::command_output(command);
  std::filesystem::remove(file);
  return std::stod(out.empty() ? "0" : out) / 1e9;
}

// One-shot rendering of `text` on a fresh streamer, timed beside the tool.
void render_beside_cmark(benchmark::State& state, const std::string& text, double reference) {
  if (reference <= 0) return state.SkipWithError("no reference time");
  std::size_t html_bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto streamer = *MarkdownStreamer::create("InspiredGitHub");
    streamer.set_max_rendered_bytes(std::size_t{1} << 40);  // a corpus is far larger than one answer
    auto html = streamer.process_chunk(text);
    auto rest = streamer.flush();
    if (!html || !rest) return state.SkipWithError("render failed");
    html_bytes = html->html.size() + rest->size();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["cmark_s"] = reference;
  state.counters["html_MB"] = static_cast<double>(html_bytes) / 1e6;
  state.counters["vs_cmark"] = seconds / static_cast<double>(state.iterations()) / reference;
}

void BM_RenderCorpus(benchmark::State& state) {
  static const double reference = cmark_seconds_for(corpus(), "corpus.md");
  render_beside_cmark(state, corpus(), reference);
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
// long minified line; `scale` 2 doubles every part. The minified line is past
// the highlighting cap: the whole render shows it plain, while a stream colours
// its first 20 KiB before it can know the line is longer.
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

struct LongLine {
  std::string language, scope, text;
};

// Long ordinary lines of code, as answers hold them (CSS, SQL, C++, TypeScript).
const std::vector<LongLine>& long_lines() {
  static const std::vector<LongLine> lines = [] {
    std::string css, sql, cpp, ts;
    for (int i = 0; i < 60; ++i) css += fmt::format(".c{} {{ margin: {}px; color: #{:06x}; }} ", i, i, i * 4099);
    for (int i = 0; i < 60; ++i) sql += fmt::format("{}SUM(t{}.v) AS s{}", i ? ", " : "SELECT ", i, i);
    sql += " FROM t;";
    for (int i = 0; i < 80; ++i) cpp += fmt::format("std::vector<int> v{}{{{}, {}}}; ", i, i, i + 1);
    for (int i = 0; i < 80; ++i) ts += fmt::format("const x{}: Array<number> = [{}, {}]; ", i, i, i * 2);
    return std::vector<LongLine>{
        {"css", "source.css", css}, {"sql", "source.sql", sql}, {"cpp", "source.cpp", cpp}, {"ts", "source.ts", ts}};
  }();
  return lines;
}

// Each long line, 200 times, highlighted beside vscode-textmate on the same
// lines ("vs_node" is our time over theirs).
void BM_HighlightLongLines(benchmark::State& state) {
  const LongLine& line = long_lines()[static_cast<std::size_t>(state.range(0))];
  constexpr int REPEAT = 200;
  std::string text;
  for (int i = 0; i < REPEAT; ++i) text += line.text + "\n";
  auto file = temp_file("long." + line.language, text);
  auto out = zarvo::testing::command_output(fmt::format("TEXTMATE_TIME=1 node '{}' '{}' '{}' {} '{}'", ZARVO_TEXTMATE_SCRIPT,
                                                        ZARVO_TEXTMATE_NODE_MODULES, ZARVO_TM_GRAMMARS_FILE, line.scope,
                                                        file.string()));
  std::filesystem::remove(file);
  auto node = zarvo::json::Json::parse(out, nullptr, false);
  if (!node.is_object()) return state.SkipWithError("node gave no figures");
  const std::string with_end = line.text + "\n";
  double seconds = 0;
  for (auto _ : state) {
    LineHighlighter highlighter(find_grammar(line.language), *find_theme("InspiredGitHub"));
    auto start = Clock::now();
    for (int i = 0; i < REPEAT; ++i) benchmark::DoNotOptimize(highlighter.highlight(with_end));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  double ours_ms = seconds * 1000 / static_cast<double>(state.iterations());
  state.SetLabel(line.language);
  state.counters["line_bytes"] = static_cast<double>(line.text.size());
  state.counters["ms"] = ours_ms;
  state.counters["node_ms"] = node["ms"].get<double>();
  state.counters["vs_node"] = ours_ms / node["ms"].get<double>();
}
BENCHMARK(BM_HighlightLongLines)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Real documents, sorted by path so every run reads the same bytes, then code
// fences of long ordinary lines (CSS, SQL, C++, TypeScript) up to 22 MB: as
// documents (each file, and the fences in pieces of about a megabyte, as an
// answer would be sent) and as one text of them all.
const std::vector<std::string>& doc_corpus_pieces() {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ".md") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    std::size_t total = 0;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string text(std::istreambuf_iterator<char>(in), {});
      text += "\n\n";
      total += text.size();
      out.push_back(std::move(text));
    }
    const auto& lines = long_lines();
    std::string piece;
    while (total < 22u * 1024 * 1024) {
      for (const auto& line : lines) {
        std::string fence = "```" + line.language + "\n" + line.text + "\n```\n\n";
        total += fence.size();
        piece += fence;
        if (piece.size() >= 1024 * 1024) out.push_back(std::exchange(piece, {}));
      }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
  }();
  return pieces;
}

const std::string& doc_corpus() {
  static const std::string text = [] {
    std::string out;
    for (const auto& piece : doc_corpus_pieces()) out += piece;
    return out;
  }();
  return text;
}

void BM_RenderDocCorpus(benchmark::State& state) {
  static const double reference = cmark_seconds_for(doc_corpus(), "docs.md");
  render_beside_cmark(state, doc_corpus(), reference);
}
BENCHMARK(BM_RenderDocCorpus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The corpus's documents under 20 KB (most of what a page renders: a message,
// a note, a dialog's text), each rendered on its own, beside the tool given
// them all as one text: what a render costs beyond its bytes.
void BM_SmallDocuments(benchmark::State& state) {
  static const std::vector<std::string> small = [] {
    std::vector<std::string> out;
    for (const auto& piece : doc_corpus_pieces()) {
      if (piece.size() < 20 * 1024 && !piece.starts_with("```")) out.push_back(piece);
    }
    return out;
  }();
  static const double reference = [] {
    std::string all;
    for (const auto& piece : small) all += piece;
    return cmark_seconds_for(all, "small-docs.md");
  }();
  if (reference <= 0) return state.SkipWithError("no reference time");
  double seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    auto start = Clock::now();
    for (const auto& piece : small) {
      const std::string html = render_markdown_html({piece, false});
      bytes += piece.size();
      benchmark::DoNotOptimize(html.data());
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["documents"] = static_cast<double>(small.size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["cmark_s"] = reference;
  state.counters["us_per_document"] = seconds / n / static_cast<double>(small.size()) * 1e6;
  state.counters["vs_cmark"] = seconds / n / reference;
}
BENCHMARK(BM_SmallDocuments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Seconds of one run of `work`.
template <class Work>
double seconds_of(Work work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same corpus as documents through `render_markdown`, each with its JSON
// in and out: in this process (the command's input parsed from its JSON, the
// HTML written as JSON), and through the router of a `zarvo --headless`
// process over its pipes, one document after another (the bridge's time from
// the request line written to the answer line read; the client's making of
// the one and parsing of the other apart, as "client_json_s"); both beside
// the tool given the whole corpus, timed just before ("vs_cmark"), on a
// first pass and on a second over the same documents ("_again").
void BM_RenderDocCorpusAsCommands(benchmark::State& state) {
  setenv("ZARVO_BIN", ZARVO_BIN, 0);
  zarvo::testing::TempDir home;
  zarvo::testing::BridgeProcess zarvo(home.path());
  zarvo.call("is_dev");
  // A fresh process asks every developer tool it may start for its version
  // (a Java runtime among them, seconds of CPU): once, at start, and not a
  // cost of rendering, so the timing begins once that is done.
  for (int i = 0; i < 300 && zarvo.stderr_text().find("Secure runtime resolver initialized") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  long next_id = 1000;  // past the ids `call` has used
  // On the first pass the bridge's process meets every grammar for the first
  // time, its patterns compiled as they are first tried (so does this process
  // when this benchmark runs alone); the second is what a process that has
  // rendered such code before takes.
  // Each pass is set beside the tool timed just before it: this host's speed
  // drifts by half within a minute, and a reference taken once, at the
  // start, set later passes beside a different machine.
  struct Pass {
    double reference = 0;
    double in_process = 0, bridge = 0, client_json = 0;
    double fences_in_process = 0, fences_bridge = 0;  // of that, the pieces of long code lines
  };
  Pass passes[2];
  std::size_t html_bytes = 0;
  // The answers are read into one string, as a consumer that keeps reading
  // does: growing a fresh one to each answer's size faulted some 23 MB of new
  // pages per 15 MB answer, the client's cost and not the bridge's.
  std::string answer_line;
  for (auto _ : state) {
    for (Pass& pass : passes) {
      const double reference = cmark_seconds_for(doc_corpus(), "docs-commands.md");
      if (reference <= 0) return state.SkipWithError("no reference time");
      pass.reference += reference;
      html_bytes = 0;
      for (const auto& piece : doc_corpus_pieces()) {
        const zarvo::json::Json args = {{"input", {{"markdownText", piece}, {"darkMode", false}}}};
        const bool fences = piece.starts_with("```");
        const double in_process = seconds_of([&] {
          const auto request = *zarvo::json::parse(zarvo::json::dump(args));
          const auto& input = request["input"];
          const std::string html = render_markdown_html({input["markdownText"].get<std::string>(), input["darkMode"].get<bool>()});
          // As the command answers: the HTML written straight into its JSON
          // text (a copy into a JSON value first cost a tenth of a second).
          html_bytes += zarvo::json::write_text(html).size();
        });
        pass.in_process += in_process;
        if (fences) pass.fences_in_process += in_process;
        // The bridge's own time runs from the request line written to the
        // answer line read; making the one and reading the other are the
        // client's, counted apart.
        const long id = next_id++;
        std::string line;
        pass.client_json += seconds_of([&] {
          line = zarvo::json::dump(zarvo::json::Json{{"id", id}, {"cmd", "render_markdown"}, {"args", args}});
        });
        bool answered = false;
        const double bridge = seconds_of([&] {
          zarvo.send_line(line);
          answered = zarvo.read_line_into(answer_line, std::chrono::minutes(5));
        });
        pass.bridge += bridge;
        if (fences) pass.fences_bridge += bridge;
        if (!answered) return state.SkipWithError("render_markdown gave no answer");
        zarvo::json::Json answer;
        pass.client_json += seconds_of([&] { answer = zarvo::json::parse(answer_line).value_or(zarvo::json::Json()); });
        if (!answer.is_object() || answer["id"] != id || !answer.contains("ok")) {
          return state.SkipWithError("render_markdown failed");
        }
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(doc_corpus().size()) / 1e6;
  state.counters["documents"] = static_cast<double>(doc_corpus_pieces().size());
  state.counters["html_json_MB"] = static_cast<double>(html_bytes) / 1e6;
  for (std::size_t p = 0; p < 2; ++p) {
    const Pass& pass = passes[p];
    const std::string suffix = p == 0 ? "" : "_again";
    const double reference = pass.reference / n;
    state.counters["cmark" + suffix + "_s"] = reference;
    state.counters["in_process" + suffix + "_s"] = pass.in_process / n;
    state.counters["bridge" + suffix + "_s"] = pass.bridge / n;
    state.counters["in_process" + suffix + "_vs_cmark"] = pass.in_process / n / reference;
    state.counters["bridge" + suffix + "_vs_cmark"] = pass.bridge / n / reference;
    state.counters["client_json" + suffix + "_s"] = pass.client_json / n;
    state.counters["fence_pieces_in_process" + suffix + "_s"] = pass.fences_in_process / n;
    state.counters["fence_pieces_bridge" + suffix + "_s"] = pass.fences_bridge / n;
    state.counters["with_client_json" + suffix + "_vs_cmark"] = (pass.bridge + pass.client_json) / n / reference;
  }
}
BENCHMARK(BM_RenderDocCorpusAsCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The stages of the corpus's one-shot render (the tag pre-pass included, as
// render_markdown runs it), each timed alone over the same bytes, beside the
// tool; and the whole render of the same text with no fence naming a
// language, so that code stays plain: what is left without the highlighting
// (cutting segments, the parser per segment, the post-processor, the
// sanitiser on the segments that need it).
void BM_DocCorpusStages(benchmark::State& state) {
  const std::string& text = doc_corpus();
  static const double reference = cmark_seconds_for(text, "docs-stages.md");
  if (reference <= 0) return state.SkipWithError("no reference time");
  // The fenced code, as the streamer meets it: language and lines.
  struct Block {
    std::string language;
    std::vector<std::string_view> lines;
  };
  std::vector<Block> blocks;
  std::string unhighlighted;  // the same text with no fence naming a language: code stays plain
  std::size_t copied = 0;
  for (std::size_t at = text.find("```"); at != std::string::npos;) {
    std::size_t info_end = text.find('\n', at);
    if (info_end == std::string::npos) break;
    std::size_t close = text.find("```", info_end);
    if (close == std::string::npos) close = text.size();
    unhighlighted.append(text, copied, at + 3 - copied);
    copied = info_end;
    Block block{text.substr(at + 3, info_end - at - 3), {}};
    for (std::size_t line = info_end + 1; line < close;) {
      std::size_t nl = std::min(text.find('\n', line), close - 1);
      block.lines.push_back(std::string_view(text).substr(line, nl + 1 - line));
      line = nl + 1;
    }
    blocks.push_back(std::move(block));
    at = close == text.size() ? std::string::npos : text.find("```", close + 3);
  }
  unhighlighted.append(text, copied);
  auto render = [](const std::string& markdown, bool parallel = true) {
    auto streamer = *MarkdownStreamer::create("InspiredGitHub");
    streamer.set_max_rendered_bytes(std::size_t{1} << 40);
    streamer.set_parallel_highlighting(parallel);
    std::string escaped = escape_unknown_html_tags(markdown);
    auto html = streamer.process_chunk(escaped);
    auto rest = streamer.flush();
    return html && rest ? html->html + *rest : std::string();
  };
  double prepass = 0, latex = 0, parse = 0, highlight = 0, total = 0, plain = 0, in_line = 0;
  bool same_html = true;
  std::map<std::string, double> by_language;  // highlighting seconds per fence language
  std::size_t failed_lines = 0;
  for (auto _ : state) {
    prepass += seconds_of([&] { benchmark::DoNotOptimize(escape_unknown_html_tags(text)); });
    latex += seconds_of([&] {
      LatexCache cache;
      benchmark::DoNotOptimize(find_latex_segments(text, cache));
    });
    parse += seconds_of([&] {
      ParsedMarkdown doc(text, DEFAULT_PARSER_OPTIONS);
      benchmark::DoNotOptimize(doc.render_html(doc.root()));
    });
    failed_lines = 0;
    highlight += seconds_of([&] {
      for (const auto& block : blocks) {
        auto start = Clock::now();
        LineHighlighter highlighter(find_grammar(block.language), *find_theme("InspiredGitHub"));
        for (auto line : block.lines) {
          auto regions = highlighter.highlight(line);  // a failure leaves the state as it was, as the renderer's
          if (!regions) ++failed_lines;                 // plain fallback does
          benchmark::DoNotOptimize(regions);
        }
        by_language[block.language] += std::chrono::duration<double>(Clock::now() - start).count();
      }
    });
    std::string html, in_line_html;
    total += seconds_of([&] { html = render(text); });
    // Every block highlighted where it stands, on the calling thread alone:
    // the same bytes, in the time that takes.
    in_line += seconds_of([&] { in_line_html = render(text, false); });
    same_html = same_html && !html.empty() && html == in_line_html;
    plain += seconds_of([&] { benchmark::DoNotOptimize(render(unhighlighted)); });
  }
  if (!same_html) return state.SkipWithError("blocks highlighted apart gave other HTML than in line");
  double n = static_cast<double>(state.iterations());
  state.counters["cmark_s"] = reference;
  state.counters["total_s"] = total / n;
  state.counters["in_line_s"] = in_line / n;
  state.counters["in_line_vs_cmark"] = in_line / n / reference;
  state.counters["vs_cmark"] = total / n / reference;
  state.counters["no_highlight_s"] = plain / n;
  state.counters["no_highlight_vs_cmark"] = plain / n / reference;
  state.counters["prepass_s"] = prepass / n;
  state.counters["latex_s"] = latex / n;
  state.counters["parse_s"] = parse / n;
  state.counters["highlight_s"] = highlight / n;
  state.counters["code_lines"] = 0;
  for (const auto& block : blocks) state.counters["code_lines"] += static_cast<double>(block.lines.size());
  state.counters["plain_lines"] = static_cast<double>(failed_lines);
  // The languages that take the most of the highlighting, by name.
  std::vector<std::pair<double, std::string>> costly;
  for (const auto& [language, seconds] : by_language) costly.emplace_back(seconds / n, language);
  std::sort(costly.rbegin(), costly.rend());
  std::string label;
  for (std::size_t i = 0; i < costly.size() && i < 8; ++i) label += fmt::format("{}{}={:.2f}s", i ? " " : "", costly[i].second.empty() ? "(none)" : costly[i].second, costly[i].first);
  state.SetLabel(label);
}
BENCHMARK(BM_DocCorpusStages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A 400 KB answer with inline tags on every line, many of them at a line's
// start (a paragraph's or a list item's), where a raw HTML block could open:
// the tag pre-pass alone and the one-shot render with it (as render_markdown
// runs them), beside the tool on the same bytes.
const std::string& inline_tag_text() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; out.size() < 400u * 1024; ++i) {
      out += fmt::format("<b>Step {}</b> turns Vec<u8> into Option<T> with <custom-tag>x</custom-tag>.\n", i);
      out += "<span>Then</span> <T> meets <em>it</em> and <x-y a=\"1\">here</x-y>.\n";
      out += fmt::format("- <i>item {}</i> uses <T> and <U>\n  <code>more</code> of <V> here\n\n", i);
    }
    return out;
  }();
  return text;
}

void BM_PrepassInlineTags(benchmark::State& state) {
  const std::string& text = inline_tag_text();
  static const double reference = cmark_seconds_for(text, "inline-tags.md");
  if (reference <= 0) return state.SkipWithError("no reference time");
  double prepass = 0, total = 0;
  for (auto _ : state) {
    prepass += seconds_of([&] { benchmark::DoNotOptimize(escape_unknown_html_tags(text)); });
    total += seconds_of([&] {
      auto streamer = *MarkdownStreamer::create("InspiredGitHub");
      auto html = streamer.process_chunk(escape_unknown_html_tags(text));
      auto rest = streamer.flush();
      benchmark::DoNotOptimize(html);
      benchmark::DoNotOptimize(rest);
    });
  }
  double n = static_cast<double>(state.iterations());
  state.counters["KB"] = static_cast<double>(text.size()) / 1024;
  state.counters["cmark_s"] = reference;
  state.counters["prepass_s"] = prepass / n;
  state.counters["prepass_vs_cmark"] = prepass / n / reference;
  state.counters["total_s"] = total / n;
  state.counters["vs_cmark"] = total / n / reference;
}
BENCHMARK(BM_PrepassInlineTags)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StreamTwoByteTokens(benchmark::State& state) {
  const std::string text = answer(1);
  // The grammars are read on first use; that belongs to neither time.
  benchmark::DoNotOptimize(find_grammar("ts"));
  std::vector<double> latencies;
  double streamed = 0, one_shot = 0;
  for (auto _ : state) {
    latencies.clear();
    auto start = Clock::now();
    auto whole = *MarkdownStreamer::create("InspiredGitHub");
    benchmark::DoNotOptimize(whole.process_chunk(text));
    benchmark::DoNotOptimize(whole.flush());
    one_shot += std::chrono::duration<double>(Clock::now() - start).count();
    auto begin = Clock::now();
    auto streamer = *MarkdownStreamer::create("InspiredGitHub");
    for (std::size_t i = 0; i < text.size(); i += 2) {
      auto t = Clock::now();
      auto out = streamer.process_chunk(std::string_view(text).substr(i, 2));
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      if (!out) return state.SkipWithError(out.error().text().c_str());
    }
    benchmark::DoNotOptimize(streamer.flush());
    streamed += std::chrono::duration<double>(Clock::now() - begin).count();
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["tokens"] = static_cast<double>(latencies.size());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["one_shot_ms"] = one_shot * 1000 / static_cast<double>(state.iterations());
  state.counters["streamed_ms"] = streamed * 1000 / static_cast<double>(state.iterations());
  state.counters["vs_one_shot"] = streamed / one_shot;
}
BENCHMARK(BM_StreamTwoByteTokens)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The first answer of a fresh process to one render, after a command that
// reads no grammar has shown the process ready.
double first_render_ms(const std::string& markdown) {
  setenv("ZARVO_BIN", ZARVO_BIN, 0);
  zarvo::testing::TempDir home;
  zarvo::testing::BridgeProcess zarvo(home.path());
  zarvo.call("is_dev");
  auto start = Clock::now();
  auto answer = zarvo.call("render_markdown", {{"input", {{"markdownText", markdown}, {"darkMode", false}}}});
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!answer.contains("ok")) throw std::runtime_error("render_markdown failed: " + zarvo::json::dump(answer));
  return ms;
}

void BM_FirstFencedRender(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "A plain paragraph of an answer.\n"},
      {"python", "```python\ndef f(x):\n    return x + 1  # one more\n```\n"},
      {"cpp", "```cpp\nint main() { return 0; }  // nothing\n```\n"},
      {"markdown", "~~~markdown\n# Title\n\n```js\nlet x = 1;\n```\n~~~\n"},
  };
  std::map<std::string, double> total;
  for (auto _ : state) {
    for (const auto& [name, markdown] : cases) total[name] += first_render_ms(markdown);
  }
  const double n = static_cast<double>(state.iterations());
  for (const auto& [name, ms] : total) {
    state.counters[name + "_ms"] = ms / n;
    if (name != "plain") state.counters[name + "_vs_plain"] = ms / total["plain"];
  }
}
BENCHMARK(BM_FirstFencedRender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The resident size of a process in megabytes, from its status file.
double resident_mb(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_ResidentOverLargeRenders(benchmark::State& state) {
  const bool distinct_names = state.range(0) == 0;
  // The fence of distinct names has names of its own in each render.
  auto fence = [&](int render) {
    std::string markdown = "```html\n";
    for (int i = 0; markdown.size() < 1700 * 1000; ++i) markdown += fmt::format("<t{0}x{1}>x</t{0}x{1}>\n", render, i);
    return markdown + "```\n";
  };
  std::string markdown = "```html\n";
  if (!distinct_names) {
    for (int i = 0; markdown.size() < 1700 * 1000; ++i) {
      markdown += fmt::format("<div class=\"row\" id=\"r{}\"><span>value</span> &amp; text</div>\n", i % 50);
    }
  }
  markdown += "```\n";
  const std::size_t batch = distinct_names ? 1 : 15;
  for (auto _ : state) {
    setenv("ZARVO_BIN", ZARVO_BIN, 0);
    zarvo::testing::TempDir home;
    zarvo::testing::BridgeProcess zarvo(home.path());
    zarvo.call("is_dev");
    const double at_start = resident_mb(zarvo.pid());
    double after_first = 0;
    zarvo::json::Json call = {{"cmd", "render_markdown"},
                              {"args", {{"input", {{"markdownText", markdown}, {"darkMode", false}}}}}};
    for (int done = 0, id = 1; done < 30;) {
      for (std::size_t i = 0; i < batch; ++i) {
        if (distinct_names) call["args"]["input"]["markdownText"] = fence(id);
        call["id"] = id++;
        zarvo.send_line(zarvo::json::dump(call));
      }
      for (std::size_t i = 0; i < batch; ++i, ++done) {
        auto answer = zarvo.next_answer(std::chrono::minutes(5));
        if (!answer || !answer->contains("ok")) return state.SkipWithError("render_markdown failed");
      }
      if (after_first == 0) after_first = resident_mb(zarvo.pid());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double at_end = resident_mb(zarvo.pid());
    // Idle long enough for the process to hand freed memory back.
    state.PauseTiming();
    std::this_thread::sleep_for(zarvo::util::IDLE_BEFORE_RETURNING_MEMORY + std::chrono::seconds(1));
    const double when_idle = resident_mb(zarvo.pid());
    state.ResumeTiming();
    state.counters["start_MB"] = at_start;
    state.counters["first_MB"] = after_first;
    state.counters["last_MB"] = at_end;
    state.counters["held_MB"] = at_end - after_first;
    state.counters["idle_MB"] = when_idle;
  }
}
BENCHMARK(BM_ResidentOverLargeRenders)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The allocator set up as the program sets it up, so that what is timed in
// this process is what the program would take.
int main(int argc, char** argv) {
  zarvo::util::bound_freed_memory_kept();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
