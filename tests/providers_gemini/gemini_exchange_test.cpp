/*
 * Drives the Gemini adapter end to end against a local fake HTTP server, streamed and whole, and
 * also checks its error parser and its place in the registry directly. An exchange test queues a
 * scripted response first, because the call then blocks until the provider has its result. What
 * comes back is judged on up to three sides: the returned result, the typed stream events handed
 * to the callback, and the named page events recorded by the test app. The request count and the
 * developer log cover what those sides can't show. Loops build a new fixture in each pass, so the
 * counts they check belong to one call.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commands/agent/providers/adapters/gemini/gemini_answer.h"
#include "commands/agent/providers/adapters/gemini/gemini_errors.h"
#include "commands/agent/providers/adapters/gemini/gemini_provider.h"
#include "commands/agent/providers/registry/provider_registry.h"
#include "dev_logger/dev_log_test_support.h"
#include "providers/provider_test_app.h"
#include "providers/refusal_test_support.h"
#include "support/fake_http_server.h"
#include "support/stream_event_collector.h"
#include "support/temp_dir.h"

namespace zarvo::providers::gemini {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

// Streamed calls add "?alt=sse" to the URL and whole ones do not, yet responses for both are
// queued under this bare path.
constexpr const char* path = "/v1beta/interactions";

using Collected = testing::StreamEventCollector;

// Declaration order matters here: env's initializer reads server.base_url(), so the server has to
// be constructed before it. Members are destroyed in reverse order, which keeps the server alive
// until the override, the app and the collector are gone.
struct Fixture {
  FakeHttpServer server;
  testing::ScopedEnv env{"ZARVO_GEMINI_BASE_URL", server.base_url()};
  TestApp t;
  Collected collected;

  // The ids set here come back in the expectations: "req-gem-1" is the tail of the thinking id and
  // the requestId of page events, and "conv-1" marks the logged error. Changing one means changing
  // those strings too.
  ProviderCallConfig config(bool stream = true) {
    ProviderCallConfig c;
    c.model = "gemini-2.5-flash";
    c.request_id = "req-gem-1";
    c.api_key = "g-key";
    c.conversation_id = "conv-1";
    c.stream = stream;
    c.messages = {ChatMessage{ChatRole::User, {TextPart{"Weather in Paris?", std::nullopt}}}};
    return c;
  }
  // The provider is a local object, so the wait must finish inside this function; handing out the
  // pending call instead would let it outlive its provider. The 3000 ms is the limit on waiting
  // for the first item, which the timeout test replaces with its own value.
  ProviderResult run(ProviderCallConfig c, framework::CancellationToken cancel = {}) {
    GeminiProvider provider(GeminiStreamTimings{std::chrono::milliseconds(3000)});
    return provider.execute(std::move(c), t.app, cancel, collected.callback).await();
  }
};

// A realistic Interactions stream: a thought block with its signature, two
// text deltas, a function call whose arguments arrive as text fragments (and
// whose block is stopped twice), and the complete event repeating the answer.
const std::vector<std::string> weather_stream = {
    R"({"event_type":"interaction.start","interaction":{"id":"int_1","status":"in_progress"}})",
    R"({"event_type":"content.start","index":0,"content":{"type":"thought"}})",
    R"({"event_type":"content.delta","index":0,"delta":{"type":"thought_summary","content":{"type":"text","text":"Considering the weather."}}})",
    R"({"event_type":"content.delta","index":0,"delta":{"type":"thought_signature","signature":"sig-abc"}})",
    R"({"event_type":"content.stop","index":0})",
    R"({"event_type":"content.start","index":1,"content":{"type":"text"}})",
    R"({"event_type":"content.delta","index":1,"delta":{"type":"text","text":"Let me check "}})",
    R"({"event_type":"content.delta","index":1,"delta":{"type":"text","text":"the forecast."}})",
    R"({"event_type":"content.stop","index":1})",
    R"({"event_type":"content.start","index":2,"content":{"type":"function_call","id":"fc_1","name":"get_weather","arguments":{}}})",
    R"({"event_type":"content.delta","index":2,"delta":{"type":"function_call","arguments":"{\"city\":"}})",
    R"({"event_type":"content.delta","index":2,"delta":{"type":"function_call","arguments":"\"Paris\"}"}})",
    R"({"event_type":"content.stop","index":2})",
    R"({"event_type":"content.stop","index":2})",
    R"({"event_type":"interaction.complete","interaction":{"id":"int_1","status":"requires_action",)"
    R"("usage":{"total_input_tokens":120,"total_output_tokens":30,"total_cached_tokens":20},)"
    R"("outputs":[{"type":"thought","summary":[{"type":"text","text":"Considering the weather."}],"signature":"sig-abc"},)"
    R"({"type":"text","text":"Let me check the forecast."},)"
    R"({"type":"function_call","id":"fc_1","name":"get_weather","arguments":{"city":"Paris"}}]}})",
    "[DONE]",
};

// Follows one stream through every channel it feeds. Blocks 0, 1 and 2 become exactly three parts,
// although block 2 is stopped twice and the complete event lists all three outputs again.
TEST(GeminiStream, StreamsThinkingTextAndOneCallPerBlock) {
  Fixture f;
  f.server.enqueue(path, ScriptedResponse::sse(weather_stream));
  auto result = f.run(f.config());
  // The text after << is evaluated only when the assertion fails, so error() is not read on a
  // result that holds a value.
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->form, ProviderResponse::Form::ToolCalls);
  ASSERT_EQ(result->parts.size(), 3u);  // the repeated stop added no second call
  // The thinking part keeps only the signature and leaves its text empty; the summary text travels
  // as ThinkingDelta events, checked further down.
  EXPECT_EQ(std::get<ThinkingPart>(result->parts[0]), (ThinkingPart{"", std::string("sig-abc")}));
  EXPECT_EQ(std::get<TextPart>(result->parts[1]).text, "Let me check the forecast.");
  EXPECT_EQ(std::get<ToolCallPart>(result->parts[2]),
            (ToolCallPart{"fc_1", "get_weather", Json{{"city", "Paris"}}, std::nullopt}));

  // The key goes in a header, and the body asks for streaming with its own "stream" member in
  // addition to the URL's query.
  auto request = f.server.last_request();
  EXPECT_EQ(request.header("x-goog-api-key"), "g-key");
  EXPECT_EQ(request.header("api-revision"), "2026-05-20");
  EXPECT_EQ(request.json_body()["stream"], true);
  EXPECT_EQ(f.server.request_count(), 1u);

  // The thinking id is a fixed prefix plus the request id, so a thought that is reopened later in
  // the same call carries the same id.
  const std::string id = "gemini-thinking-req-gem-1";
  using namespace stream_event;
  // Two deltas and no third: the complete event repeats the whole sentence, but text that was
  // already streamed is not sent to the listener again. Thinking behaves differently, as the next
  // check shows.
  EXPECT_EQ(f.collected.of<TextDelta>(), (std::vector<TextDelta>{{"Let me check "}, {"the forecast."}}));
  // Streamed thinking, closed by the thought block's stop; the complete
  // event's thinking reopens it, and the end closes it again.
  EXPECT_EQ(f.collected.of<ThinkingDelta>(),
            (std::vector<ThinkingDelta>{{id, "Considering the weather."}, {id, "Considering the weather."}}));
  // One end comes from the stop of block 0 and the second from the close of the stream, after the
  // complete event has reopened the thinking.
  EXPECT_EQ(f.collected.of<ThinkingEnd>().size(), 2u);
  ASSERT_EQ(f.collected.of<Completion>().size(), 1u);
  // Completion has to be the last event, after the second ThinkingEnd, so a listener can treat it
  // as the end of the call.
  EXPECT_TRUE(std::holds_alternative<Completion>(f.collected.events.back()));
  // Uncached input is derived: 120 input tokens minus 20 cached ones gives 100, and the 20 fills
  // both cache fields at the end. The "requires_action" status arrives here as
  // FinishReason::ToolCalls.
  EXPECT_EQ(f.collected.of<Completion>()[0],
            (Completion{TokenUsageProjection{120, 30, 100, std::nullopt, 20, 20}, FinishReason::ToolCalls}));
  // One chunk event is sent for each text delta. Thinking and the function call produce no page
  // event of their own, so the list holds just the two chunks and the final "done".
  EXPECT_EQ(f.t.names(), (std::vector<std::string>{"text_stream_chunk", "text_stream_chunk", "text_stream_done"}));
  // Compared as a string, so names, order and spelling are all fixed. The usage value without a
  // number is left out of the JSON rather than written as null.
  EXPECT_EQ(f.t.payloads("text_stream_done")[0],
            R"({"requestId":"req-gem-1","finishReason":"toolCalls","usage":{"inputTokens":120,"outputTokens":30,"uncachedInputTokens":100,"cacheReadTokens":20,"cachedTokens":20}})");
}

// With the developer log running, the stream leaves its summary: the
// stream-complete entry with the counters, and the parse failure noted.
TEST(GeminiStream, StreamCompleteSummary) {
  // The log is started before the fixture so that it is already recording when the call runs, and
  // it ends after the fixture is destroyed.
  dev_logger::ScopedDevLog log;
  Fixture f;
  auto events = weather_stream;
  // Placed right after the start event, so that everything of value follows the broken piece. The
  // call must still succeed with the full answer: an unreadable piece is counted and passed over.
  events.insert(events.begin() + 1, "{not json");
  f.server.enqueue(path, ScriptedResponse::sse(events));
  ASSERT_TRUE(f.run(f.config()));
  std::optional<dev_logger::DevLogEntry> complete;
  // The matching entry is copied out because the list returned by entries() lives only as long as
  // the loop. If several titles matched, the last would win.
  for (const auto& e : log.entries())
    if (e->title.starts_with("[STREAM] gemini gemini complete")) complete = *e;
  ASSERT_TRUE(complete);
  auto summary = json::parse(complete->payload.value_or(""));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["accumulated_text"], "Let me check the forecast.");
  EXPECT_EQ((*summary)["finish_reason"], "tool_calls");
  EXPECT_EQ((*summary)["tool_calls"], Json::parse(R"([{"arguments":{"city":"Paris"},"name":"get_weather"}])"));
  const auto& stats = (*summary)["stream_stats"];
  // Counts raw stop events: one each for blocks 0 and 1 and two for block 2, which makes 4. The
  // repeated stop is counted here even though it adds no second tool call above.
  EXPECT_EQ(stats["content_end_count"], 4);
  EXPECT_EQ(stats["text_deltas"], 2);
  // Only the inserted piece counts. "[DONE]" is not JSON either, but it is recognised as the end
  // marker and not taken for a failure.
  EXPECT_EQ(stats["parse_failures"], 1);
  EXPECT_EQ(stats["function_call_deltas"], 2);
  EXPECT_EQ(stats["error_events"][0].get<std::string>().rfind("Parse error: ", 0), 0u);
  // The sample is capped: 17 pieces were sent, the 16 of the weather stream plus the broken one,
  // and 5 are kept.
  EXPECT_EQ((*summary)["raw_chunks_sample"].size(), 5u);
}

// The call's own entries: the request with the compact body, then nothing on
// success, and on failure an error entry under the request that names the
// conversation.
TEST(GeminiCall, LogsTheRequestAndOnlyAFailure) {
  // Both outcomes go through the same checks, so the expected counts depend on the flag: a success
  // must leave no error entry and a failure exactly one.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failure" : "success");
    dev_logger::ScopedDevLog log;
    Fixture f;
    f.server.enqueue(path, fails ? ScriptedResponse::json(429, R"({"error":{"code":429,"message":"Resource exhausted"}})")
                                 : ScriptedResponse::sse(weather_stream));
    EXPECT_EQ(f.run(f.config()).has_value(), !fails);
    std::optional<dev_logger::DevLogEntry> request;
    std::vector<dev_logger::DevLogEntry> errors;
    std::size_t responses = 0;
    for (const auto& e : log.entries()) {
      if (e->title.starts_with("[REQUEST] gemini")) request = *e;
      // Counted in order to prove absence: neither outcome may write an entry with this title.
      if (e->title.starts_with("[RESPONSE]")) ++responses;
      if (e->title.starts_with("[Gemini] Error after ")) errors.push_back(*e);
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->payload, f.server.last_request().body);  // compact, as sent
    EXPECT_EQ(responses, 0u);
    ASSERT_EQ(errors.size(), fails ? 1u : 0u);
    if (fails) {
      // The title contains the elapsed milliseconds, which differ from run to run, so only its
      // beginning, in the loop above, and its ending are compared.
      EXPECT_TRUE(errors[0].title.ends_with("ms: Resource exhausted")) << errors[0].title;
      // The parent link is what ties the error to its request in the log, so it must be the id of
      // the request entry found in the same run.
      EXPECT_EQ(errors[0].parent_id, request->id);
      EXPECT_EQ(errors[0].conversation_id, "conv-1");
    }
  }
}

// Covers the other spellings a stream may use: "step" events with "step_index", an index given as
// a string, a delta without a type, and a completion that has its status and usage at the top
// level and no outputs. With no outputs to read, the answer must come from the deltas alone.
TEST(GeminiStream, StepSpellingsHugeIndexesAndCompleteFallback) {
  Fixture f;
  f.server.enqueue(
      path,
      ScriptedResponse::sse({
          R"({"event_type":"interaction.created","interaction":{"status":"queued"}})",
          // An index far beyond any real stream is kept in its own entry,
          // not a table grown to that size.
          R"({"event_type":"content.delta","index":1099511627776,"delta":{"text":"big "}})",
          R"({"event_type":"step.start","step_index":3,"step":{"type":"google_search_result"}})",
          R"({"event_type":"step.delta","step_index":3,"delta":{"result":[{"web":{"uri":"https://a.example","title":"A"}},{"url":"https://b.example"}]}})",
          R"({"event_type":"step.stop","step_index":3})",
          "not json",
          R"({"event_type":"content.delta","index":"3","delta":{"text":"answer"}})",
          R"({"event_type":"interaction.completed","status":"completed","usage":{"total_input_tokens":7,"total_output_tokens":2},)"
          R"("groundingMetadata":{"groundingChunks":[{"web":{"uri":"https://c.example"}}],"webSearchQueries":["paris weather"]}})",
      }));
  auto result = f.run(f.config());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->form, ProviderResponse::Form::Text);
  // The pieces are joined in order of arrival: "big " comes first although its index is
  // 1099511627776 and the later piece has "3". The unreadable line between them costs nothing.
  EXPECT_EQ(std::get<TextPart>(result->parts.back()).text, "big answer");
  using namespace stream_event;
  auto starts = f.collected.of<WebSearchStart>();
  auto results = f.collected.of<WebSearchResults>();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(results.size(), 2u);
  // Only the prefix of the search id is fixed, so the later checks compare against the id that was
  // actually announced.
  EXPECT_TRUE(starts[0].id.starts_with("gemini-search-"));
  // Both source shapes are read: an object nested under "web" and a plain one with "url". A source
  // without a title keeps an empty optional instead of being dropped.
  EXPECT_EQ(results[0], (WebSearchResults{starts[0].id, {{"https://a.example", "A"}, {"https://b.example", std::nullopt}}}));
  // The grounding group reuses the search already announced.
  EXPECT_EQ(results[1], (WebSearchResults{starts[0].id, {{"https://c.example", std::nullopt}}}));
  EXPECT_EQ(f.collected.of<Completion>()[0].finish_reason, FinishReason::Stop);
}

// Five ways a streamed call can fail, each with the message the caller sees and the kind the page
// is told. They share the rule that a failed call yields one "text_stream_error" and no
// completion.
TEST(GeminiStream, FailureTable) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string message;
    std::string kind;             // of "text_stream_error"
    bool framed_chunk = false;    // the message also shown as answer text
  };
  // A readable 429 body passes its own message on, while an HTML body is replaced by a general
  // sentence. A 200 that is not an event stream counts as "transport". An error inside the stream
  // gains the prefix "Gemini API error: " and is the one case that is also shown as a chunk. A
  // completed stream with no content is a "server" failure, not an empty answer.
  const Case cases[] = {
      {"refused with an API error body",
       ScriptedResponse::json(429, R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})"),
       "Resource exhausted", "rate_limited"},
      {"refused without JSON", ScriptedResponse::text(500, "text/html", "<html>oops</html>"),
       "The AI service is currently unavailable. Please try again later.", "server"},
      {"not an event stream", ScriptedResponse::json(200, R"({"outputs":[]})"),
       "The connection returned an unsupported format. Please try again.", "transport"},
      {"error event in the stream",
       ScriptedResponse::sse({R"({"event_type":"interaction.start"})",
                              R"({"error":{"code":"rate_limit_exceeded","message":"Slow down"}})"}),
       "Gemini API error: Slow down", "rate_limited", true},
      {"stream without content",
       ScriptedResponse::sse({R"({"event_type":"interaction.start"})",
                              R"({"event_type":"interaction.complete","interaction":{"status":"completed"}})"}),
       std::string(gemini_no_content_message), "server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.enqueue(path, c.response);
    auto result = f.run(f.config());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    // No second (billable) request to learn the cause, and never "done"
    // for a call that failed.
    EXPECT_EQ(f.server.request_count(), 1u);
    EXPECT_TRUE(f.t.payloads("text_stream_done").empty());
    auto errors = f.t.payloads("text_stream_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(json::parse(errors[0])->at("kind"), c.kind);
    // The flag becomes a count: one chunk for the error found inside the stream, none for the
    // other failures, so their messages never appear as answer text.
    EXPECT_EQ(f.t.payloads("text_stream_chunk").size(), c.framed_chunk ? 1u : 0u);
    EXPECT_TRUE(f.collected.of<stream_event::Completion>().empty());
  }
}

// A null "error" member says there is no error: the content beside it is
// the answer, streamed or whole.
TEST(GeminiStream, ANullErrorBesideTheContentIsNoFailure) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    bool stream;
  };
  const Case cases[] = {
      {"beside a text delta",
       ScriptedResponse::sse({R"({"event_type":"content.delta","index":0,"delta":{"type":"text","text":"fine"},"error":null})",
                              R"({"event_type":"interaction.complete","interaction":{"status":"completed"}})"}),
       true},
      {"beside the completion",
       ScriptedResponse::sse({R"({"event_type":"content.delta","index":0,"delta":{"type":"text","text":"fine"}})",
                              R"({"event_type":"interaction.complete","interaction":{"status":"completed"},"error":null})"}),
       true},
      {"beside a whole answer's outputs",
       ScriptedResponse::json(200, R"({"status":"completed","outputs":[{"type":"text","text":"fine"}],"error":null})"),
       false},
  };
  // The member is tried in three places, because a check for its mere presence in any of them
  // would turn a good answer into a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.enqueue(path, c.response);
    auto result = f.run(f.config(c.stream));
    EXPECT_TRUE(result) << result.error().message;
    // EXPECT_TRUE records a failure and carries on, so this check keeps the next line from reading
    // parts of a result that has none.
    if (!result) continue;
    EXPECT_EQ(std::get<TextPart>(result->parts.back()).text, "fine");
    EXPECT_TRUE(f.t.payloads("text_stream_error").empty());
  }
}

// The first delta arrives and the call then waits for the second, so the cancellation lands in the
// middle of a stream.
TEST(GeminiStream, CancellationAbortsAWaitAtOnce) {
  Fixture f;
  f.server.enqueue(path, ScriptedResponse::sse({R"({"event_type":"content.delta","index":0,"delta":{"text":"a"}})",
                                                R"({"event_type":"content.delta","index":0,"delta":{"text":"b"}})"},
                                               5s));
  // The token is passed on by value, so this test relies on copies sharing one state: cancel() on
  // this object has to reach the copy the provider is holding.
  framework::CancellationToken cancel;
  // run() blocks the test's own thread, so the cancellation has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto result = f.run(f.config(), cancel);
  // Joined before any ASSERT: a failing ASSERT returns from the test at once, and destroying a
  // std::thread that is still joinable terminates the whole process.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Request was cancelled.");
  // The bound lies between the two times that matter: cancelled after about 300 ms, the call
  // should end far below 3 s, while sitting out the scripted 5 s would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(f.t.payloads("text_stream_done").empty());
}

// A stream that falls silent after its first event fails once the silence
// passes the limit, as a transport failure the run may retry.
TEST(GeminiStream, SilenceAfterTheFirstEventFailsTheCall) {
  // The limit is lowered to 200 ms before the call is made, so the test does not have to wait for
  // the normal one.
  testing::ScopedEnv silence("ZARVO_PROVIDER_STREAM_SILENCE_MS", "200");
  Fixture f;
  auto stalled = ScriptedResponse::sse({R"({"event_type":"content.delta","index":0,"delta":{"text":"a"}})"});
  // The connection stays open with nothing more sent. Closing it would test the cut-off stream
  // instead, which has its own test below.
  stalled.stall_after_pieces = true;
  f.server.enqueue(path, stalled);
  auto result = f.run(f.config());
  ASSERT_FALSE(result);
  // The structured error is optional, so its presence is asserted before the kind is read through
  // it.
  ASSERT_TRUE(result.error().error) << result.error().message;
  EXPECT_EQ(result.error().error->kind, ProviderErrorKind::Transport);
  EXPECT_TRUE(f.t.payloads("text_stream_done").empty());
  // Failing the call is not enough: the client must also drop its connection, and the server waits
  // up to 10 s to see that happen.
  EXPECT_TRUE(f.server.wait_for_disconnect(10s)) << "the stalled transfer stays open";
}

// The interaction's completion ends the stream: one that closes before it was
// cut off, a transport failure the run may retry, never the start of an
// answer passed off as the whole of it.
TEST(GeminiStream, StreamClosedBeforeTheInteractionCompletesIsAnInterruption) {
  const std::string start = R"({"event_type":"interaction.start","interaction":{"id":"int_1","status":"in_progress"}})";
  const std::string text = R"({"event_type":"content.delta","index":0,"delta":{"type":"text","text":"part"}})";
  const std::string complete = R"({"event_type":"interaction.complete","interaction":{"status":"completed"}})";
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool answered;
  };
  // A finished content block does not finish the interaction, so the second case still fails.
  // Either the complete event or a bare "[DONE]" is enough to accept the text received so far.
  const Case cases[] = {
      {"after a text delta", {start, text}, false},
      {"after a finished block",
       {start, R"({"event_type":"content.start","index":0,"content":{"type":"text"}})", text,
        R"({"event_type":"content.stop","index":0})"},
       false},
      {"after the completion", {start, text, complete}, true},
      {"after the done marker", {start, text, "[DONE]"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.enqueue(path, ScriptedResponse::sse(c.events));
    auto result = f.run(f.config());
    if (c.answered) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(std::get<TextPart>(result->parts.back()).text, "part");
      EXPECT_EQ(f.t.payloads("text_stream_done").size(), 1u);
      EXPECT_TRUE(f.t.payloads("text_stream_error").empty());
      // The remaining checks are for cut-off streams and read the error, which an answered case
      // does not have.
      continue;
    }
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().error) << result.error().message;
    EXPECT_EQ(result.error().error->kind, ProviderErrorKind::Transport);
    // An unsupported response format is reported to the page as "transport" too, so the flag is
    // checked along with the kind to tell a cut-off stream from it.
    EXPECT_FALSE(result.error().error->stream_format);
    EXPECT_EQ(result.error().message, stream_ended_message);
    EXPECT_TRUE(f.t.payloads("text_stream_done").empty());
    EXPECT_TRUE(f.collected.of<stream_event::Completion>().empty());
    auto errors = f.t.payloads("text_stream_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(json::parse(errors[0])->at("kind"), "transport");
  }
}

// A refusal keeps its status and the wait the service asked for, streamed or
// not: the run's retry is decided on them, not on the wording of the body.
TEST(GeminiExchange, RefusalKeepsItsStatusAndRequestedWait) {
  // The same refusal is sent to both modes and held to one shared expectation; the label tells
  // which mode failed.
  for (bool stream : {true, false}) {
    Fixture f;
    f.server.enqueue(path, rate_limit_asking_for_a_wait(
                               R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})"));
    auto result = f.run(f.config(stream));
    expect_rate_limit_with_its_wait(result, stream ? "streamed" : "whole");
  }
}

TEST(GeminiStream, EmptyStreamAndFirstItemTimeout) {
  {
    Fixture f;
    f.server.enqueue(path, ScriptedResponse::sse({}));
    auto result = f.run(f.config());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Gemini API returned an empty stream");
    // Closed before any event: as cut off as a stream closed mid-answer.
    ASSERT_TRUE(result.error().error);
    EXPECT_EQ(result.error().error->kind, ProviderErrorKind::Transport);
    EXPECT_TRUE(f.t.payloads("text_stream_done").empty());
  }
  {
    Fixture f;
    auto slow = ScriptedResponse::sse({R"({"event_type":"interaction.start"})"});
    // The headers are held back for 2 s against a limit of 200 ms, so the time runs out before a
    // single event can arrive.
    slow.delay_before_headers = 2s;
    f.server.enqueue(path, slow);
    // Built by hand because run() fixes the limit at 3000 ms, which the 2 s delay would not reach.
    // The call also passes no callback, so a listener is optional.
    GeminiProvider provider(GeminiStreamTimings{std::chrono::milliseconds(200)});
    auto result = provider.execute(f.config(), f.t.app, {}, nullptr).await();
    ASSERT_FALSE(result);
    // The wording is fixed text: it says 3 min although this call was limited to 200 ms.
    EXPECT_EQ(result.error().message, "Connection timed out (3 min) - No response from Gemini");
  }
}

// Six outputs become three parts: the two thoughts merge into one, the search result turns into
// events, and the function call with an empty name is dropped.
TEST(GeminiAnswer, ReadsASingleAnswer) {
  Fixture f;
  f.server.enqueue(
      path,
      ScriptedResponse::json(
          200,
          R"({"id":"int_9","status":"completed","usage":{"total_input_tokens":50,"total_output_tokens":9},)"
          R"("outputs":[{"type":"thought","summary":[{"type":"text","text":"Plan."}],"signature":"s1"},)"
          R"({"type":"thought","signature":"s2"},)"
          R"({"type":"google_search_result","results":[{"url":"https://r.example","displayTitle":"R"}]},)"
          R"({"type":"text","text":"Sunny."},{"type":"function_call","name":""},)"
          R"({"type":"function_call","id":"c9","name":"log","arguments":{"n":1}}],)"
          R"("groundingMetadata":{"groundingChunks":[{"web":{"uri":"https://g.example","title":"G"}}],"webSearchQueries":[3]}})"));
  auto result = f.run(f.config(false));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->parts.size(), 3u);
  // Both thoughts carry a signature and the later one wins, so "s1" is replaced by "s2".
  EXPECT_EQ(std::get<ThinkingPart>(result->parts[0]).signature, "s2");
  EXPECT_EQ(std::get<TextPart>(result->parts[1]).text, "Sunny.");
  EXPECT_EQ(std::get<ToolCallPart>(result->parts[2]), (ToolCallPart{"c9", "log", Json{{"n", 1}}, std::nullopt}));
  EXPECT_FALSE(f.server.last_request().json_body().contains("stream"));
  using namespace stream_event;
  auto starts = f.collected.of<WebSearchStart>();
  // One search comes from the result block and one from the grounding data. In a stream the
  // grounding reuses the announced search; here each gets its own start.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].query, "");  // the first query is not text
  // The title is taken from "displayTitle", since this source has no "title".
  EXPECT_EQ(f.collected.of<WebSearchResults>()[0].sources, (std::vector<WebSearchSource>{{"https://r.example", "R"}}));
  // The second thought has a signature but no summary, so it adds no delta.
  EXPECT_EQ(f.collected.of<ThinkingDelta>(), (std::vector<ThinkingDelta>{{"gemini-thinking-req-gem-1", "Plan."}}));
  // A whole answer is delivered through the returned result, so success sends neither a Completion
  // nor any page event.
  EXPECT_TRUE(f.collected.of<Completion>().empty());
  EXPECT_TRUE(f.t.names().empty());
}

TEST(GeminiAnswer, FailureTable) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string message;
    std::optional<std::string> kind;  // of "text_stream_error"; none: no page event
  };
  // The HTTP status decides whether the page hears of it: the 401 and the 500 send an error event
  // with a kind, while a 200 with an unusable body fails only through the returned result.
  const Case cases[] = {
      {"401 with an error object",
       ScriptedResponse::json(401, R"({"error":{"code":401,"message":"API key not valid","status":"UNAUTHENTICATED"}})"),
       "Invalid API key. Check your credentials and try again.", "authentication"},
      {"500 not JSON", ScriptedResponse::text(500, "text/plain", "boom"),
       "The AI service is currently unavailable. Please try again later.", "server"},
      {"200 not JSON", ScriptedResponse::text(200, "text/plain", "hello"),
       "Gemini API returned non-JSON response: ", std::nullopt},
      {"no outputs", ScriptedResponse::json(200, R"({"id":"x"})"), "No outputs in Gemini response", std::nullopt},
      {"thought only", ScriptedResponse::json(200, R"({"outputs":[{"type":"thought","summary":[{"text":"t"}]}]})"),
       std::string(gemini_no_content_message), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.enqueue(path, c.response);
    auto result = f.run(f.config(false));
    ASSERT_FALSE(result);
    // Compared by prefix because the non-JSON message goes on after its colon, so only its
    // beginning is fixed here.
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    auto errors = f.t.payloads("text_stream_error");
    ASSERT_EQ(errors.size(), c.kind ? 1u : 0u);
    if (c.kind) {
      EXPECT_EQ(json::parse(errors[0])->at("kind"), *c.kind);
    }
  }
  // The parsed error's fields travel in the details.
  Fixture f;
  // The numeric code 401 is expected back as the text "401" and "status" under the name
  // "error_status". The service's own message is not among the details.
  f.server.enqueue(path, ScriptedResponse::json(401, R"({"error":{"code":401,"message":"bad","status":"UNAUTHENTICATED"}})"));
  auto result = f.run(f.config(false));
  ASSERT_TRUE(result.error().error);
  EXPECT_EQ(*result.error().error->details,
            Json::parse(R"({"code":"401","error_status":"UNAUTHENTICATED","provider":"gemini","reason":"authentication"})"));
}

TEST(GeminiAnswer, CancellationStopsASingleAnswer) {
  Fixture f;
  auto slow = ScriptedResponse::json(200, R"({"outputs":[{"type":"text","text":"late"}]})");
  // Even the headers are held back, so the cancellation must interrupt a call that has received
  // nothing at all.
  slow.delay_before_headers = 5s;
  f.server.enqueue(path, slow);
  framework::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto result = f.run(f.config(false), cancel);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Request was cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Stricter than the streamed case, which only rules out "done": here no page event may be sent,
  // not even an error.
  EXPECT_TRUE(f.t.names().empty());
}

TEST(GeminiErrors, BodiesAndClassification) {
  // An error body may arrive framed as an event stream with CRLF line ends; the JSON is taken from
  // its data line. The negative number checks that the code is kept as text, sign included.
  auto parsed = parse_error_body("event: error\r\ndata: {\"error\":{\"code\":-5,\"message\":\"m\"}}\r\n");
  ASSERT_TRUE(parsed);
  auto err = parse_gemini_api_error(*parsed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "-5");
  // Neither line helps: the first is not JSON and the second is an object without an error, so
  // nothing is returned instead of an empty error.
  EXPECT_FALSE(parse_error_body("data: nope\ndata: {}"));
  // An error object without a message still counts as an error and gets a default text.
  EXPECT_EQ(parse_gemini_api_error(Json::parse(R"({"error":{"code":4.5}})"))->message, "Unknown Gemini API error");

  struct Case {
    std::uint16_t status;
    const char* code;
    ProviderErrorKind kind;
    std::string message;
  };
  // With status 0 the code's text decides and the original message is kept; "RESOURCE_EXHAUSTED"
  // is then a server failure, not a rate limit. With a real status the status decides, whatever
  // the code says, and a general sentence replaces the message. A status with no rule of its own,
  // such as 302, ends as Unknown.
  const Case cases[] = {
      {0, "rate_limit_exceeded", ProviderErrorKind::RateLimited, "msg"},
      {0, "RESOURCE_EXHAUSTED", ProviderErrorKind::Server, "msg"},
      {0, "unauthenticated", ProviderErrorKind::Authentication, "msg"},
      {429, "x", ProviderErrorKind::RateLimited, "The provider is rate limiting requests. Please wait a moment and try again."},
      {403, "x", ProviderErrorKind::Authentication, "Access denied. Check your API key permissions and billing status."},
      {302, "x", ProviderErrorKind::Unknown, "An unexpected error occurred. Please try again."},
  };
  for (const auto& c : cases) {
    auto e = classify_gemini_error(c.status, GeminiApiError{"msg", std::string(c.code), std::nullopt, std::nullopt});
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.details->at("provider"), "gemini");
  }
}

TEST(GeminiRegistry, KindTwoIsTheGeminiAdapter) {
  ProviderCallConfig c;
  // Addresses are compared, so the registry must return the shared adapter itself; another
  // instance of the same type would fail.
  EXPECT_EQ(&provider_for_kind(2, c), static_cast<const ModelProvider*>(&gemini_provider()));
  EXPECT_EQ(provider_for_kind(2, c).kind(), 2);
}

}  // namespace
}  // namespace zarvo::providers::gemini
