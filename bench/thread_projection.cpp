// Writing and fingerprinting a thread projection, as every rebuild of a
// thread's view does: the page's JSON text of the whole projection, and the
// content fingerprint that decides whether its version moves on.
#include <benchmark/benchmark.h>

#include <string>

#include "commands/runtime/projection_version.h"
#include "commands/runtime/thread_projection.h"

namespace {

using namespace zarvo::commands::runtime;
namespace json = zarvo::json;

// Rows come in pairs sharing a run: an even i is the user's prompt, the odd i after it the
// assistant's answer, and i / 2 numbers the run. So rows 6 and 7 both belong to "run-3".
// Everything derives from i, so the same row count gives the same projection each time.
UiMessageRowProjection make_row(int i) {
  UiMessageRowProjection row;
  const bool user = i % 2 == 0;
  const std::string run = "run-" + std::to_string(i / 2);
  // The offset keeps the last group at twelve digits: row 7 ends in 100000000007. The offset in
  // created_at likewise keeps six digits of fraction, so text order follows row order.
  row.id = "0190c3f2-7a1b-7c3d-9e4f-" + std::to_string(100000000000 + i);
  // Both rows of a run would share a key without the suffix: row 6 gets "turn:run-3:user", row 7
  // "turn:run-3".
  row.ui_key = "turn:" + run + (user ? ":user" : "");
  row.role = user ? "user" : "assistant";
  row.client_token = "tok-" + std::to_string(i / 2);
  row.status = "complete";
  row.created_at = "2026-12-17T18:32:36." + std::to_string(100000 + i) + "+00:00";
  // Quotes, newlines and a tab are in the text on purpose of the measure: the writer has to escape
  // them in every row.
  row.text = std::string(user ? "Please look at the quarterly numbers and tell me what changed, \"exactly\".\n"
                              : "Here is what changed between the two quarters:\n\n- revenue rose by 4%\n"
                                "- costs fell\tslightly\n- the outlook is unchanged. ");
  row.sequence = i;
  row.source = ThreadSummarySource::Native;
  row.run_id = run;
  row.root_run_id = run;
  row.message_id = row.id;
  row.updated_at = row.created_at;
  row.agent_id = "assistant-1";
  row.agent_name = "Analyst";
  // The two kinds of row carry different nested JSON: a prompt has an attachment, an answer has
  // two blocks and a lineage.
  if (user) {
    row.attachments = {json::Json::parse(
        R"({"type":"file","name":"q3.pdf","mimeType":"application/pdf","size":48213,"hostPath":"/data/uploads/q3.pdf"})")};
  } else {
    row.blocks = {
        json::Json::parse(R"({"type":"text","id":"b1","text":"Here is what changed","streaming":false})"),
        json::Json::parse(
            R"({"type":"tool_interaction","id":"tool_interaction:x","status":"complete","toolName":"read_document","input":{"path":"docs/q3.pdf","pages":[1,2,3]},"output":{"content":[{"type":"text","text":"Revenue 4.2M"}]},"confirmation":null,"wait":null})"),
    };
    row.lineage = LineageProjection{std::nullopt, run};
  }
  // emplace() creates the actions object, which the next line then reaches through ->, so this
  // line has to come first.
  row.actions.emplace().branch = UiMessageRowBranchAction{{UiMessageRowActionTargetKind::Run, run}, !user};
  row.actions->del = UiMessageRowDeleteAction{{UiMessageRowActionTargetKind::Run, run}};
  return row;
}

// Only the rows grow with the argument; the run, usage and compression parts stay one each. With
// 1000 rows there are 500 runs, "run-0" to "run-499", and the active "run-x" is none of them.
ThreadProjection make_projection(int rows) {
  ThreadProjection p;
  p.id = "thread:t1";
  p.kind = std::string(kThreadProjectionKind);
  p.thread_id = p.conversation_id = "t1";
  p.version = 1;
  p.status = ThreadProjectionStatus::Updating;
  for (int i = 0; i < rows; ++i) p.rows.push_back(make_row(i));
  RunProjectionSummary run;
  run.run_id = run.root_run_id = "run-x";
  run.status = RunProjectionStatus::Running;
  run.phase = RunProjectionPhase::Generating;
  run.updated_at = "2026-12-17T18:32:36+00:00";
  p.active_runs = {run};
  ThreadUsageProjection usage;
  // The totals are filled by position, so they depend on the order of that type's fields.
  usage.totals = {120000, 8000, 90000, 2000, 28000, 28000};
  p.usage = usage;
  ContextCompressionSummaryProjection compression;
  compression.id = "compression:thread:t1";
  compression.status = "idle";
  compression.scope_kind = "thread";
  compression.scope_ref = "t1";
  compression.updated_at = "2026-12-17T18:32:36+00:00";
  p.compression = compression;
  p.updated_at = "2026-12-17T18:32:36+00:00";
  p.source = ThreadProjectionSource::Native;
  return p;
}

void BM_WriteThreadProjection(benchmark::State& state) {
  // Built before the loop, so the time covers the writing and not the making of the rows.
  const auto projection = make_projection(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::write_text(projection);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_FingerprintThreadProjection(benchmark::State& state) {
  const auto projection = make_projection(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(thread_projection_fingerprint(projection));
}

// One rebuild's share: fingerprint, version lookup, then the page's text.
void BM_WriteAndHashThreadProjection(benchmark::State& state) {
  auto projection = make_projection(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The fingerprint is taken before the assignment, while version still holds the previous
    // pass's value; nothing else in the projection changes between passes.
    projection.version = next_thread_projection_version(projection.thread_id, thread_projection_fingerprint(projection));
    auto text = json::write_text(projection);
    benchmark::DoNotOptimize(text);
  }
}

// The same with the version stamped while writing: each row written once.
void BM_WriteStampedThreadProjection(benchmark::State& state) {
  auto projection = make_projection(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new writer for each pass, so that each one produces the text from its beginning.
    json::JsonWriter out;
    write_stamped_thread_projection(out, projection);
    benchmark::DoNotOptimize(out.str());
  }
}

// Each Arg is the row count that make_projection gets through state.range(0).
BENCHMARK(BM_WriteThreadProjection)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintThreadProjection)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAndHashThreadProjection)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteStampedThreadProjection)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
