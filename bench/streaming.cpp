// The event-stream path: reader throughput on a loopback stream (against curl
// reading the same stream), the adapter's per-chunk cost, and how fast a cancel
// ends a paused stream, in the reader and through the adapter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "commands/agent/providers/adapters/openai_compat/compat_provider.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "framework/cancellation.h"
#include "framework/event_loop.h"
#include "framework/managed_state.h"
#include "framework/windows.h"
#include "net/sse_reader.h"
#include "support/fake_http_server.h"
#include "curl_reference.h"

namespace {

using zarvo::testing::BodyPiece;
using zarvo::testing::FakeHttpServer;
using zarvo::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

// `count` events of `payload_bytes` each, packed into 64 KiB pieces.
ScriptedResponse event_stream(std::size_t count, std::size_t payload_bytes, std::size_t* total_bytes) {
  std::string event = "data: " + std::string(payload_bytes, 'x') + "\n\n";
  std::vector<BodyPiece> pieces;
  std::string piece;
  for (std::size_t i = 0; i < count; ++i) {
    piece += event;
    if (piece.size() >= 65536) pieces.push_back({std::chrono::milliseconds(0), std::move(piece)}), piece.clear();
  }
  if (!piece.empty()) pieces.push_back({std::chrono::milliseconds(0), std::move(piece)});
  *total_bytes = count * event.size();
  return ScriptedResponse::sse_raw(std::move(pieces));
}

void read_stream(benchmark::State& state, std::size_t count, std::size_t payload_bytes) {
  FakeHttpServer server;
  std::size_t total = 0;
  server.on("/stream", event_stream(count, payload_bytes, &total));
  zarvo::net::HttpClient client;
  std::size_t events = 0;
  std::optional<double> reader_best;
  for (auto _ : state) {
    auto start = Clock::now();
    zarvo::net::HttpRequest request;
    request.url = server.url("/stream");
    zarvo::net::SseReader reader(client, request);
    for (;;) {
      const auto& item = reader.next();
      if (item.type == zarvo::net::SseItem::Type::Message) ++events;
      if (item.type == zarvo::net::SseItem::Type::End || item.type == zarvo::net::SseItem::Type::Error) break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reader_best = std::min(reader_best.value_or(seconds), seconds);
  }
  if (events != count * state.iterations()) state.SkipWithError("events were lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(total * state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(events));

  // The same stream through curl, timed by curl itself, in the same run: the
  // best of as many transfers as the reader made, against the reader's best
  // (a shared machine slows single runs of either). Above 1 the reader is
  // faster.
  std::optional<double> curl_best;
  for (std::int64_t i = 0; i < state.iterations(); ++i)
    if (auto seconds = zarvo::bench::curl_transfer_seconds(server.url("/stream")))
      curl_best = std::min(curl_best.value_or(*seconds), *seconds);
  if (curl_best && reader_best) {
    state.counters["curl_ms"] = *curl_best * 1e3;
    state.counters["reader_ms"] = *reader_best * 1e3;
    state.counters["speed_vs_curl"] = *curl_best / *reader_best;
  }
}

// The same small-event stream read as plain bytes: the transfer's own share
// of the reader's time.
void BM_HttpStreamSmallEvents(benchmark::State& state) {
  FakeHttpServer server;
  std::size_t total = 0;
  server.on("/stream", event_stream(100000, 40, &total));
  zarvo::net::HttpClient client;
  std::size_t bytes = 0;
  std::size_t pieces = 0;
  for (auto _ : state) {
    zarvo::net::HttpRequest request;
    request.url = server.url("/stream");
    auto stream = client.open(request);
    if (!stream) state.SkipWithError("the request failed");
    while (stream) {
      auto chunk = stream->next();
      if (!chunk || chunk->read != zarvo::net::HttpStream::Read::Data) break;
      bytes += chunk->data.size();
      ++pieces;
    }
  }
  if (bytes != total * state.iterations()) state.SkipWithError("bytes were lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["bytes_per_piece"] = pieces ? static_cast<double>(bytes) / static_cast<double>(pieces) : 0;
}
BENCHMARK(BM_HttpStreamSmallEvents)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The parser alone over the same small-event stream, handed the transfer's
// 64 KiB pieces as the reader does: the reader's time beyond the transfer.
void BM_SseParserSmallEvents(benchmark::State& state) {
  std::string event = "data: " + std::string(40, 'x') + "\n\n";
  std::string stream;
  for (int i = 0; i < 100000; ++i) stream += event;
  std::size_t events = 0;
  for (auto _ : state) {
    zarvo::net::SseParser parser;
    zarvo::net::SseMessage message;
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
      parser.start(std::string_view(stream).substr(at, 65536));
      while (parser.next_event(message)) ++events;
    }
  }
  if (static_cast<benchmark::IterationCount>(events) != 100000 * state.iterations()) state.SkipWithError("events were lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_SseParserSmallEvents)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SseReaderSmallEvents(benchmark::State& state) { read_stream(state, 100000, 40); }
BENCHMARK(BM_SseReaderSmallEvents)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SseReaderLargeEvents(benchmark::State& state) { read_stream(state, 200, 1 << 20); }
BENCHMARK(BM_SseReaderLargeEvents)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

struct App {
  zarvo::framework::ManagedState state;
  zarvo::framework::AsyncRuntime runtime{1, 1};
  zarvo::framework::EventLoop loop;
  zarvo::framework::WindowRegistry windows;
  zarvo::framework::AppHandle app{{"zarvo-bench", "Zarvo", "0"}, state, runtime, loop, windows};
};

// A streamed chat call to the compatible adapter on `server`.
zarvo::providers::ProviderCallConfig chat_config(const FakeHttpServer& server) {
  zarvo::providers::ProviderCallConfig config;
  config.model = "custom:local-model";
  config.request_id = "bench";
  config.messages = {zarvo::providers::ChatMessage{zarvo::providers::ChatRole::User,
                                                   {zarvo::providers::TextPart{"hi", std::nullopt}}}};
  config.api_key = "k";
  config.conversation_id = "c";
  config.stream = true;
  config.options = zarvo::providers::ModelSettings{};
  config.options->base_url = server.base_url();
  return config;
}

// A whole streamed chat answer of 10k text chunks through the compatible
// adapter, page events included; reported per chunk.
void BM_AdapterPerChunk(benchmark::State& state) {
  constexpr int kChunks = 10000;
  FakeHttpServer server;
  std::vector<std::string> payloads;
  for (int i = 0; i < kChunks; ++i) payloads.push_back(R"({"choices":[{"delta":{"content":"word "}}]})");
  payloads.push_back(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  payloads.push_back("[DONE]");
  server.on("/v1/chat/completions", ScriptedResponse::sse(payloads));
  App app;
  for (auto _ : state) {
    auto config = chat_config(server);
    auto callback = zarvo::providers::make_stream_callback([](const zarvo::providers::ProviderStreamEvent&) {});
    auto result = zarvo::providers::openai_compat::openai_compat_provider()
                      .execute(config, app.app, {}, callback)
                      .await();
    if (!result) state.SkipWithError("the call failed");
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_AdapterPerChunk)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A stream that pauses between chunks; the token is cancelled mid-pause.
void BM_CancelLatency(benchmark::State& state) {
  FakeHttpServer server;
  ScriptedResponse paused = ScriptedResponse::sse({"first"});
  paused.stall_after_pieces = true;
  server.on("/paused", paused);
  zarvo::net::HttpClient client;
  double worst_ms = 0;
  for (auto _ : state) {
    zarvo::framework::CancellationToken token;
    zarvo::net::HttpRequest request;
    request.url = server.url("/paused");
    zarvo::net::SseReader reader(client, request, token);
    while (reader.next().type != zarvo::net::SseItem::Type::Message) {
    }
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancelled_at = Clock::now();
      token.cancel();
    });
    auto item = reader.next();
    auto ended = Clock::now();
    canceller.join();
    if (item.type != zarvo::net::SseItem::Type::Error) state.SkipWithError("the stream did not fail on cancel");
    double ms = std::chrono::duration<double, std::milli>(ended - cancelled_at).count();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_CancelLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same through the compatible adapter: a chat answer paused for good
// after its first chunk, cancelled mid-pause; the time until the call returns.
void BM_AdapterCancelLatency(benchmark::State& state) {
  FakeHttpServer server;
  ScriptedResponse paused = ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"a"}}]})"});
  paused.stall_after_pieces = true;
  server.on("/v1/chat/completions", paused);
  App app;
  double worst_ms = 0;
  for (auto _ : state) {
    auto config = chat_config(server);
    zarvo::framework::CancellationToken token;
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancelled_at = Clock::now();
      token.cancel();
    });
    auto result =
        zarvo::providers::openai_compat::openai_compat_provider().execute(config, app.app, token, nullptr).await();
    auto ended = Clock::now();
    canceller.join();
    if (result || result.error().message != "Request cancelled") state.SkipWithError("the call did not end cancelled");
    double ms = std::chrono::duration<double, std::milli>(ended - cancelled_at).count();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_AdapterCancelLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
