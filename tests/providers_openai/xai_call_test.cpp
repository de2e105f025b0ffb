/*
 * Runs the xAI adapter against a local scripted HTTP server and checks what comes out on three
 * sides: the returned result, the typed stream events given to the callback, and the payloads the
 * app sends to the page. An environment variable points the adapter at the server, so a response
 * has to be scripted before the call that consumes it. Streamed and whole answers are both
 * covered, each with its failures, and cancellation is tried on a stalled stream. The last test
 * needs no server: it feeds payloads straight to the stream handler and reads the counters it
 * leaves in the state.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/adapters/openai_responses/xai_provider.h"
#include "commands/agent/providers/adapters/openai_responses/xai_stream.h"
#include "providers/provider_test_app.h"
#include "providers_openai/responses_fixtures.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::providers::openai_responses {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

constexpr const char* path = "/v1/responses";

// Gives the baseline request that the tests share. The "xai:" prefix is routing only and is gone
// on the wire, where the model is "grok-4". The tool "lookup" belongs to server "srv-x", which is
// how a pending call finds its server id; a call to a name not listed here has none.
ProviderCallConfig xai_call(bool stream = true) {
  ProviderCallConfig c;
  c.model = "xai:grok-4";
  c.request_id = "rx";
  c.api_key = "xk";
  c.stream = stream;
  c.messages = {message(ChatRole::User, {text("hello")})};
  c.tools = std::vector<Tool>{{"function", {"lookup", "find", Json::parse(R"({"type":"object"})")}, "srv-x", true}};
  return c;
}

// Member order matters: the server must exist before its address goes into the environment
// variable, and members are destroyed in reverse, so the variable's guard goes before the server
// does. The callback in the collector captures the collector's own address, so the fixture hands
// out the callback and never copies or moves the collector.
struct XAIFixture : ::testing::Test {
  FakeHttpServer server;
  testing::ScopedEnv base{"ZARVO_XAI_BASE_URL", server.base_url()};
  TestApp t;
  Collected collected;
  ProviderResult run(ProviderCallConfig config) {
    return xai_provider().execute(std::move(config), t.app, {}, collected.callback).await();
  }
};

// The "storm" search arrives without sources, so only its start is reported and it stays open;
// "coast" brings its own source and is finished at once. The citations that come later with the
// text are then credited to "storm".
TEST_F(XAIFixture, StreamsReasoningTextAndCitedSearches) {
  server.enqueue(path, ScriptedResponse::sse({
      event("response.created", R"("response":{"id":"r"})"),
      event("response.reasoning_summary_text.delta", R"("delta":"")"),
      event("response.reasoning_summary_text.delta", R"("delta":"hmm")"),
      event("response.output_item.done",
            R"("item":{"type":"web_search_call","action":{"type":"search","query":"storm","sources":[]}})"),
      event("response.output_item.done",
            R"("item":{"type":"web_search_call","action":{"type":"search","query":"coast","sources":[{"type":"url","url":"https://c.test/x","title":"X"}]}})"),
      event("response.output_text.delta", R"("delta":"Storm ")"),
      event("response.output_text.annotation.added",
            R"("annotation":{"type":"url_citation","url":"https://n.test/world/big-storm.html","title":"3"})"),
      event("response.output_text.annotation.added", R"("annotation":{"type":"url_citation","url":"https://m.test/a","title":"Maps"})"),
      event("response.output_text.delta", R"("delta":"ahead")"),
      event("response.completed", R"("response":{"usage":{"input_tokens":12,"output_tokens":3}})"),
      "[DONE]",
  }));
  auto result = run(xai_call());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "Storm ahead");
  EXPECT_EQ(server.last_request().header("authorization"), "Bearer xk");
  EXPECT_EQ(server.last_request().json_body()["model"], "grok-4");

  // Start, two deltas (the empty one included), the search pair of "coast",
  // end, text, results of the pending "storm" search per citation, text, completion.
  EXPECT_EQ(collected.kinds(), (std::vector<std::size_t>{1, 2, 2, 5, 5, 6, 3, 0, 6, 6, 0, 7}));
  // Index 0 is the result of "coast". Indexes 1 and 2 both belong to "storm", one for each
  // citation.
  auto results = collected.of<stream_event::WebSearchResults>();
  // A title that is only a citation number, here "3", is replaced by one made from the last path
  // segment of the address: "big-storm.html" becomes "Big Storm".
  EXPECT_EQ(results[1].sources, (std::vector<WebSearchSource>{{"https://n.test/world/big-storm.html", "Big Storm"}}));
  // Each report for the open search repeats the sources found so far, so the second one holds both
  // citations and replaces the first under the same id.
  EXPECT_EQ(results[2].sources.size(), 2u);
  EXPECT_EQ(results[1].id, results[2].id);
  EXPECT_EQ(collected.of<stream_event::Completion>()[0], (stream_event::Completion{{12, 3}, FinishReason::Stop}));
  EXPECT_EQ(t.payloads("text_stream_done"),
            (std::vector<std::string>{R"({"requestId":"rx","finishReason":"stop","usage":{"inputTokens":12,"outputTokens":3}})"}));
}

// Calls are collected by item id and returned in the order they were added: c9, c1, c5. The three
// calls cover the ways arguments can arrive: in deltas, whole but broken in the closing item, and
// blank in the closing item. The text "calling" does not become a part of the result, which holds
// the calls alone.
TEST_F(XAIFixture, ToolCallsKeepArrivalOrderAndMarkInvalidArguments) {
  server.enqueue(path, ScriptedResponse::sse({
      event("response.output_item.added", R"("item":{"id":"i9","type":"function_call","call_id":"c9","name":"lookup"})"),
      event("response.output_item.added", R"("item":{"id":"i1","type":"function_call","call_id":"c1","name":"other"})"),
      event("response.output_item.added", R"("item":{"id":"i5","type":"function_call","call_id":"c5","name":"blank"})"),
      event("response.function_call_arguments.delta", R"("item_id":"i9","delta":"{\"a\":")"),
      event("response.function_call_arguments.delta", R"("item_id":"i9","delta":"2}")"),
      event("response.function_call_arguments.done", R"("item_id":"i9","arguments":"{\"a\":3}")"),
      event("response.output_item.done", R"("item":{"id":"i1","type":"function_call","arguments":"{oops"})"),
      event("response.output_item.done", R"("item":{"id":"i5","type":"function_call","arguments":"  "})"),
      event("response.output_text.delta", R"("delta":"calling")"),
      event("response.completed", R"("response":{})"),
  }));
  auto result = run(xai_call());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->form, ProviderResponse::Form::ToolCalls);
  ASSERT_EQ(result->parts.size(), 3u);
  // std::get throws if the part is not a tool call, and the size check above keeps the index in
  // range.
  auto call = [&](std::size_t i) { return std::get<ToolCallPart>(result->parts[i]); };
  EXPECT_EQ(call(0).tool_call_id, "c9");
  // The two deltas join to {"a":2}. The later "done" event says 3 and does not override what the
  // deltas already gave.
  EXPECT_EQ(call(0).input, Json::parse(R"({"a":2})"));
  EXPECT_EQ(call(1).tool_call_id, "c1");
  // Told to the model instead of running the tool with no arguments.
  EXPECT_EQ(call(1).input[std::string(invalid_tool_args_key)], true);
  // Blank streamed arguments, here two spaces, count as a call without arguments and give an empty
  // object, not the invalid marker.
  EXPECT_EQ(call(2).input, Json::object());
  EXPECT_EQ(collected.of<stream_event::ToolCallPending>()[0], (stream_event::ToolCallPending{"c9", "lookup", "srv-x"}));
  // "other" is not among the configured tools, so no server id can be looked up and the event says
  // "unknown".
  EXPECT_EQ(collected.of<stream_event::ToolCallPending>()[1].server_id, "unknown");
  // The stream closed without "response.completed": done once, zero usage.
  EXPECT_EQ(t.payloads("text_stream_done").size(), 1u);
}

// The refused request's body gives the details: it is never sent again.
TEST_F(XAIFixture, StreamFailuresTable) {
  // The two texts are kept apart because they can differ: the caller's message may carry the
  // response body as details, while the page gets the short sentence.
  struct Case {
    ScriptedResponse response;
    std::string message;
    std::string page_error;
  };
  // The cases are a refusal before the stream starts, a failure event after some text has arrived,
  // an error event with no message of its own, and a stream that completes without any content.
  // The second shows that text already streamed does not save the call: "a" was delivered, yet the
  // result is an error.
  std::vector<Case> cases = {
      {ScriptedResponse::json(401, R"({"error":"Incorrect API key"})"),
       R"(Invalid API key. Check your credentials and try again. (Details: {"error":"Incorrect API key"}))",
       "Invalid API key. Check your credentials and try again."},
      {ScriptedResponse::sse({event("response.output_text.delta", R"("delta":"a")"),
                              event("response.failed", R"("error":{"message":"model overloaded"})")}),
       "model overloaded", "model overloaded"},
      {ScriptedResponse::sse({event("response.error")}), "Unknown xAI error", "Unknown xAI error"},
      {ScriptedResponse::sse({event("response.created"), event("response.completed", R"("response":{})"), "[DONE]"}),
       "XAI API completed but returned no content", "XAI API completed but returned no content"},
  };
  // Each case has its own server and app, so the request count and the payload lists start at
  // zero. The inner environment guard replaces the fixture's address for the length of one
  // iteration.
  for (auto& c : cases) {
    FakeHttpServer local;
    testing::ScopedEnv here("ZARVO_XAI_BASE_URL", local.base_url());
    local.on(path, c.response);
    TestApp app;
    // No event callback is given here, so the page's error payload has to come without one.
    auto result = xai_provider().execute(xai_call(), app.app, {}, nullptr).await();
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(local.request_count(), 1u) << c.message;
    EXPECT_TRUE(app.payloads("text_stream_done").empty()) << c.message;
    auto errors = app.payloads("text_stream_error");
    // Exactly one error must reach the page; the check also guards the access to the first element
    // below.
    ASSERT_EQ(errors.size(), 1u) << c.message;
    EXPECT_EQ(Json::parse(errors[0])["error"], c.page_error);
  }
}

// A whole answer is replayed as the same kinds of events as a stream, but grouped by kind: the
// search comes first although it is third in the output. The summary entry without "text" yields
// no thinking events, and the search without a query yields no search pair.
TEST_F(XAIFixture, NonStreamingAnswers) {
  server.enqueue(path, ScriptedResponse::json(200, R"({"output":[
      {"type":"reasoning","summary":[{"text":"one"},{"text":"two"},{"x":1}]},
      {"type":"message","content":[{"type":"output_text","text":"Answer","annotations":[{"type":"url_citation","url":"https://g.test/guides/","title":"12"}]}]},
      {"type":"web_search_call","action":{"query":"guides","sources":[{"type":"url","url":"https://g.test/guides/"}]}},
      {"type":"web_search_call","action":{"sources":[]}}]})"));
  auto result = run(xai_call(false));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "Answer");
  EXPECT_EQ(server.last_request().json_body()["stream"], false);
  // The search pair, two thinking triples with one id, text, completion.
  EXPECT_EQ(collected.kinds(), (std::vector<std::size_t>{5, 6, 1, 2, 3, 1, 2, 3, 0, 7}));
  // The search source and the citation share one address and merge into one entry. One has no
  // title and the other only the number "12", so the title is made from the path: "/guides/" gives
  // "Guides".
  EXPECT_EQ(collected.of<stream_event::WebSearchResults>()[0].sources,
            (std::vector<WebSearchSource>{{"https://g.test/guides/", "Guides"}}));
  // The page gets the text as a single chunk followed by "done", even though nothing was streamed.
  // This is checked before the second call below, which uses the same app and collector.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"text_stream_chunk", "text_stream_done"}));

  // A function call with empty arguments gets the marker; "tool_call" items are not calls here.
  server.enqueue(path, ScriptedResponse::json(200, R"({"output":[{"type":"function_call","call_id":"c","name":"n","arguments":""},
      {"type":"tool_call","call_id":"d","name":"m"}]})"));
  auto calls = run(xai_call(false));
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->parts.size(), 1u);
  EXPECT_TRUE(std::get<ToolCallPart>(calls->parts[0]).input.contains(std::string(invalid_tool_args_key)));
}

// A refusal by status and a failure told inside a 200 body must both end as errors. In the first
// two cases the caller's message has a prefix that the page's text lacks, such as "xAI response
// failed: ".
TEST_F(XAIFixture, NonStreamingFailuresTable) {
  struct Case {
    ScriptedResponse response;
    std::string message;
    std::string page_error;
  };
  std::vector<Case> cases = {
      {ScriptedResponse::json(404, R"({"error":{"message":"no such model"}})"),
       "API request failed with status 404 Not Found: Resource not found: no such model", "Resource not found: no such model"},
      {ScriptedResponse::json(200, R"({"status":"failed"})"), "xAI response failed: Response generation failed",
       "Response generation failed"},
      // Neither text nor tool calls: a failure, never an empty "done" answer.
      {ScriptedResponse::json(200, R"({"id":"x"})"), "XAI API completed but returned no content",
       "XAI API completed but returned no content"},
  };
  for (auto& c : cases) {
    // The fixture's server is shared by all cases, with one response queued for each call, while
    // the app is new each time so that its payload counts begin at zero.
    server.enqueue(path, c.response);
    TestApp app;
    auto result = xai_provider().execute(xai_call(false), app.app, {}, nullptr).await();
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_TRUE(app.payloads("text_stream_done").empty());
    auto errors = app.payloads("text_stream_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(Json::parse(errors[0])["error"], c.page_error);
  }
}

// The server sends one event and then holds the connection open, so nothing but the token can end
// the call within the one second allowed.
TEST_F(XAIFixture, CancellationStopsAStalledStreamAtOnce) {
  auto stalled = ScriptedResponse::sse_raw({{0ms, testing::sse_data(event("response.created"))}});
  stalled.stall_after_pieces = true;
  server.on(path, stalled);
  framework::CancellationToken cancel;
  auto future = std::async(std::launch::async, [&] { return xai_provider().execute(xai_call(), t.app, cancel, nullptr).await(); });
  // Cancelling before the request is out would test a different path. The wait proves that the
  // request has arrived, and the short sleep after it gives the client time to read the first
  // event and block on the next.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  std::this_thread::sleep_for(100ms);
  cancel.cancel();
  // If this check fails, leaving the test still waits for the call, because the destructor of a
  // future from std::async blocks until its task ends.
  ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Request cancelled");
}

// Builds the emitter and context by hand and calls the stream handler directly, so that each
// counter can be compared with a known list of payloads.
TEST(XAIStreamStats, CountsSamplesAndCompletionRecord) {
  TestApp t;
  ProviderCallConfig config = xai_call();
  StreamEmitter emitter{config.request_id, t.app, ErrorProvider::XAI, ErrorTransport::Stream, true};
  StreamEventCallback none;
  XAIStreamContext context{config, t.app, none, emitter};
  XAIStreamState state;
  std::string long_text(1000, 'y');
  // The address taken with c_str() points into a temporary string, which is valid here because the
  // event helper copies it before the full expression ends.
  const std::vector<std::string> payloads = {
      event("response.created"), R"({"no_type":1})", event("response.in_progress"), event("response.output_text.done"),
      event("response.output_text.delta", R"("delta":"ab")"), event("response.other"), event("response.other2"),
      event("response.output_text.delta", ("\"delta\":\"" + long_text + "\"").c_str())};
  for (const auto& p : payloads) ASSERT_TRUE(handle_xai_stream_data(state, p, context));
  // Everything except the two text deltas counts as unknown, the payload without a type included:
  // 8 payloads less 2 deltas is 6.
  EXPECT_EQ(state.stats.unknown_event_count, 6u);
  EXPECT_EQ(state.stats.raw_chunk_samples.size(), 5u);
  EXPECT_EQ(state.stats.parse_successes, 8u);
  // Two bytes from "ab" and 1000 from the long text. All of it is counted, although only five
  // samples are kept for the eight payloads.
  EXPECT_EQ(state.stats.total_text_bytes, 1002u);
  auto record = xai_completion_record(state);
  // No completion event was fed in, so the record falls back to an unknown finish reason and zero
  // usage.
  EXPECT_EQ(record["finish_reason"], "unknown");
  EXPECT_EQ(record["usage"], Json::parse(R"({"input_tokens":0,"output_tokens":0})"));
  EXPECT_EQ(record["accumulated_text_len"], 1002);
  EXPECT_TRUE(xai_stream_stats_text(state.stats).starts_with(R"({"output_text_delta_count":2,"reasoning_delta_count":0,)"));
  // A payload that is not JSON is counted and skipped.
  auto skipped = handle_xai_stream_data(state, "{oops", context);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, XAIStreamStep::Continue);
  EXPECT_EQ(state.stats.parse_failures, 1u);
  EXPECT_EQ(state.stats.parse_successes, 8u);
}

}  // namespace
}  // namespace zarvo::providers::openai_responses
