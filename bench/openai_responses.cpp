// The Responses stream loops (OpenAI and xAI): cost per event of a 10k-event
// answer streamed from the loopback server, page events and callback
// included, against the bare reader with one JSON parse per event. The
// difference is the adapter's own per-event overhead; a flat figure from 10k
// to 40k events shows that nothing grows with the accumulated text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "commands/agent/providers/adapters/openai_responses/openai_stream.h"
#include "commands/agent/providers/adapters/openai_responses/xai_request.h"
#include "commands/agent/providers/adapters/openai_responses/xai_stream.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "framework/event_loop.h"
#include "framework/managed_state.h"
#include "framework/windows.h"
#include "net/sse_reader.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace {

namespace p = zarvo::providers;
namespace r = zarvo::providers::openai_responses;
using zarvo::testing::BodyPiece;
using zarvo::testing::FakeHttpServer;
using zarvo::testing::ScriptedResponse;

// The four objects handed to `app` are declared above it, so they are built before it and
// destroyed after it; keep `app` last.
struct App {
  zarvo::framework::ManagedState state;
  zarvo::framework::AsyncRuntime runtime{1, 1};
  zarvo::framework::EventLoop loop;
  zarvo::framework::WindowRegistry windows;
  zarvo::framework::AppHandle app{{"zarvo-bench", "Zarvo", "0"}, state, runtime, loop, windows};
  App() {
    app.listen([](std::string_view, std::string_view) {});  // a page that takes every event
  }
};

// `count` realistic text deltas and the completed event, packed in 64 KiB pieces.
ScriptedResponse responses_stream(std::size_t count) {
  // Pieces carry no delay, so the server never paces the stream and the time measured is
  // processing time.
  std::vector<BodyPiece> pieces;
  std::string piece;
  for (std::size_t i = 0; i < count; ++i) {
    piece += zarvo::testing::sse_data(
        R"({"type":"response.output_text.delta","item_id":"msg_0a1b2c3d4e5f","output_index":0,"content_index":0,"delta":"word ","sequence_number":)" +
        std::to_string(i) + "}");
    // The size is tested after an event is added, so events stay whole and a piece can pass 65536
    // bytes by up to one event. The `clear` gives the moved-from string a known empty state before
    // the next event is appended.
    if (piece.size() >= 65536) pieces.push_back({std::chrono::milliseconds(0), std::move(piece)}), piece.clear();
  }
  // The last piece takes whatever deltas are left over, then the completed event, so the stream
  // ends properly even when `count` is 0.
  piece += zarvo::testing::sse_data(
      R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":10,"output_tokens":10000}}})");
  // This marker is not JSON, so a consumer that counts parsed payloads does not count it.
  piece += zarvo::testing::sse_data("[DONE]");
  pieces.push_back({std::chrono::milliseconds(0), std::move(piece)});
  return ScriptedResponse::sse_raw(std::move(pieces));
}

// One short user message for both providers, with only the model differing. The server's answer is
// scripted by path, so nothing set here changes the stream that is measured.
p::ProviderCallConfig call(const std::string& model) {
  p::ProviderCallConfig config;
  config.model = model;
  config.request_id = "bench-request";
  config.api_key = "k";
  config.messages = {p::ChatMessage{p::ChatRole::User, {p::TextPart{"hi", std::nullopt}}}};
  return config;
}

void BM_ReaderOnly(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  FakeHttpServer server;
  server.on("/v1/responses", responses_stream(count));
  // The client outlives the iterations while the reader is made anew in each, so every pass sends
  // its own request and reads one whole stream.
  zarvo::net::HttpClient client;
  for (auto _ : state) {
    zarvo::net::SseReader reader(client, zarvo::net::HttpRequest{"POST", server.url("/v1/responses"), {}, "{}"});
    std::size_t parsed = 0;
    // `next` returns a reference, so the loop keeps a pointer and points it at the new item on
    // each step, until the End item.
    for (const auto* item = &reader.next(); item->type != zarvo::net::SseItem::Type::End; item = &reader.next())
      if (item->type == zarvo::net::SseItem::Type::Message && zarvo::json::parse(item->message.data)) ++parsed;
    // The completed event parses as well, hence the one extra: 10000 deltas must give 10001. This
    // also keeps a broken stream from passing as a fast one.
    if (parsed != count + 1) state.SkipWithError("events were lost");
  }
  // Items are the deltas alone, so the rate compares directly with the adapter benchmarks below.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
// Wall time is used because the loop also waits on the loopback server, which this thread's CPU
// time would leave out.
BENCHMARK(BM_ReaderOnly)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OpenAIStream(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  FakeHttpServer server;
  server.on("/v1/responses", responses_stream(count));
  // Stays set until the function returns, covering both the building of the request and every
  // streamed call.
  zarvo::testing::ScopedEnv base("ZARVO_OPENAI_BASE_URL", server.base_url());
  App app;
  // Built once outside the loop, so the cost of building the request is not in the figures.
  auto built = r::build_openai_request(call("gpt-4.1"));
  // The callback does nothing, so what is measured is the cost of reaching it and not of a
  // consumer's work.
  auto callback = p::make_stream_callback([](const p::ProviderStreamEvent&) {});
  for (auto _ : state) {
    auto result = r::stream_openai_response(built, app.app, {}, callback);
    // Each delta is "word ", five bytes, so 10000 deltas must leave 50000 bytes of text in the
    // first part. A lost or doubled delta fails the run.
    if (!result || std::get<p::TextPart>(result->parts[0]).text.size() != count * 5) state.SkipWithError("the call failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
// With a constant cost per event, the 40000 run takes about four times as long and its items per
// second stay level with the 10000 run.
BENCHMARK(BM_OpenAIStream)->Arg(10000)->Arg(40000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same stream and checks as the OpenAI loop, so a difference between the two figures comes
// from the adapters.
void BM_XAIStream(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  FakeHttpServer server;
  server.on("/v1/responses", responses_stream(count));
  zarvo::testing::ScopedEnv base("ZARVO_XAI_BASE_URL", server.base_url());
  App app;
  auto built = r::build_xai_request(call("grok-4"));
  auto callback = p::make_stream_callback([](const p::ProviderStreamEvent&) {});
  for (auto _ : state) {
    auto result = r::stream_xai_response(built, app.app, {}, callback);
    if (!result || std::get<p::TextPart>(result->parts[0]).text.size() != count * 5) state.SkipWithError("the call failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_XAIStream)->Arg(10000)->Arg(40000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Without the network: the same 10k payloads parsed alone, and handed to the
// xAI event handler (parse, state, callback and page event per delta).
std::vector<std::string> delta_payloads(std::size_t count) {
  // Bare JSON without the SSE framing and without a completed event, built before the timed loops
  // start.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(
        R"({"type":"response.output_text.delta","item_id":"msg_0a1b2c3d4e5f","output_index":0,"content_index":0,"delta":"word ","sequence_number":)" +
        std::to_string(i) + "}");
  return out;
}

// The floor for the handler benchmark below: subtracting this time from that one leaves the state,
// callback and page event work.
void BM_ParseOnly(benchmark::State& state) {
  auto payloads = delta_payloads(10000);
  for (auto _ : state)
    for (const auto& payload : payloads) benchmark::DoNotOptimize(zarvo::json::parse(payload));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * payloads.size()));
}
BENCHMARK(BM_ParseOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_XAIHandlerInProcess(benchmark::State& state) {
  auto payloads = delta_payloads(10000);
  App app;
  auto config = call("grok-4");
  auto callback = p::make_stream_callback([](const p::ProviderStreamEvent&) {});
  p::StreamEmitter emitter{config.request_id, app.app, p::ErrorProvider::XAI, p::ErrorTransport::Stream, true};
  r::XAIStreamContext context{config, app.app, callback, emitter};
  for (auto _ : state) {
    // A fresh state for each pass: the text grows from empty to 50000 bytes every time. A state
    // shared between passes would keep growing, and later passes would measure a longer answer.
    r::XAIStreamState stream_state;
    for (const auto& payload : payloads)
      if (!r::handle_xai_stream_data(stream_state, payload, context)) state.SkipWithError("an event failed");
    // Uses the accumulated result, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(stream_state.text.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * payloads.size()));
}
BENCHMARK(BM_XAIHandlerInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
