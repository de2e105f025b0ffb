/*
 * Runs the OpenAI-compatible provider against a scripted HTTP server and checks what the caller
 * gets back, what the page is told and, in places, what was sent. Most tests take the same path:
 * queue a response, point a config at the server with `config_for`, execute and await the call,
 * then compare the result with the callback's events and the payloads recorded by `TestApp`. The
 * response has to be queued before the call that is to receive it. Table-driven tests make a new
 * server and app for each case, so their request and event counts belong to one call. The
 * remaining tests call the text detector, the request mapping and the registry's choice of adapter
 * directly, with no server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commands/agent/providers/adapters/openai_compat/compat_provider.h"
#include "commands/agent/providers/adapters/openai_compat/compat_request.h"
#include "commands/agent/providers/cancellation_registry.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_error.h"
#include "commands/agent/providers/registry/provider_registry.h"
#include "commands/agent/providers/tool_arguments.h"
#include "providers/provider_test_app.h"
#include "support/fake_http_server.h"
#include "support/loopback_port.h"

namespace zarvo::providers::openai_compat {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::RefusingLoopbackPort;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

ChatMessage user(std::string text) { return ChatMessage{ChatRole::User, {TextPart{std::move(text), std::nullopt}}}; }

// These values come back as exact text in the first streaming test, so a change here changes the
// body expected there. The model "custom:local-model-llama3", for example, goes out as "llama3".
// The conversation and request ids also form the key that the cancel test registers.
ProviderCallConfig config_for(const FakeHttpServer& server, bool stream = true) {
  ProviderCallConfig c;
  c.model = "custom:local-model-llama3";
  c.request_id = "req-1";
  c.messages = {user("hello")};
  c.api_key = "sk-test";
  c.conversation_id = "conv-9";
  c.stream = stream;
  c.options = ModelSettings{};
  c.options->base_url = server.base_url();
  // A float, not a double: widened for the JSON it is no longer 0.7 but 0.699999988079071, and the
  // expected body spells it that way.
  c.options->temperature = 0.7f;
  c.options->custom_headers = std::vector<CustomHeader>{{"X-Org", "o1"}};
  // The schema's "title" is there to be dropped: the request sends only {"type":"object"} as
  // parameters. "srv-1" is not sent either, but returns in the pending-call event, which shows
  // that the call was matched to this tool.
  c.tools = std::vector<Tool>{{"function", {"lookup", "find", Json::parse(R"({"type":"object","title":"x"})")}, "srv-1", true}};
  return c;
}

// Wraps a delta in the smallest chunk with one choice. `extra` lands after the closing bracket of
// "choices", at the top level of the chunk and not inside the choice, so it has to bring its own
// leading comma.
std::string chunk(const char* delta_json, const char* extra = "") {
  return std::string(R"({"choices":[{"delta":)") + delta_json + "}]" + extra + "}";
}

// The callback holds `this`, so an instance must stay where it was made: a copy's callback would
// still append to the events of the original. It must also outlive the call it is passed to.
struct Collected {
  std::vector<ProviderStreamEvent> events;
  StreamEventCallback callback = make_stream_callback([this](const ProviderStreamEvent& e) { events.push_back(e); });
};

// The fragments arrive out of order on purpose: index 1 opens, index 0 comes whole, then index 1
// is finished. Calls have to be gathered by index and not by arrival, so that `{"q":` and `1}`
// join into {"q":1}.
TEST(CompatAdapter, StreamsTextToolCallsAndUsage) {
  FakeHttpServer server;
  server.enqueue("/v1/chat/completions",
                 ScriptedResponse::sse({chunk(R"({"content":"Let me "})"), chunk(R"({"content":"check."})"),
                                        chunk(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"lookup","arguments":"{\"q\":"}}]})"),
                                        chunk(R"({"tool_calls":[{"index":0,"function":{"name":"other","arguments":"  "}}]})"),
                                        chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"1}"}}]})"),
                                        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":40}}})",
                                        "[DONE]"}));
  TestApp t;
  Collected collected;
  auto result = openai_compat_provider().execute(config_for(server), t.app, {}, collected.callback).await();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->form, ProviderResponse::Form::ToolCalls);
  // Text comes first, then the calls by index, although index 1 was the first to arrive.
  ASSERT_EQ(result->parts.size(), 3u);
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "Let me check.");
  auto call0 = std::get<ToolCallPart>(result->parts[1]);
  auto call1 = std::get<ToolCallPart>(result->parts[2]);
  // Call 0 came without an id, so it gets one made from its index. Its arguments were only blanks,
  // which count as no arguments and become an empty object instead of a parse error.
  EXPECT_EQ(call0.tool_call_id, "local_tool_call_0");
  EXPECT_EQ(call0.input, Json::object());
  EXPECT_EQ(call1.tool_call_id, "b");
  EXPECT_EQ(call1.input, Json::parse(R"({"q":1})"));

  // The request as sent.
  auto request = server.last_request();
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(request.header("x-org"), "o1");
  EXPECT_EQ(request.header("x-thread-id"), "conv-9");
  // Compared as text, so the order of keys counts: they are written sorted by name at each level,
  // "messages" before "model" before "stream".
  EXPECT_EQ(request.body,
            R"({"messages":[{"content":"hello","role":"user"}],"model":"llama3","stream":true,"stream_options":{"include_usage":true},"temperature":0.699999988079071,"tools":[{"function":{"description":"find","name":"lookup","parameters":{"type":"object"}},"type":"function"}]})");

  // Events: two deltas, one pending call (index 1 named at once), completion last.
  ASSERT_EQ(collected.events.size(), 4u);
  EXPECT_EQ(std::get<stream_event::TextDelta>(collected.events[0]).text, "Let me ");
  // Call 0 gives no such event: it came without an id, and its name "other" is not among the
  // config's tools. Without that, the completion would not be the fourth event.
  EXPECT_EQ(std::get<stream_event::ToolCallPending>(collected.events[2]), (stream_event::ToolCallPending{"b", "lookup", "srv-1"}));
  auto completion = std::get<stream_event::Completion>(collected.events[3]);
  EXPECT_EQ(completion.finish_reason, FinishReason::ToolCalls);
  // The uncached count is derived: 100 prompt tokens less 40 cached ones leaves 60. The 40 is
  // reported twice, as cache reads and as cached tokens. The field without a value is left out of
  // the JSON payload checked below instead of being written as null or 0.
  EXPECT_EQ(completion.usage, (TokenUsageProjection{100, 5, 60, std::nullopt, 40, 40}));
  EXPECT_EQ(t.names(), (std::vector<std::string>{"text_stream_chunk", "text_stream_chunk", "text_stream_done"}));
  EXPECT_EQ(t.payloads("text_stream_done")[0],
            R"({"requestId":"req-1","finishReason":"toolCalls","usage":{"inputTokens":100,"outputTokens":5,"uncachedInputTokens":60,"cacheReadTokens":40,"cachedTokens":40}})");
}

// An answer that cannot be assembled ends with an error event, never with
// "text_stream_done".
TEST(CompatAdapter, UnusableStreamedAnswerReportsAnErrorNotDone) {
  struct Case {
    std::vector<std::string> chunks;
    const char* error;
  };
  // Text of blanks alone counts as empty. In the second case "{not json" and "event text" make up
  // the count of 2, as "[DONE]" is the end mark and not a chunk that failed to parse.
  const Case cases[] = {
      {{chunk(R"({"content":"  "})"), "[DONE]"}, "Provider returned empty response. The model may be warming up, please try again."},
      // Chunks that are all unreadable do not pass for an empty answer.
      {{"{not json", "event text", "[DONE]"}, "Provider stream held no readable answer: 2 chunk(s) were not JSON, the first: "},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.enqueue("/v1/chat/completions", ScriptedResponse::sse(c.chunks));
    TestApp t;
    auto result = openai_compat_provider().execute(config_for(server), t.app, {}, nullptr).await();
    ASSERT_FALSE(result);
    // Only the start is compared, because the unreadable case goes on after "the first: " with
    // details that this test does not pin down.
    EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
    EXPECT_TRUE(t.payloads("text_stream_done").empty());
    ASSERT_EQ(t.payloads("text_stream_error").size(), 1u);
  }
}

// Servers of this kind often close the stream once the finish reason is out,
// without "[DONE]": that is a whole answer. Closed before any finish reason,
// the stream was cut off, and its text is no answer.
TEST(CompatAdapter, StreamClosedAfterTheFinishReasonIsAnAnswerAndBeforeItAnInterruption) {
  // Both answers are queued on one path and served in order: the first call gets the stream with a
  // finish reason, the second the one without.
  FakeHttpServer server;
  server.enqueue("/v1/chat/completions",
                 ScriptedResponse::sse({chunk(R"({"content":"part1 "})"), chunk(R"({"content":"part2"})"),
                                        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  server.enqueue("/v1/chat/completions",
                 ScriptedResponse::sse({chunk(R"({"content":"part1 "})"), chunk(R"({"content":"part2"})")}));
  TestApp t;
  auto whole = openai_compat_provider().execute(config_for(server), t.app, {}, nullptr).await();
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(std::get<TextPart>(whole->parts[0]).text, "part1 part2");

  auto cut = openai_compat_provider().execute(config_for(server), t.app, {}, nullptr).await();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, stream_ended_message);
  ASSERT_TRUE(cut.error().error);
  EXPECT_EQ(cut.error().error->kind, ProviderErrorKind::Transport);
  // The app is shared by both calls, so these counts cover the two together: one done event from
  // the first call and one error event from the second.
  EXPECT_EQ(t.payloads("text_stream_done").size(), 1u) << "only the whole answer is announced as done";
  EXPECT_EQ(t.payloads("text_stream_error").size(), 1u);
}

// Arguments that are not JSON are the model's mistake, not the answer's: the
// call is kept, marked with the parser's message, for the model to correct.
TEST(CompatAdapter, ArgumentsThatAreNotJsonMarkTheCallInsteadOfFailingTheAnswer) {
  struct Case {
    const char* name;
    bool stream;
    ScriptedResponse response;
  };
  // The same broken arguments, `{oops`, go through three ways of reading an answer: gathered from
  // a stream, from a chat completion's message and from a responses-style output list. Each has to
  // give the same marked call.
  const Case cases[] = {
      {"stream", true,
       ScriptedResponse::sse({chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{oops"}}]})"),
                              chunk(R"({})", R"(,"finish_reason":"tool_calls")"), "[DONE]"})},
      {"chat completion", false,
       ScriptedResponse::json(200, R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{oops"}}]}}]})")},
      {"responses shape", false,
       ScriptedResponse::json(200, R"({"status":"completed","output":[{"type":"function_call","call_id":"a","name":"f","arguments":"{oops"}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.enqueue("/v1/chat/completions", c.response);
    TestApp t;
    auto result = openai_compat_provider().execute(config_for(server, c.stream), t.app, {}, nullptr).await();
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->form, ProviderResponse::Form::ToolCalls);
    ASSERT_EQ(result->parts.size(), 1u);
    const auto& call = std::get<ToolCallPart>(result->parts[0]);
    EXPECT_EQ(call.tool_call_id, "a");
    EXPECT_EQ(call.tool_name, "f");
    // The mark travels inside the call's input, in place of the parsed arguments, and this helper
    // reads it back. For arguments in good order there would be no error to find, so the assertion
    // also proves that the mark was set.
    auto error = invalid_tool_arguments_error(call.tool_name, call.input);
    ASSERT_TRUE(error) << call.input.dump();
    EXPECT_TRUE(error->starts_with("Invalid tool arguments JSON for 'f': ")) << *error;
    EXPECT_GT(error->size(), std::string_view("Invalid tool arguments JSON for 'f': ").size()) << "the parser's message";
    EXPECT_TRUE(t.payloads("text_stream_error").empty());
  }
}

// Some servers send only the new text in each chunk, others the whole text so far. `new_text` is
// given the text gathered up to now and the next piece, and returns the part to append. For "Hi",
// "Hi there", "Hi there friend" it returns "Hi", " there" and " friend". For "ha", "ha" it returns
// both pieces whole, since an exact repeat alone proves nothing.
TEST(CompatAdapter, CumulativeDetectionKeepsGenuineDeltas) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  const Case cases[] = {
      {{"ha", "ha"}, "haha"},
      // Short chunks that extend the text settle nothing: the first that does
      // not repeat the text means deltas, a long repeat means cumulative.
      {{"1", "1."}, "1."},
      {{"Hi", "Hi there", "Hi there friend"}, "Hi there friend"},
      {{"Hi", "Hi there", "Hi there friend", "Hi there friend"}, "Hi there friend"},
      {{"Hi", "Hi!", " Bye", "Hi"}, "Hi! ByeHi"},
      {{"Hello there", "Hello there, friend", "Hello there, friend!", "Hello there, friend!"}, "Hello there, friend!"},
      {{"Hello there", " friend"}, "Hello there friend"},
      // An exact repeat before the stream was seen to resend its text is
      // text: the same line twice, three times.
      {{"Same line.\n", "Same line.\n", "Same line.\n"}, "Same line.\nSame line.\nSame line.\n"},
      {{"Hello there", "Hello there", "Hello there, friend"}, "Hello thereHello thereHello there, friend"},
  };
  for (const auto& c : cases) {
    std::string text;
    // The detector remembers what it has seen of a stream, so each case needs its own. The text
    // passed in must be the sum of its earlier returns, because that is what a piece is compared
    // with.
    CumulativeTextDetector detector;
    for (const auto& piece : c.pieces) text += detector.new_text(text, piece);
    EXPECT_EQ(text, c.text);
  }
  // 256 identical lines of 4 KB: a megabyte of text, not one line.
  const std::string line = std::string(4095, 'x') + "\n";
  std::string text;
  CumulativeTextDetector detector;
  for (int i = 0; i < 256; ++i) text += detector.new_text(text, line);
  EXPECT_EQ(text.size(), 256u * 4096u);
  // Exact repeats, however many, must not switch the detector to cumulative: from then on a
  // repeated line would be swallowed as text already received.
  EXPECT_FALSE(detector.cumulative());
}

TEST(CompatAdapter, ErrorStatusesAndBodiesInBothModes) {
  struct Case {
    int status;
    const char* body;
    const char* message;
    const char* kind;
  };
  // The provider's own words are used only when the body has them under "error". Plain text (429),
  // an empty body (500) and JSON of another shape (404) each fall back to a fixed sentence chosen
  // by the status.
  const Case cases[] = {
      {401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})", "Incorrect API key provided",
       "authentication"},
      {429, "slow down", "The provider is rate limiting requests. Please wait a moment and try again.", "rate_limited"},
      {500, "", "The AI service is currently unavailable. Please try again later.", "server"},
      {404, R"({"detail":"no"})", "The provider rejected the request. Please review the prompt or settings and try again.",
       "invalid_request"},
  };
  for (bool stream : {false, true}) {
    for (const auto& c : cases) {
      FakeHttpServer server;
      server.enqueue("/v1/chat/completions", ScriptedResponse::json(c.status, c.body));
      TestApp t;
      auto result = openai_compat_provider().execute(config_for(server, stream), t.app, {}, nullptr).await();
      ASSERT_FALSE(result);
      auto errors = t.payloads("text_stream_error");
      // One refusal, one event: the failure must not be reported a second time on its way up to
      // the caller.
      ASSERT_EQ(errors.size(), 1u);
      auto event = Json::parse(errors[0]);
      EXPECT_EQ(event["transport"], stream ? "stream" : "request");
      // A refused stream's body says why as a refused request's does: no
      // second request is sent to learn it.
      EXPECT_EQ(result.error().message, c.message) << c.status << " stream=" << stream;
      EXPECT_EQ(event["kind"], c.kind) << c.status << " stream=" << stream;
      EXPECT_EQ(server.request_count(), 1u);
    }
  }
}

// A refused answer keeps its status and the wait it asks for, streamed or
// not, whatever its body says: the retry is decided on them.
TEST(CompatAdapter, RefusedAnswerKeepsItsStatusAndRequestedWait) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    ProviderErrorKind kind;
    std::optional<std::int64_t> retry_after_ms;
  };
  // "Retry-After" counts seconds and the result is in milliseconds, so "3" gives 3000 and "0.5"
  // gives 500. When "retry-after-ms" is there too it wins: 1500, not the 2000 of the other header.
  // A date in place of a number gives no wait at all, and the error still keeps its status and
  // kind.
  const Case cases[] = {
      {429, {{"Retry-After", "3"}}, R"({"error":{"message":"Too many tokens per minute"}})",
       ProviderErrorKind::RateLimited, 3000},
      {429, {{"retry-after-ms", "1500"}, {"Retry-After", "2"}}, R"({"error":{"message":"Rate limit reached"}})",
       ProviderErrorKind::RateLimited, 1500},
      {503, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "", ProviderErrorKind::Server, std::nullopt},
      {500, {}, R"({"error":{"message":"boom internal failure"}})", ProviderErrorKind::Server, std::nullopt},
      {502, {{"Retry-After", "0.5"}}, "bad gateway", ProviderErrorKind::Server, 500},
  };
  for (bool stream : {false, true}) {
    for (const auto& c : cases) {
      FakeHttpServer server;
      auto refused = ScriptedResponse::json(c.status, c.body);
      refused.headers = c.headers;
      server.enqueue("/v1/chat/completions", refused);
      TestApp t;
      auto result = openai_compat_provider().execute(config_for(server, stream), t.app, {}, nullptr).await();
      ASSERT_FALSE(result);
      ASSERT_TRUE(result.error().error) << c.status;
      const auto& error = *result.error().error;
      EXPECT_EQ(error.kind, c.kind) << c.status << " stream=" << stream;
      EXPECT_EQ(error.status, c.status) << c.status << " stream=" << stream;
      EXPECT_EQ(error.retry_after_ms, c.retry_after_ms) << c.status << " stream=" << stream;
      EXPECT_FALSE(error.stream_format) << c.status;
    }
  }
}

// Only an answer that cannot be read as an event stream is a stream-format
// failure: a JSON answer to a streamed request, or bytes that are not UTF-8.
// An error event or a cut-off stream is not one.
TEST(CompatAdapter, OnlyAnUnreadableStreamIsAStreamFormatFailure) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    bool stream_format;
  };
  // The UTF-8 case sends a good chunk first, so the failure has to be recognised in the middle of
  // a stream and not just at its start. `sse_raw` sends bytes as given, each piece with a delay,
  // which is why these pieces carry their own "data: " and blank line.
  const Case cases[] = {
      {"json answer", ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"hi"}}]})"), true},
      {"not utf-8", ScriptedResponse::sse_raw({{0ms, "data: " + chunk(R"({"content":"a"})") + "\n\n"}, {0ms, "data: \xff\xfe\n\n"}}),
       true},
      {"error event", ScriptedResponse::sse({chunk(R"({"content":"a"})"), R"({"error":{"message":"overloaded"}})"}),
       false},
      {"cut off", ScriptedResponse::sse({chunk(R"({"content":"a"})")}), false},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.enqueue("/v1/chat/completions", c.response);
    TestApp t;
    auto result = openai_compat_provider().execute(config_for(server), t.app, {}, nullptr).await();
    ASSERT_FALSE(result) << c.name;
    ASSERT_TRUE(result.error().error) << c.name;
    EXPECT_EQ(result.error().error->stream_format, c.stream_format) << c.name << ": " << result.error().message;
  }
}

// An error object answered as plain JSON to a streamed request is that error,
// read from the body already in hand: not a stream-format failure, which the
// runtime would send again without streaming (a second paid call, whose
// answer would read as no known shape).
TEST(CompatAdapter, AJsonErrorAnsweredToAStreamIsThatError) {
  struct Case {
    const char* body;
    const char* message;
    const char* type;
  };
  // Without a message the error's type stands in for it, inside a fixed sentence. With one, the
  // message is passed on unchanged. The type stays readable in the error's details either way.
  const Case cases[] = {
      {R"({"error":{"type":"insufficient_quota"}})", "Provider returned an error: insufficient_quota",
       "insufficient_quota"},
      {R"({"error":{"message":"You exceeded your current quota.","type":"insufficient_quota","code":"insufficient_quota"}})",
       "You exceeded your current quota.", "insufficient_quota"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.enqueue("/v1/chat/completions", ScriptedResponse::json(200, c.body));
    TestApp t;
    auto result = openai_compat_provider().execute(config_for(server), t.app, {}, nullptr).await();
    ASSERT_FALSE(result) << c.body;
    ASSERT_TRUE(result.error().error) << c.body;
    const auto& error = *result.error().error;
    EXPECT_FALSE(error.stream_format) << c.body;
    EXPECT_EQ(error.message, c.message);
    ASSERT_TRUE(error.details) << c.body;
    EXPECT_EQ(error.details->value("type", ""), c.type);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(CompatAdapter, SingleAnswerShapes) {
  // An answer of more tiny values than the client builds (each would cost
  // some twenty times its size once built) is refused, not read.
  std::string crowded = R"({"choices":[{"message":{"content":"hi"}}],"pad":[0)";
  // The array already holds one 0, so this loop takes it to one value past the limit. The body is
  // still valid JSON with a readable "hi" in it, so nothing but the count can be the reason for
  // refusing it.
  for (std::size_t i = 0; i < MAX_PEER_JSON_VALUES; ++i) crowded += ",0";
  crowded += "]}";
  struct Case {
    std::string body;
    const char* text;  // empty: expect error starting with `error`
    const char* error;
  };
  // A refusal is used as the text when the content is empty. Content parts are joined, whether
  // their text is a plain string or sits under "value". "output_text" and the output list add up,
  // "x" then "y". The two "message" bodies differ only in "responseId", and without it the shape
  // is not accepted.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"","refusal":"no"}}]})", "no", ""},
      {R"({"choices":[{"message":{"content":[{"text":"a"},{"text":{"value":"b"}}]}}]})", "ab", ""},
      {R"({"output_text":"x","output":[{"type":"message","content":[{"text":"y"}]}]})", "xy", ""},
      {R"({"message":"m","provider":"p","responseId":"r"})", "m", ""},
      {R"({"message":"m","provider":"p"})", "",
       R"(OpenAI-compatible endpoint returned an unsupported response shape. Top-level keys: ["message", "provider"].)"},
      {"not json", "", "OpenAI-compatible endpoint returned invalid JSON: "},
      {crowded, "", "OpenAI-compatible endpoint returned invalid JSON: the text holds more than 2000000 JSON values"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.enqueue("/v1/chat/completions", ScriptedResponse::json(200, c.body));
    TestApp t;
    Collected collected;
    auto result = openai_compat_provider().execute(config_for(server, false), t.app, {}, collected.callback).await();
    // Tests the first character: an empty `text` marks a case that must fail.
    if (*c.text) {
      // The body is cut to 200 characters because the crowded one runs to millions.
      ASSERT_TRUE(result) << c.body.substr(0, 200) << ": " << result.error().message;
      EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, c.text);
    } else {
      ASSERT_FALSE(result) << c.body.substr(0, 200);
      EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
    }
    // The callback was passed in, yet a call without streaming must leave it unused and send the
    // page no text chunks.
    EXPECT_TRUE(collected.events.empty());
    EXPECT_TRUE(t.payloads("text_stream_chunk").empty());
  }
}

// The server pauses for good after one chunk, so only the cancel ends the
// call; its latency is measured by the streaming benchmark.
TEST(CompatAdapter, CancelStopsAPausedStream) {
  FakeHttpServer server;
  auto stalled = ScriptedResponse::sse_raw({{0ms, testing::sse_data(chunk(R"({"content":"a"})"))}});
  stalled.stall_after_pieces = true;
  server.enqueue("/v1/chat/completions", stalled);
  TestApp t;
  // Registered before the second thread starts, under the same two ids that `config_for` puts in
  // the config. With another key the cancel would not reach this call's token, and the await below
  // would have nothing to end it.
  CancellationRegistration registration(CancellationRegistry::global(), chat_completion_cancellation_key("conv-9", "req-1"));
  // The cancel has to come from another thread, as this one is blocked in `await`. Waiting for the
  // first chunk makes sure that a running stream is stopped and not a call that has yet to start.
  std::thread canceller([&] {
    // Once the call is in the paused stream: its first chunk has reached the page.
    t.wait_for_event("text_stream_chunk", 30s);
    CancellationRegistry::global().cancel(chat_completion_cancellation_key("conv-9", "req-1"));
  });
  auto result = openai_compat_provider().execute(config_for(server), t.app, registration.token(), nullptr).await();
  // Joined before the first ASSERT, which returns from the test when it fails: destroying a thread
  // that is still joinable would end the whole test program.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Request cancelled");
  EXPECT_EQ(t.payloads("text_stream_chunk").size(), 1u);  // the chunk before the pause reached the page
}

TEST(CompatAdapter, FirstItemLimitAndConnectionRefused) {
  FakeHttpServer server;
  auto slow = ScriptedResponse::sse({"[DONE]"});
  slow.delay_before_headers = 1s;
  server.enqueue("/v1/chat/completions", slow);
  TestApp t;
  auto config = config_for(server);
  auto built = build_compat_chat_request(config);
  ASSERT_TRUE(built);
  // Goes below `execute` because the time limits are a parameter here. With 100 ms allowed and
  // headers held back for 1 s, the limit is reached long before the server answers.
  auto result = stream_compat_chat(config, built->endpoint, write_compat_chat_body(built->body), config.api_key, t.app,
                                   {}, nullptr, StreamTimings{100ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Connection timed out (30s) - No response from provider");
  // At this level the failure is only returned. The "text_stream_error" event that other tests see
  // is not sent from here.
  EXPECT_TRUE(t.events.empty());

  RefusingLoopbackPort closed;
  auto refused = config_for(server, false);
  refused.options->base_url = "http://127.0.0.1:" + std::to_string(closed.port());
  auto failed = openai_compat_provider().execute(refused, t.app, {}, nullptr).await();
  ASSERT_FALSE(failed);
  // `at` throws when no event was recorded, so a missing report shows up as a failed test instead
  // of a read past the end.
  auto event = Json::parse(t.payloads("text_stream_error").at(0));
  EXPECT_EQ(event["error"], "Unable to connect to the local server. Make sure it's running and accessible.");
}

TEST(CompatRequest, EndpointsModelsAndMessages) {
  struct EndpointCase {
    const char* base;
    const char* endpoint;
  };
  // Trailing slashes go first. A bare host then gets "/v1/chat/completions", and a base ending in
  // "/v1" gets only "/chat/completions", so "/v1" is not doubled. The addresses that already name
  // a path below that, such as "/api/chat" or "/v1/models", are used as they stand.
  const EndpointCase endpoints[] = {
      {"http://h:8080/", "http://h:8080/v1/chat/completions"},
      {"http://h/v1/", "http://h/v1/chat/completions"},
      {"http://h/openai/v1", "http://h/openai/v1/chat/completions"},
      {"http://h/api/chat", "http://h/api/chat"},
      {"http://h/v1/models", "http://h/v1/models"},
      {"http://h/x/chat/completions///", "http://h/x/chat/completions"},
  };
  for (const auto& c : endpoints) EXPECT_EQ(compat_endpoint_text(c.base), c.endpoint);

  ProviderCallConfig c;
  // What follows "-model-" is the name, or else what follows the "custom-" prefix. A bare
  // "custom:" leaves an empty name and not the prefix itself. A `model_value` in the options goes
  // before all this and is trimmed: the model is still "custom:" when "mv" comes out.
  c.model = "custom:conn-model-gpt";
  EXPECT_EQ(compat_model_name(c), "gpt");
  c.model = "custom-llama";
  EXPECT_EQ(compat_model_name(c), "llama");
  c.model = "custom:";
  EXPECT_EQ(compat_model_name(c), "");
  c.options = ModelSettings{};
  c.options->model_value = "  mv  ";
  EXPECT_EQ(compat_model_name(c), "mv");

  // Mapping of the message kinds.
  ChatMessage mixed{ChatRole::User, {TextPart{"t", std::nullopt}, ImagePart{"data:image/png;base64,AA", "image/png", std::nullopt}}};
  // The next three differ in what is left once blanks and thinking are taken out. The user message
  // stays, with empty content. The blank assistant message is dropped. The assistant message with
  // a call stays, but without a "content" key.
  ChatMessage thinking_only{ChatRole::User, {ThinkingPart{"x", std::nullopt}}};
  ChatMessage blank_assistant{ChatRole::Assistant, {TextPart{" ", std::nullopt}}};
  ChatMessage assistant_call{ChatRole::Assistant,
                             {TextPart{" ", std::nullopt}, ToolCallPart{"c1", "f", Json::parse(R"({"b":1,"a":2})"), std::nullopt}}};
  // The same part type is sent in two ways: an https address goes out as "file_data", with a
  // filename taken from the last path segment without its query ("report.pdf"), while a plain id
  // goes out as "file_id".
  ChatMessage file{ChatRole::User, {FilePart{"https://x/y/report.pdf?sig=1", "application/pdf", std::nullopt},
                                    FilePart{"file-abc", "application/pdf", std::nullopt}}};
  EXPECT_EQ(json::dump(*map_compat_message(mixed)),
            R"({"content":[{"text":"t","type":"text"},{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"}],"role":"user"})");
  EXPECT_EQ(json::dump(*map_compat_message(thinking_only)), R"({"content":"","role":"user"})");
  EXPECT_FALSE(map_compat_message(blank_assistant));
  // Arguments are sent as a string holding JSON, not as an object. Their keys are sorted on the
  // way, so {"b":1,"a":2} becomes {"a":2,"b":1}.
  EXPECT_EQ(json::dump(*map_compat_message(assistant_call)),
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"f"},"id":"c1","type":"function"}]})");
  EXPECT_EQ(json::dump(*map_compat_message(file)),
            R"({"content":[{"file":{"file_data":"https://x/y/report.pdf?sig=1","filename":"report.pdf"},"type":"file"},{"file":{"file_id":"file-abc"},"type":"file"}],"role":"user"})");
  // "required" is passed on as a mode, while "lookup" is taken as the name of a tool to force. A
  // plain true means "auto".
  EXPECT_EQ(map_compat_tool_choice("required"), "required");
  EXPECT_EQ(json::dump(map_compat_tool_choice("lookup")), R"({"function":{"name":"lookup"},"type":"function"})");
  EXPECT_EQ(map_compat_tool_choice(true), "auto");

  // No messages and no prompt: the fallback request.
  ProviderCallConfig empty;
  auto fallback = openai_compat_provider().build_request(empty);
  EXPECT_EQ(fallback.url, "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_TRUE(fallback.headers.empty());
  EXPECT_TRUE(fallback.body.is_null());
}

TEST(ProviderRegistry, CustomConnectionChoice) {
  struct Case {
    std::uint8_t kind;
    const char* model;
    std::optional<std::string> connection, base, format;
    AdapterId expected;
  };
  const std::string unlimited(unlimited_plan_connection_id), responses(responses_connection_id);
  // Kind 5 is the one where the other fields decide. A slash in the model means OpenRouter, unless
  // the name starts with "connection-" or "model-" or a base address of another server is set. The
  // format "responses" is matched by exact case. The last rows show which field wins when two
  // disagree: the unlimited connection over the format, and the OpenRouter address over the
  // responses connection.
  const Case cases[] = {
      {0, "gpt", {}, {}, {}, AdapterId::OpenAI},
      {200, "gpt", {}, {}, {}, AdapterId::OpenAI},
      {4, "llama", {}, {}, {}, AdapterId::Groq},
      {5, "custom:vendor/model", {}, {}, {}, AdapterId::OpenRouter},
      {5, "custom:connection-x/y", {}, {}, {}, AdapterId::OpenAICompat},
      {5, "model-a/b", {}, {}, {}, AdapterId::OpenAICompat},
      {5, "vendor/model", {}, "http://127.0.0.1:1234", {}, AdapterId::OpenAICompat},
      {5, "m", {}, {}, "responses", AdapterId::OpenAI},
      {5, "m", {}, {}, "Responses", AdapterId::OpenAICompat},
      {5, "m", unlimited, {}, "responses", AdapterId::OpenRouter},
      {5, "m", responses, "https://openrouter.ai/api/v1", {}, AdapterId::OpenRouter},
      {5, "custom:", {}, {}, {}, AdapterId::OpenAICompat},
  };
  for (const auto& c : cases) {
    ProviderCallConfig config;
    config.model = c.model;
    // Options are made only for rows that set one of them, so the other rows also check that the
    // choice works on a config with no options at all.
    if (c.connection || c.base || c.format) {
      config.options = ModelSettings{};
      config.options->connection_id = c.connection;
      config.options->base_url = c.base;
      config.options->api_format = c.format;
    }
    // Compares addresses, not contents: the registry has to hand out the one shared instance of
    // the adapter and not an equal copy.
    EXPECT_EQ(&provider_for_kind(c.kind, config), &adapter(c.expected)) << c.model;
  }
  // The chosen adapter reports its own kind, 0 for OpenAI, and not the 5 that was asked for.
  EXPECT_EQ(provider_for_kind(5, ProviderCallConfig{.model = "m", .options = ModelSettings{.api_format = "responses"}}).kind(), 0);
}

}  // namespace
}  // namespace zarvo::providers::openai_compat
