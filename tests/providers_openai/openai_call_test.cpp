/*
 * Runs the OpenAI provider against a local fake HTTP server and checks its result, the stream
 * events given to the callback and the events sent to the page. A test scripts the server's reply
 * first and then makes the call, because the request goes out during that call. Streamed and
 * single answers are covered for text, tool calls, web searches, failures and cancellation. Two
 * tests go beyond this pattern: one calls the streaming function directly to shorten its timeout,
 * another reads the developer log.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/agent/providers/adapters/openai_responses/openai_provider.h"
#include "commands/agent/providers/adapters/openai_responses/openai_stream.h"
#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/registry/provider_registry.h"
#include "dev_logger/dev_log_store.h"
#include "providers/provider_test_app.h"
#include "providers_openai/responses_fixtures.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::providers::openai_responses {
namespace {

using json::Json;
using testing::BodyPiece;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

constexpr const char* path = "/v1/responses";

// A custom connection that speaks the Responses interface, at the fake server.
ProviderCallConfig custom_call(const FakeHttpServer& server, bool stream = true) {
  ProviderCallConfig c;
  // The prefix is stripped before sending: the server sees the model as "gpt-4.1".
  c.model = "custom:gpt-4.1";
  c.request_id = "req-1";
  c.api_key = "sk-test";
  c.stream = stream;
  c.messages = {message(ChatRole::User, {text("hello")})};
  c.options = ModelSettings{};
  // The adapter appends "/responses" to this base, which gives the path that the replies are
  // scripted for.
  c.options->base_url = server.base_url() + "/v1";
  // One tool names a server and the other does not, so pending-call events can show both the given
  // id "srv-1" and the fallback "unknown".
  c.tools = std::vector<Tool>{{"function", {"lookup", "find", Json::parse(R"({"type":"object"})")}, "srv-1", true},
                              {"function", {"fetch", "get", Json::parse(R"({"type":"object"})")}, std::nullopt, std::nullopt}};
  return c;
}

// Some entries test tolerance: the line that is not JSON is skipped, the empty text delta yields
// no event or chunk, and the annotation leaves the text unchanged. The summary's done event
// repeats text that was already streamed, which must not be sent again.
const std::vector<std::string> reasoning_then_text = {
    event("response.created", R"("response":{"id":"resp_1","status":"in_progress"})"),
    "not json at all",
    event("response.output_item.added", R"("output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]})"),
    event("response.reasoning_summary_text.delta", R"("item_id":"rs_1","summary_index":0,"delta":"Thinking about ")"),
    event("response.reasoning_summary_text.delta", R"("item_id":"rs_1","summary_index":0,"delta":"it")"),
    event("response.reasoning_summary_text.done", R"("item_id":"rs_1","summary_index":0,"text":"Thinking about it")"),
    event("response.output_item.added", R"("output_index":1,"item":{"id":"msg_1","type":"message","role":"assistant","content":[]})"),
    event("response.output_text.delta", R"("item_id":"msg_1","delta":"Hello")"),
    event("response.output_text.delta", R"("item_id":"msg_1","delta":"")"),
    event("response.output_text.delta", R"("item_id":"msg_1","delta":", world")"),
    event("response.output_text.annotation.added", R"("annotation":{"type":"url_citation","url":"https://c.test","title":"C"})"),
    event("response.completed",
          R"("response":{"id":"resp_1","status":"completed","usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":40},"output_tokens":20,"output_tokens_details":{"reasoning_tokens":8}}})"),
};

TEST(OpenAICall, StreamsReasoningThenTextAndAnnouncesDoneOnce) {
  FakeHttpServer server;
  // No "[DONE]": the server simply closes after the completed event.
  server.enqueue(path, ScriptedResponse::sse(reasoning_then_text));
  // Once the options are reset below, the config holds no base URL, so this variable is what leads
  // the default endpoint to the fake server. It must be set before execute and stay in scope until
  // the call ends.
  testing::ScopedEnv base("ZARVO_OPENAI_BASE_URL", server.base_url());
  auto config = custom_call(server);
  config.options.reset();  // OpenAI itself
  TestApp t;
  Collected collected;
  auto result = openai_provider().execute(config, t.app, {}, collected.callback).await();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->form, ProviderResponse::Form::Text);
  EXPECT_EQ(std::get<TextPart>(result->parts.at(0)).text, "Hello, world");

  auto request = server.last_request();
  EXPECT_EQ(request.path, path);
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(request.json_body()["stream"], true);
  EXPECT_EQ(request.json_body()["model"], "gpt-4.1");

  // ThinkingStart, two ThinkingDelta, ThinkingEnd, two TextDelta, Completion.
  EXPECT_EQ(collected.kinds(), (std::vector<std::size_t>{1, 2, 2, 3, 0, 0, 7}));
  EXPECT_EQ(collected.of<stream_event::ThinkingStart>()[0], (stream_event::ThinkingStart{"thinking-req-1", "Thinking"}));
  // Uncached input is the total less the cached part: 100 - 40 = 60. The 40 cached tokens appear
  // both as cache reads and as the cached count, and the empty fourth field is left out of the
  // page's JSON below.
  EXPECT_EQ(collected.of<stream_event::Completion>()[0],
            (stream_event::Completion{{100, 20, 60, std::nullopt, 40, 40}, FinishReason::Stop}));
  // Reasoning reaches the page as ordinary text chunks between an opening fence line and a closing
  // one. The returned text holds none of it, just "Hello, world".
  auto chunks = t.payloads("text_stream_chunk");
  std::vector<std::string> deltas;
  for (const auto& c : chunks) deltas.push_back(Json::parse(c)["textDelta"]);
  EXPECT_EQ(deltas, (std::vector<std::string>{"\n\n```block:reasoning|Thinking|reasoning-req-1\n", "Thinking about ", "it",
                                              "\n```\n\n", "Hello", ", world"}));
  // Comparing the whole list also proves that the done event is sent once, though the stream has
  // both a completed event and a close.
  EXPECT_EQ(t.payloads("text_stream_done"),
            (std::vector<std::string>{
                R"({"requestId":"req-1","finishReason":"stop","usage":{"inputTokens":100,"outputTokens":20,"uncachedInputTokens":60,"cacheReadTokens":40,"cachedTokens":40}})"}));
}

TEST(OpenAICall, AssemblesToolCallsInArrivalOrderWithWebSearches) {
  FakeHttpServer server;
  // Deltas are matched to calls by item id, so the two pieces for fc_z join to {"q":1} although
  // fc_a's arrives between them. The done event with other arguments does not replace what was
  // streamed, and a delta for an unknown id is ignored.
  server.enqueue(path, ScriptedResponse::sse({
      event("response.output_item.added", R"("item":{"id":"fc_z","type":"function_call","call_id":"call_z","name":"lookup","arguments":""})"),
      event("response.output_item.added", R"("item":{"id":"fc_a","type":"function_call","call_id":"call_a","name":"fetch"})"),
      event("response.output_item.added", R"("item":{"id":"fc_w","type":"function_call","call_id":"call_w","name":"Web_Search"})"),
      event("response.function_call_arguments.delta", R"("item_id":"fc_z","delta":"{\"q\":")"),
      event("response.function_call_arguments.delta", R"("item_id":"fc_a","delta":"{\"url\":\"u\"}")"),
      event("response.function_call_arguments.delta", R"("item_id":"fc_unknown","delta":"{}")"),
      event("response.function_call_arguments.delta", R"("item_id":"fc_z","delta":"1}")"),
      event("response.function_call_arguments.done", R"("item_id":"fc_z","arguments":"{\"other\":true}")"),
      event("response.output_item.done", R"("item":{"id":"fc_late","type":"function_call","call_id":"call_late","name":"broken","arguments":"{not json"})"),
      event("response.output_item.done",
            R"("item":{"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"search","query":"weather","sources":[{"type":"url","url":"https://w.test/a","title":"A"},{"type":"api","url":"x"},{"type":"url","url":"https://w.test/b"}]}})"),
      event("response.output_item.done", R"("item":{"id":"ws_2","type":"web_search_call","action":{"type":"search"}})"),
      event("response.output_text.delta", R"("delta":"Let me check")"),
      event("response.completed", R"("response":{"status":"completed"})"),
      "[DONE]",
  }));
  TestApp t;
  Collected collected;
  auto result = openai_provider().execute(custom_call(server), t.app, {}, collected.callback).await();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->form, ProviderResponse::Form::ToolCalls);
  // The calls z, a and late remain. The one named "Web_Search" is dropped despite its capitals,
  // and the text "Let me check" is not returned beside tool calls.
  ASSERT_EQ(result->parts.size(), 3u);
  // Needs the size check above, as parts[i] is not range-checked. std::get throws if the part is
  // not a tool call.
  auto call = [&](std::size_t i) { return std::get<ToolCallPart>(result->parts[i]); };
  EXPECT_EQ(call(0).tool_call_id, "call_z");
  EXPECT_EQ(call(0).input, Json::parse(R"({"q":1})"));
  EXPECT_EQ(call(1).tool_call_id, "call_a");
  EXPECT_EQ(call(1).input, Json::parse(R"({"url":"u"})"));
  EXPECT_EQ(call(2).tool_call_id, "call_late");
  // Arguments that do not parse do not fail the answer: the input becomes an object with a marker
  // set to true and the parse error as a string.
  EXPECT_EQ(call(2).input[std::string(invalid_tool_args_key)], true);
  EXPECT_TRUE(call(2).input[std::string(invalid_tool_args_error_key)].is_string());

  // Pending events come from calls announced by an added item. call_late arrives only as a
  // finished item and is returned without one.
  EXPECT_EQ(collected.of<stream_event::ToolCallPending>(),
            (std::vector<stream_event::ToolCallPending>{{"call_z", "lookup", "srv-1"}, {"call_a", "fetch", "unknown"}}));
  auto starts = collected.of<stream_event::WebSearchStart>();
  auto results = collected.of<stream_event::WebSearchResults>();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].query, "weather");
  // The id is generated with this prefix, not taken from the item's "ws_1", and must differ
  // between searches.
  EXPECT_TRUE(starts[0].id.starts_with("search-"));
  EXPECT_NE(starts[0].id, starts[1].id);
  // Of the three listed sources the "api" one is dropped, and a missing title stays empty instead
  // of becoming the URL.
  EXPECT_EQ(results[0].sources, (std::vector<WebSearchSource>{{"https://w.test/a", "A"}, {"https://w.test/b", std::nullopt}}));
  // A search with neither query nor sources still produces its start and results events.
  EXPECT_TRUE(results[1].sources.empty());
  EXPECT_EQ(t.payloads("text_stream_done").size(), 1u);
}

// An incomplete response still counts as a success: its text is kept and a warning is added at the
// end. The finish reason is Length even though the reason in the response is "content_filter".
TEST(OpenAICall, IncompleteAnswerKeepsTextWithWarningAndFinishesWithLength) {
  FakeHttpServer server;
  server.enqueue(path, ScriptedResponse::sse({
      event("response.output_text.delta", R"("delta":"Partial")"),
      event("response.incomplete", R"("response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"}})"),
  }));
  TestApp t;
  Collected collected;
  auto result = openai_provider().execute(custom_call(server), t.app, {}, collected.callback).await();
  ASSERT_TRUE(result) << result.error().message;
  const std::string warning = "\n\n_[Warning: Response blocked by content filter]_";
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "Partial" + warning);
  // The warning is the last chunk, sent on its own, so the text on the page matches the returned
  // text.
  EXPECT_EQ(Json::parse(t.payloads("text_stream_chunk").back())["textDelta"], warning);
  // The response carried no usage, so the two required counts are written as 0 and the optional
  // ones are omitted.
  EXPECT_EQ(t.payloads("text_stream_done"),
            (std::vector<std::string>{R"({"requestId":"req-1","finishReason":"length","usage":{"inputTokens":0,"outputTokens":0}})"}));
  EXPECT_EQ(collected.of<stream_event::Completion>().back().finish_reason, FinishReason::Length);
}

// Every failure reaches the page as one "text_stream_error" and never as
// "text_stream_done", and no request is sent twice.
TEST(OpenAICall, StreamFailuresTable) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string message;
    // Empty where the row does not check a kind.
    std::optional<ProviderErrorKind> kind;
    // Kept apart from message because the returned error can carry a prefix that the page does not
    // get, such as "[Custom] response failed: ".
    std::string page_error;
  };
  // The failures come at different stages: at the HTTP status, after text was already sent, and at
  // the end of a stream that completed but held nothing usable. The HTML body is not shown to the
  // user; a fixed sentence replaces it.
  std::vector<Case> cases = {
      {"429 with error body",
       ScriptedResponse::json(429, R"({"error":{"message":"Slow down","type":"requests","code":"rate_limit_exceeded"}})"),
       "Slow down", ProviderErrorKind::RateLimited, "Slow down"},
      {"500 with html", ScriptedResponse::text(500, "text/html", "<h1>oops</h1>"),
       "The AI service is currently unavailable. Please try again later.", ProviderErrorKind::Server,
       "The AI service is currently unavailable. Please try again later."},
      {"error event",
       ScriptedResponse::sse({event("response.output_text.delta", R"("delta":"Hi")"),
                              event("response.error", R"("error":{"message":"bad thing","code":"server_error"})")}),
       "bad thing", ProviderErrorKind::Server, "bad thing"},
      {"failed event",
       ScriptedResponse::sse({event("response.failed",
                                    R"("response":{"status":"failed","error":{"code":"invalid_prompt","message":"nope"}})")}),
       "[Custom] response failed: Invalid prompt: nope", std::nullopt, "Invalid prompt: nope"},
      {"no content", ScriptedResponse::sse({event("response.created"), event("response.completed", R"("response":{})")}),
       "[Custom] streaming completed but no text content was received", std::nullopt,
       "[Custom] streaming completed but no text content was received"},
      // A finished call named like the hosted search is not a tool call: no
      // tool-call answer without a single call.
      {"only a search-named call",
       ScriptedResponse::sse({event("response.output_item.done",
                                    R"("item":{"id":"fc","type":"function_call","call_id":"c","name":"google_search","arguments":"{}"})"),
                              event("response.completed", R"("response":{})")}),
       "[Custom] streaming completed but no text content was received", std::nullopt,
       "[Custom] streaming completed but no text content was received"},
  };
  for (auto& c : cases) {
    // A new server and app for each row keep request counts and page events from adding up across
    // rows.
    FakeHttpServer server;
    server.on(path, c.response);
    TestApp t;
    auto result = openai_provider().execute(custom_call(server), t.app, {}, nullptr).await();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    if (c.kind) {
      ASSERT_TRUE(result.error().error) << c.name;
      EXPECT_EQ(result.error().error->kind, *c.kind) << c.name;
    }
    // This holds for 429 and 500 too, statuses that a client might otherwise retry.
    EXPECT_EQ(server.request_count(), 1u) << c.name;
    EXPECT_TRUE(t.payloads("text_stream_done").empty()) << c.name;
    auto errors = t.payloads("text_stream_error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(Json::parse(errors[0])["error"], c.page_error) << c.name;
  }
}

TEST(OpenAICall, NonStreamingAnswers) {
  FakeHttpServer server;
  // The same page is listed by two searches, one on each side of the message that cites it,
  // because titles are learned while the output is walked in order. The text parts "Hel" and "lo"
  // join without a separator, and the reasoning item adds nothing.
  server.enqueue(path, ScriptedResponse::json(200, R"({"status":"completed","output":[
      {"type":"web_search_call","action":{"query":"q1","sources":[{"type":"url","url":"https://s.test/1"}]}},
      {"type":"message","content":[{"type":"output_text","text":"Hel","annotations":[{"type":"url_citation","url":"https://s.test/1","title":"One"}]},{"type":"output_text","text":"lo"}]},
      {"type":"web_search_call","action":{"sources":[{"type":"url","url":"https://s.test/1"}]}},
      {"type":"reasoning","summary":[{"text":"ignored"}]}],
      "usage":{"input_tokens":5,"output_tokens":2}})"));
  TestApp t;
  Collected collected;
  auto result = openai_provider().execute(custom_call(server, false), t.app, {}, collected.callback).await();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "Hello");
  EXPECT_EQ(server.last_request().json_body()["stream"], false);
  auto results = collected.of<stream_event::WebSearchResults>();
  ASSERT_EQ(results.size(), 2u);
  // A search listed before the message that cites its page gets no title.
  EXPECT_EQ(results[0].sources, (std::vector<WebSearchSource>{{"https://s.test/1", std::nullopt}}));
  // By now the message's citation has supplied the title "One" for this URL, so the second search
  // gets it.
  EXPECT_EQ(results[1].sources, (std::vector<WebSearchSource>{{"https://s.test/1", "One"}}));
  EXPECT_EQ(collected.of<stream_event::WebSearchStart>()[1].query, "");
  // Without streaming, the whole text goes out as one chunk, followed by the done event.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"text_stream_chunk", "text_stream_done"}));
  EXPECT_EQ(Json::parse(t.payloads("text_stream_chunk")[0])["textDelta"], "Hello");

  // Text and a function call: only the call; empty arguments get the marker.
  server.enqueue(path, ScriptedResponse::json(200, R"({"output":[
      {"type":"message","content":[{"type":"refusal","refusal":"no"}]},
      {"type":"function_call","call_id":"c1","name":"lookup","arguments":""},
      {"type":"function_call","name":"skipped"},
      {"type":"tool_call","call_id":"c2","name":"fetch"}]})"));
  // A second app keeps the first answer's events out of the last check.
  TestApp t2;
  auto calls = openai_provider().execute(custom_call(server, false), t2.app, {}, nullptr).await();
  ASSERT_TRUE(calls) << calls.error().message;
  // Two of the four items remain: the refusal is not returned beside calls, and the call without a
  // call_id is skipped. The type "tool_call" is accepted like "function_call".
  ASSERT_EQ(calls->parts.size(), 2u);
  EXPECT_TRUE(std::get<ToolCallPart>(calls->parts[0]).input.contains(std::string(invalid_tool_args_key)));
  // Absent arguments mean an empty object, unlike the empty string above, which gets the marker.
  EXPECT_EQ(std::get<ToolCallPart>(calls->parts[1]).input, Json::object());
  // A tool-call answer that is not streamed sends nothing to the page, not even a done event.
  EXPECT_TRUE(t2.events.empty());
}

TEST(OpenAICall, NonStreamingFailuresTable) {
  struct Case {
    ScriptedResponse response;
    std::string message;
    // Left empty when the page gets the same text as the caller.
    std::string page_error;
  };
  // Status 200 is not enough for success: a body fails if its status is "failed", its "error" is
  // an object, it is not a JSON object or it lacks "output". "error":null is passed over, so the
  // last row gets as far as the empty output and fails for lack of text.
  std::vector<Case> cases = {
      {ScriptedResponse::json(429, R"({"error":{"message":"m","code":"rate_limit_exceeded"}})"),
       "API request failed with status 429 Too Many Requests: m", "m"},
      {ScriptedResponse::json(200, "[]"), "API returned invalid response format: Invalid API response: expected JSON object, got []",
       "Invalid API response: expected JSON object, got []"},
      {ScriptedResponse::json(200, R"({"status":"failed"})"),
       "OpenAI response failed: Response generation failed without error details",
       "Response generation failed without error details"},
      {ScriptedResponse::json(200, R"({"error":{"message":"quota","code":"insufficient_quota"},"output":[]})"),
       "OpenAI API error: Insufficient quota: quota. Check your OpenAI billing at platform.openai.com",
       "Insufficient quota: quota. Check your OpenAI billing at platform.openai.com"},
      {ScriptedResponse::json(200, R"({"id":"x","object":"y"})"),
       "OpenAI API returned unexpected response format. Expected 'output' field but got: Some([\"id\", \"object\"])\n\nFirst "
       "500 chars of response: {\"id\":\"x\",\"object\":\"y\"}",
       ""},
      {ScriptedResponse::json(200, R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"error":null,"output":[]})"),
       "[Custom] API returned valid structure but no text content. This might indicate:\n• Response format changed\n• "
       "Missing 'message' items in output array\n• Empty content in message parts\n\nOutput structure: []",
       ""},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    server.on(path, c.response);
    TestApp t;
    auto result = openai_provider().execute(custom_call(server, false), t.app, {}, nullptr).await();
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    auto errors = t.payloads("text_stream_error");
    ASSERT_EQ(errors.size(), 1u) << c.message;
    EXPECT_EQ(Json::parse(errors[0])["error"], c.page_error.empty() ? c.message : c.page_error);
    EXPECT_TRUE(t.payloads("text_stream_done").empty());
  }
}

// A cancel stops the call at once, whether it waits on a silent stream or on
// the single answer of "gpt-5-pro" (which never streams).
TEST(OpenAICall, CancellationStopsAtOnce) {
  for (bool pro : {false, true}) {
    FakeHttpServer server;
    if (pro) {
      auto slow = ScriptedResponse::json(200, R"({"output":[]})");
      slow.delay_before_headers = 20s;
      server.on(path, slow);
    } else {
      // One event arrives and then the connection stays open in silence, so the call has its first
      // item and is waiting for the next when the cancel comes.
      auto stalled = ScriptedResponse::sse_raw({{0ms, testing::sse_data(event("response.created"))}});
      stalled.stall_after_pieces = true;
      server.on(path, stalled);
    }
    auto config = custom_call(server);
    // The model name alone turns streaming off: the config still asks for it, yet the request must
    // carry "stream": false, as checked below.
    if (pro) config.model = "openai:gpt-5-pro";
    TestApp t;
    framework::CancellationToken cancel;
    // await blocks, so the call runs on its own thread. The lambda holds references to config, t
    // and cancel. future is declared after them and its destructor waits for the thread, so they
    // outlive the call even when an assertion returns early.
    auto future = std::async(std::launch::async,
                             [&] { return openai_provider().execute(config, t.app, cancel, nullptr).await(); });
    // Cancelling before the request has reached the server would test a different path, so the
    // test waits for it first.
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    std::this_thread::sleep_for(100ms);  // into its wait for the answer
    cancel.cancel();
    // The answer is 20 s away (or never comes): ending well before it is the cancel's doing.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << (pro ? "single answer" : "stream");
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Request cancelled");
    EXPECT_EQ(server.last_request().json_body()["stream"], !pro);
    EXPECT_TRUE(t.payloads("text_stream_done").empty());
  }
}

TEST(OpenAICall, FirstItemTimeoutFailsWithoutPageEvents) {
  FakeHttpServer server;
  auto late = ScriptedResponse::sse({event("response.created")});
  // The delay of 3 s is well beyond the 200 ms limit passed below, so the wait for the first item
  // runs out before the headers arrive.
  late.delay_before_headers = 3s;
  server.on(path, late);
  TestApp t;
  auto config = custom_call(server);
  auto built = openai_provider().build_request(config);
  // Called directly because execute takes no timings. It needs the built request, so build_request
  // has to run first.
  auto result = stream_openai_response(built, t.app, {}, nullptr, ResponsesTimings{200ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Connection timed out (30s) - No response from custom provider");
  // The streaming function reports this failure through its result alone and sends no page event
  // itself.
  EXPECT_TRUE(t.events.empty());
}

TEST(OpenAICall, DeveloperLogHasRequestAndErrorEntries) {
  // The logger is shared by the whole process, so it must be in place before execute. It is
  // removed again below so that later tests do not log into it.
  dev_logger::install_dev_logger(dev_logger::new_dev_logger());
  FakeHttpServer server;
  server.on(path, ScriptedResponse::json(401, R"({"error":{"message":"bad key","code":"invalid_api_key"}})"));
  TestApp t;
  auto result = openai_provider().execute(custom_call(server), t.app, {}, nullptr).await();
  ASSERT_FALSE(result);
  std::vector<dev_logger::DevLogEntry> entries;
  // The entries are copied out before the logger is removed, because the pointers taken below must
  // stay valid after that.
  dev_logger::read_dev_logger([&](const dev_logger::DevLogger* log) {
    for (std::size_t i = 0; i < log->size(); ++i) entries.push_back(*log->at(i));
  });
  dev_logger::install_dev_logger(nullptr);
  // Points into entries, as the error pointers do, so entries must not grow or shrink from here
  // on.
  const dev_logger::DevLogEntry* request = nullptr;
  std::vector<const dev_logger::DevLogEntry*> errors;
  for (const auto& e : entries) {
    if (e.title.starts_with("[REQUEST] custom gpt-4.1"))
      request = &e;
    if (e.title.find("Error after") != std::string::npos) errors.push_back(&e);
  }
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(errors.size(), 1u);
  // The elapsed milliseconds vary from run to run, so just the two ends of the title are compared.
  EXPECT_TRUE(errors[0]->title.starts_with("[Custom] Error after ")) << errors[0]->title;
  EXPECT_TRUE(errors[0]->title.ends_with("ms: bad key")) << errors[0]->title;
  // The parent id is what ties an error entry to the request it belongs to.
  EXPECT_EQ(errors[0]->parent_id, request->id);
}

}  // namespace
}  // namespace zarvo::providers::openai_responses
