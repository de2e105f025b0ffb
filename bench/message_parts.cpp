// The text rules a message's parts go through, on a message of 16,000 short
// text parts beside one of 160,000, timed in the same pass: the plain text
// stored when the message is created, the search text of its output item, and
// the text of its row in a thread projection. Each pass is one call of the
// rule on each message; counter "ratio" is the large message's time over the
// small one's, which stays near 10 when the cost grows linearly with the parts
// (each text compared with every text kept before gave about 100). Beside
// them, for reference in the same run: walking the parsed parts alone and
// parsing the content's JSON text, whose ratios show what the machine's caches
// add to a linear walk of ten times the data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "database/message_plain_text.h"
#include "json/json.h"
#include "runtime/projection/content_text.h"
#include "runtime/store/search_text.h"
#include "support/thread_cpu_time.h"

namespace {

namespace json = zarvo::json;

// A message's content: `parts` text parts, every tenth one repeating an
// earlier text with blanks around it, as a model's parts do.
std::string content_text(int parts) {
  json::Json content = json::Json::array();
  for (int i = 0; i < parts; ++i) {
    std::string text = i % 10 == 9 ? fmt::format("  part {} of the answer ", i - 9) : fmt::format("part {} of the answer", i);
    content.push_back(json::Json{{"type", "text"}, {"text", std::move(text)}});
  }
  return json::dump(content);
}

struct Messages {
  std::string small_text = content_text(16'000), large_text = content_text(160'000);
  json::Json small = json::parse(small_text).value(), large = json::parse(large_text).value();
};

const Messages& messages() {
  static const Messages m;
  return m;
}

// The calling thread's CPU time: on a shared machine the wall clock counts
// the turns other processes take.
double seconds_of(const std::function<void()>& fn) {
  auto start = zarvo::testing::thread_cpu_time();
  fn();
  return std::chrono::duration<double>(zarvo::testing::thread_cpu_time() - start).count();
}

void time_pair(benchmark::State& state, const std::function<std::size_t(bool large)>& rule) {
  messages();  // built before the clock runs
  double small = 0, large = 0;
  for (auto _ : state) {
    small += seconds_of([&] { benchmark::DoNotOptimize(rule(false)); });
    large += seconds_of([&] { benchmark::DoNotOptimize(rule(true)); });
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["small_ms"] = small / n * 1e3;
  state.counters["large_ms"] = large / n * 1e3;
  state.counters["ratio"] = large / small;
}

void BM_CreatePlainText(benchmark::State& state) {
  time_pair(state, [](bool large) {
    const auto& m = messages();
    return zarvo::database::message_plain_text(large ? m.large_text : m.small_text)->size();
  });
}

void BM_OutputItemSearchText(benchmark::State& state) {
  time_pair(state, [](bool large) {
    const auto& m = messages();
    return zarvo::runtime::store::build_output_item_search_text(large ? m.large : m.small, std::nullopt)->size();
  });
}

void BM_ProjectionRowText(benchmark::State& state) {
  time_pair(state, [](bool large) {
    const auto& m = messages();
    return zarvo::runtime::projection::extract_row_text(large ? m.large : m.small).size();
  });
}

BENCHMARK(BM_CreatePlainText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputItemSearchText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectionRowText)->Unit(benchmark::kMillisecond);

// The references: a walk over the parsed parts that reads each text, and the
// parse of the content's JSON text.
void BM_ReferenceWalkParts(benchmark::State& state) {
  time_pair(state, [](bool large) {
    const auto& m = messages();
    std::size_t n = 0;
    for (const auto& part : large ? m.large : m.small) n += part.find("text")->get_ref<const std::string&>().size();
    return n;
  });
}
BENCHMARK(BM_ReferenceWalkParts)->Unit(benchmark::kMillisecond);

void BM_ReferenceParseContent(benchmark::State& state) {
  time_pair(state, [](bool large) {
    const auto& m = messages();
    return json::parse(large ? m.large_text : m.small_text)->size();
  });
}
BENCHMARK(BM_ReferenceParseContent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
