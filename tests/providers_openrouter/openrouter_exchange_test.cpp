/*
 * Exercises the OpenRouter adapter through a local scripted HTTP server, for streamed and for
 * whole answers. Each test queues a response, runs one call and compares the returned result with
 * the events given to the callback and the payloads sent to the page. Much of it is about where
 * success ends and failure begins: cut-off or silent streams, refusals, empty answers, broken tool
 * arguments and cancellation. The last test calls the error classifier directly, without a server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_messages.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_errors.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_provider.h"
#include "commands/agent/providers/tool_arguments.h"
#include "providers/provider_test_app.h"
#include "providers/refusal_test_support.h"
#include "support/fake_http_server.h"
#include "support/stream_event_collector.h"
#include "support/temp_dir.h"

namespace zarvo::providers::openrouter {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

constexpr const char* path = "/api/v1/chat/completions";

using Collected = testing::StreamEventCollector;

// The server is declared before the environment guard because the guard needs its address. Tests
// create a fixture of their own, some one per table row, so that request counts and payload lists
// start empty.
struct Fixture {
  FakeHttpServer server;
  testing::ScopedEnv env{"ZARVO_OPENROUTER_BASE_URL", server.base_url()};
  TestApp t;
  Collected collected;

  // The "custom:" prefix is removed before sending, which leaves "deepseek/deepseek-r1". The
  // options are set here so that a test can assign a connection id through them without first
  // checking that they exist.
  ProviderCallConfig config(bool stream = true) {
    ProviderCallConfig c;
    c.model = "custom:deepseek/deepseek-r1";
    c.request_id = "req-or-1";
    c.api_key = "sk-or";
    c.stream = stream;
    c.messages = {ChatMessage{ChatRole::User, {TextPart{"Weather?", std::nullopt}}}};
    c.tools = std::vector<Tool>{{"function", {"get_weather", "w", Json::parse(R"({"type":"object"})")}, std::string("mcp-1"), std::nullopt}};
    c.options = ModelSettings{};
    c.options->custom_headers = std::vector<CustomHeader>{{"HTTP-Referer", "https://zarvo.app"}};
    return c;
  }
  // The token is taken by value. The cancellation tests cancel their own copy while this call is
  // blocked, so copies have to share one state.
  ProviderResult run(ProviderCallConfig c, framework::CancellationToken cancel = {}) {
    OpenRouterProvider provider(OpenRouterStreamTimings{3000ms});
    return provider.execute(std::move(c), t.app, cancel, collected.callback).await();
  }
};

// Wraps a raw JSON delta in a complete stream chunk. The tail lands after the choices array at the
// top level of the chunk, so it must start with a comma: ,"error":null gives
// "choices":[...],"error":null.
std::string delta(const char* d, const char* tail = "") {
  return std::string(R"({"id":"gen-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)") + d + "}]" + tail + "}";
}

// One stream carries everything at once: readable and encrypted reasoning, repeated text, a
// citation, two interleaved tool calls, and usage in a chunk ahead of the finish reason.
TEST(OpenRouterStream, StreamsReasoningTextCitationsAndToolCalls) {
  Fixture f;
  f.server.enqueue(
      path,
      ScriptedResponse::sse({
          delta(R"({"role":"assistant","reasoning_details":[{"type":"reasoning.text","text":"Need the forecast.","signature":"rs-1"}]})"),
          delta(R"({"reasoning_details":[{"type":"reasoning.encrypted","data":"enc"}]})"),
          // Deltas are deltas: a piece that repeats the text so far is new text.
          delta(R"({"content":"ha"})"), delta(R"({"content":"ha"})"),
          delta(R"({"content":"","annotations":[{"type":"url_citation","url_citation":{"url":"https://w.example","title":"W"}}]})"),
          delta(R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"get_weather","arguments":"{\"city\":"}}]})"),
          delta(R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"other","arguments":""}}]})"),
          delta(R"({"tool_calls":[{"index":1,"function":{"arguments":"\"Paris\"}"}}]})"),
          delta(R"({})", R"(,"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}})"),
          R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
          "[DONE]",
      }));
  auto result = f.run(f.config());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->form, ProviderResponse::Form::ToolCalls);
  ASSERT_EQ(result->parts.size(), 3u);
  // The text comes first, before the calls. Its signature field holds the reasoning details of
  // both chunks, joined into one array behind a marker.
  auto lead = std::get<TextPart>(result->parts[0]);
  EXPECT_EQ(lead.text, "haha");
  EXPECT_EQ(lead.thought_signature,
            std::string(reasoning_details_marker) +
                R"([{"signature":"rs-1","text":"Need the forecast.","type":"reasoning.text"},{"data":"enc","type":"reasoning.encrypted"}])");
  // Index order, whatever the arrival order; every call carries the first
  // reasoning signature.
  EXPECT_EQ(std::get<ToolCallPart>(result->parts[1]), (ToolCallPart{"call_a", "other", Json::object(), std::string("rs-1")}));
  // The arguments came in two pieces, {"city": and "Paris"}. The second piece has neither id nor
  // name, so the index 1 is all that ties it to its call.
  EXPECT_EQ(std::get<ToolCallPart>(result->parts[2]),
            (ToolCallPart{"call_b", "get_weather", Json{{"city", "Paris"}}, std::string("rs-1")}));

  auto request = f.server.last_request();
  EXPECT_EQ(request.header("authorization"), "Bearer sk-or");
  EXPECT_EQ(request.header("http-referer"), "https://zarvo.app");
  EXPECT_FALSE(request.json_body().contains("debug"));
  EXPECT_EQ(request.json_body()["model"], "deepseek/deepseek-r1");

  using namespace stream_event;
  // The chunk that carries the citation has empty content and must not produce a third text event.
  EXPECT_EQ(f.collected.of<TextDelta>(), (std::vector<TextDelta>{{"ha"}, {"ha"}}));
  // The id is built from the request id. The encrypted reasoning has no readable text and gives no
  // event of its own.
  EXPECT_EQ(f.collected.of<ThinkingDelta>(), (std::vector<ThinkingDelta>{{"thinking-req-or-1", "Need the forecast."}}));
  EXPECT_EQ(f.collected.of<ThinkingEnd>().size(), 1u);
  // Pending events follow arrival, so call_b comes before call_a, the reverse of the result's
  // order. The later argument piece for call_b does not announce it again.
  EXPECT_EQ(f.collected.of<ToolCallPending>(),
            (std::vector<ToolCallPending>{{"call_b", "get_weather", "mcp-1"}, {"call_a", "other", "unknown"}}));
  auto results = f.collected.of<WebSearchResults>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].sources, (std::vector<WebSearchSource>{{"https://w.example", "W"}}));
  ASSERT_EQ(f.collected.of<Completion>().size(), 1u);
  // Of the 100 prompt tokens 30 were cached, so 100 - 30 = 70 are uncached.
  EXPECT_EQ(f.collected.of<Completion>()[0],
            (Completion{TokenUsageProjection{100, 20, 70, std::nullopt, 30, 30}, FinishReason::ToolCalls}));

  auto chunks = f.t.payloads("text_stream_chunk");
  ASSERT_EQ(chunks.size(), 5u);  // fence, reasoning, fence, "ha", "ha"
  // The page receives the reasoning as a fenced block inside its text. The typed events carry no
  // fences: there, reasoning and text are separate kinds.
  EXPECT_EQ(json::parse(chunks[0])->at("textDelta"), "\n\n```block:reasoning|Thinking\n");
  EXPECT_EQ(json::parse(chunks[2])->at("textDelta"), "\n```\n\n");
  // The usage value that is unset in the completion event has no key here, rather than a null.
  EXPECT_EQ(f.t.payloads("text_stream_done")[0],
            R"({"requestId":"req-or-1","finishReason":"toolCalls","usage":{"inputTokens":100,"outputTokens":20,"uncachedInputTokens":70,"cacheReadTokens":30,"cachedTokens":30}})");
}

// A stream may close without "[DONE]" once the finish reason is out; one that
// closes before it was cut off: a transport failure the run may retry, never
// the start of an answer passed off as the whole of it.
TEST(OpenRouterStream, StreamClosedAfterTheFinishReasonIsAnAnswerAndBeforeItAnInterruption) {
  const std::string reasoning = delta(R"({"reasoning":"Thinking hard."})");
  {
    Fixture f;
    // A usage chunk often comes near the end of a stream, but it does not count as the finish:
    // without a finish reason the answer is treated as cut off.
    f.server.enqueue(path, ScriptedResponse::sse({reasoning, delta(R"({})", R"(,"usage":{"prompt_tokens":5,"completion_tokens":1})")}));
    auto result = f.run(f.config());
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().error) << result.error().message;
    EXPECT_EQ(result.error().error->kind, ProviderErrorKind::Transport);
    // The bytes that did arrive were well formed, so this must not be reported as a format error.
    EXPECT_FALSE(result.error().error->stream_format);
    EXPECT_EQ(result.error().error->message, stream_ended_message);
    EXPECT_TRUE(f.t.payloads("text_stream_done").empty());
    EXPECT_TRUE(f.collected.of<stream_event::Completion>().empty());
    auto errors = f.t.payloads("text_stream_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(json::parse(errors[0])->at("kind"), "transport");
  }
  {
    Fixture f;
    f.server.enqueue(path, ScriptedResponse::sse({reasoning, R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
    auto result = f.run(f.config());
    ASSERT_TRUE(result) << result.error().message;
    // With reasoning and no other text, the fenced reasoning itself becomes the answer's text. In
    // the test above, where real text exists, the answer leaves the reasoning out.
    EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "\n\n```block:reasoning|Thinking\nThinking hard.\n```\n\n");
    EXPECT_TRUE(f.t.payloads("text_stream_error").empty());
    // No usage chunk came, so the counts are zero rather than missing.
    EXPECT_EQ(f.t.payloads("text_stream_done")[0],
              R"({"requestId":"req-or-1","finishReason":"stop","usage":{"inputTokens":0,"outputTokens":0}})");
  }
}

// A refusal keeps its status and the wait the service asked for, streamed or
// not: the run's retry is decided on them, not on the wording of the body.
TEST(OpenRouterExchange, RefusalKeepsItsStatusAndRequestedWait) {
  // Both transports go through the same check, and the label passed along tells which of them
  // failed.
  for (bool stream : {true, false}) {
    Fixture f;
    f.server.enqueue(path, rate_limit_asking_for_a_wait(R"({"error":{"code":429,"message":"Rate limit exceeded"}})"));
    auto result = f.run(f.config(stream));
    expect_rate_limit_with_its_wait(result, stream ? "streamed" : "whole");
  }
}

// Some servers put "error": null in every chunk: no error is no failure.
TEST(OpenRouterStream, NullErrorBesideTheChoicesIsNoFailure) {
  Fixture f;
  // These chunks have no finish reason either; here "[DONE]" alone is enough to make the answer
  // complete.
  f.server.enqueue(path, ScriptedResponse::sse({delta(R"({"content":"fi"})", R"(,"error":null)"),
                                                delta(R"({"content":"ne"})", R"(,"error":null)"), "[DONE]"}));
  auto result = f.run(f.config());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "fine");
  EXPECT_TRUE(f.t.payloads("text_stream_error").empty());
}

// Whatever the cause, a failed stream must give one request, one error for the page, and neither a
// "done" payload nor a completion event.
TEST(OpenRouterStream, FailureTable) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::optional<std::string> connection;
    std::string kind;
    std::string message;  // of the classified error (or the plain failure text)
  };
  // The hosted plan's connection id turns a 403 about the key limit into a rate limit with its own
  // wording. A 402 without JSON gets a general sentence. The error chunk arrives after the text
  // "par" and still fails the call; its message is dug out of the nested raw JSON and prefixed
  // with the provider's name, giving "Groq: overloaded". Content made only of spaces counts as
  // empty.
  const Case cases[] = {
      {"401 with an error object",
       ScriptedResponse::json(401, R"({"error":{"code":401,"message":"No auth credentials found"}})"), std::nullopt,
       "authentication", "No auth credentials found"},
      {"403 key limit on the hosted plan",
       ScriptedResponse::json(403, R"j({"error":{"code":403,"message":"Key limit exceeded (monthly limit)"}})j"),
       std::string(unlimited_plan_connection_id), "rate_limited", "Fair usage limit reached for Zarvo AI Plan"},
      {"402 without JSON", ScriptedResponse::text(402, "text/plain", "Payment Required"), std::nullopt,
       "invalid_request", "The provider rejected the request. Please review the prompt or settings and try again."},
      {"error chunk in the stream",
       ScriptedResponse::sse({delta(R"({"content":"par"})"),
                              R"({"error":{"code":"server_error","message":"Provider returned error","metadata":{"provider_name":"Groq","raw":"{\"error\":{\"message\":\"overloaded\"}}"}}})"}),
       std::nullopt, "server", "Groq: overloaded"},
      {"nothing at all", ScriptedResponse::sse({delta(R"({"content":"  "})"), "[DONE]"}), std::nullopt, "server",
       "Provider returned empty response. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.enqueue(path, c.response);
    auto config = f.config();
    config.options->connection_id = c.connection;
    auto result = f.run(config);
    ASSERT_FALSE(result);
    // One request only: a refused answer's body is read, not asked for again.
    EXPECT_EQ(f.server.request_count(), 1u);
    EXPECT_TRUE(f.t.payloads("text_stream_done").empty());
    EXPECT_TRUE(f.collected.of<stream_event::Completion>().empty());
    auto errors = f.t.payloads("text_stream_error");
    // Stops the test before the first element is read when no error was sent.
    ASSERT_EQ(errors.size(), 1u);
    auto page = *json::parse(errors[0]);
    EXPECT_EQ(page["kind"], c.kind);
    // Only the beginning is compared, so a message may go on after the expected words.
    EXPECT_TRUE(page["error"].get<std::string>().starts_with(c.message)) << page["error"];
    // A classified error turns the caller's message into a JSON document, whose text must agree
    // with what the page was shown. Without a classified error the message is not parsed.
    if (result.error().error) {
      auto text = *json::parse(result.error().message);
      EXPECT_EQ(text["provider"], "openrouter");
      EXPECT_EQ(text["message"], page["error"]);
    }
  }
}

// A stream that falls silent after its first event fails once the silence
// passes the limit, as a transport failure the run may retry.
TEST(OpenRouterStream, SilenceAfterTheFirstEventFailsTheCall) {
  // Lowers the silence limit to 200 ms for this test alone, and does so before the call starts.
  testing::ScopedEnv silence("ZARVO_PROVIDER_STREAM_SILENCE_MS", "200");
  Fixture f;
  auto stalled = ScriptedResponse::sse({delta(R"({"content":"a"})")});
  // The connection stays open after the first event. If it closed, the test would exercise a
  // cut-off stream and not a silent one.
  stalled.stall_after_pieces = true;
  f.server.enqueue(path, stalled);
  auto result = f.run(f.config());
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().error) << result.error().message;
  EXPECT_EQ(result.error().error->kind, ProviderErrorKind::Transport);
  EXPECT_TRUE(f.t.payloads("text_stream_done").empty());
  // Returning an error is not enough: the client must also drop the connection, which the server
  // sees as a disconnect.
  EXPECT_TRUE(f.server.wait_for_disconnect(10s)) << "the stalled transfer stays open";
}

// The two chunks are 5 s apart and the token is cancelled after 300 ms. Finishing in under 3 s
// therefore shows that the call did not wait for the second chunk.
TEST(OpenRouterStream, CancellationAbortsAWaitAtOnce) {
  Fixture f;
  f.server.enqueue(path, ScriptedResponse::sse({delta(R"({"content":"a"})"), delta(R"({"content":"b"})")}, 5s));
  framework::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto result = f.run(f.config(), cancel);
  // Join before the first assertion: a failed ASSERT returns at once, and destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(f.t.payloads("text_stream_done").empty());
}

// The reasoning of a whole answer is kept in the signature field and not mixed into the text,
// which stays "Sunny.".
TEST(OpenRouterAnswer, TextWithReasoningAndCitations) {
  Fixture f;
  f.server.enqueue(
      path,
      ScriptedResponse::json(
          200,
          R"({"id":"gen-2","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"Sunny.",)"
          R"("reasoning_details":[{"type":"reasoning.text","text":"t"}],)"
          R"("annotations":[{"type":"url_citation","url_citation":{"url":"https://a","title":"A1"}},)"
          R"({"type":"url_citation","url_citation":{"url":"https://a","title":"A2"}},{"type":"url_citation","url_citation":{"url":"https://b"}}]}}],)"
          R"("usage":{"prompt_tokens":9,"completion_tokens":2}})"));
  auto result = f.run(f.config(false));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(std::get<TextPart>(result->parts[0]),
            (TextPart{"Sunny.", std::string(reasoning_details_marker) + R"([{"text":"t","type":"reasoning.text"}])"}));
  EXPECT_FALSE(f.server.last_request().json_body()["stream"].get<bool>());
  using namespace stream_event;
  auto starts = f.collected.of<WebSearchStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].id.starts_with("search-"));
  EXPECT_EQ(f.collected.of<WebSearchResults>()[0].sources, (std::vector<WebSearchSource>{{"https://a", "A2"}}));
  // A successful whole answer sends nothing to the page; what the caller needs is in the result
  // and the callback's events.
  EXPECT_TRUE(f.t.names().empty());
}

// Covers which signature a call gets. c1 has none of its own and takes the encrypted data, while
// c3 keeps "own". c2 has no function and is dropped.
TEST(OpenRouterAnswer, ToolCallsTakeTheEncryptedSignature) {
  Fixture f;
  f.server.enqueue(path, ScriptedResponse::json(200, R"({"choices":[{"message":{"content":null,
      "reasoning_details":[{"type":"reasoning.encrypted","data":"enc-1"}],
      "tool_calls":[{"id":"c1","function":{"name":"get_weather","arguments":" "}},{"id":"c2"},
                    {"id":"c3","thought_signature":"own","function":{"name":"g","arguments":"{\"x\":1}"}}]}}]})"));
  auto result = f.run(f.config(false));
  ASSERT_TRUE(result) << result.error().message;
  // The lead text plus two calls. The text part is there although the content is null, because it
  // carries the reasoning details.
  ASSERT_EQ(result->parts.size(), 3u);
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).thought_signature,
            std::string(reasoning_details_marker) + R"([{"data":"enc-1","type":"reasoning.encrypted"}])");
  // Arguments made of a single space mean no arguments, so the call gets an empty object and is
  // not marked as invalid.
  EXPECT_EQ(std::get<ToolCallPart>(result->parts[1]), (ToolCallPart{"c1", "get_weather", Json::object(), std::string("enc-1")}));
  EXPECT_EQ(std::get<ToolCallPart>(result->parts[2]), (ToolCallPart{"c3", "g", Json{{"x", 1}}, std::string("own")}));
}

// Arguments that are not JSON mark the call for the model to correct; the
// answer itself stands, streamed or whole.
TEST(OpenRouterExchange, ArgumentsThatAreNotJsonMarkTheCall) {
  struct Case {
    const char* name;
    bool stream;
    ScriptedResponse response;
  };
  // The streamed arguments "{oops" and the whole answer's "{" both fail to parse, and both must
  // lead to the same marked call.
  const Case cases[] = {
      {"stream", true,
       ScriptedResponse::sse({delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{oops"}}]})"),
                              R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"})},
      {"whole answer", false,
       ScriptedResponse::json(200, R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{"}}]}}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.enqueue(path, c.response);
    auto result = f.run(f.config(c.stream));
    ASSERT_TRUE(result) << result.error().message;
    // Without text or reasoning details there is no lead part, so the call is the only one.
    ASSERT_EQ(result->parts.size(), 1u);
    const auto& call = std::get<ToolCallPart>(result->parts[0]);
    EXPECT_EQ(call.tool_call_id, "c");
    // The marker travels inside the call's input, and this helper turns it into the error text for
    // the tool's name. It yields nothing for input that is not marked.
    auto error = invalid_tool_arguments_error(call.tool_name, call.input);
    ASSERT_TRUE(error) << call.input.dump();
    EXPECT_TRUE(error->starts_with("Invalid tool arguments JSON for 'f': ")) << *error;
    EXPECT_TRUE(f.t.payloads("text_stream_error").empty());
  }
}

// Refusals are classified and reach the page. A 200 answer that lacks choices or a message fails
// with a plain text and sends the page nothing, which is why the expected kind is optional.
TEST(OpenRouterAnswer, FailureTable) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string message;              // prefix of the failure text
    std::optional<std::string> kind;  // of "text_stream_error"
  };
  // Expected messages are prefixes, so the 400 case can stop just before the raw error's content.
  // The numeric code 400 appears there as the string "400".
  const Case cases[] = {
      {"401 without JSON", ScriptedResponse::text(401, "text/plain", "nope"),
       R"({"details":{"connection_id":"conn-7","reason":"authentication"},"kind":"authentication","message":"Invalid API key. Check your credentials and try again.","provider":"openrouter"})",
       "authentication"},
      {"400 with upstream metadata",
       ScriptedResponse::json(400, R"({"error":{"code":400,"message":"Provider returned error","metadata":{"raw":"context length exceeded: 9000 > 8192"}}})"),
       R"({"details":{"connection_id":"conn-7","error_code":"400","metadata":{"raw":"context length exceeded: 9000 > 8192"},"raw_error":)",
       "invalid_request"},
      {"no choices", ScriptedResponse::json(200, R"({"choices":[]})"), "No choices in response", std::nullopt},
      {"no message", ScriptedResponse::json(200, R"({"choices":[{}]})"), "No message in choice", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.enqueue(path, c.response);
    auto config = f.config(false);
    // The id set here has to come back in the error details, as the expected texts show.
    config.options->connection_id = "conn-7";
    auto result = f.run(config);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    auto errors = f.t.payloads("text_stream_error");
    // An unset kind means that the page must get no error at all, not just one of another kind.
    ASSERT_EQ(errors.size(), c.kind ? 1u : 0u);
    if (c.kind) {
      EXPECT_EQ(json::parse(errors[0])->at("kind"), *c.kind);
    }
  }
}

TEST(OpenRouterAnswer, CancellationStopsASingleAnswer) {
  Fixture f;
  auto slow = ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"late"}}]})");
  // The server holds back even the headers for 5 s, so the token has to break the wait for the
  // response itself and not a read of the body.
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
  EXPECT_EQ(result.error().message, "Request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Feeds the classifier a status and an error object, and checks the kind and the message it picks
// from them.
TEST(OpenRouterErrors, Classification) {
  struct Case {
    std::uint16_t status;
    const char* error;
    ProviderErrorKind kind;
    const char* message;
  };
  // The text inside raw JSON metadata wins over the general message, giving "Azure: Bad input.",
  // while raw HTML is not used and leaves "Unknown error". Context problems get the "Context too
  // long: " prefix. The wording can outweigh the status: a 500 that says "Too Many Requests" is a
  // rate limit. A 402 with an error object counts as authentication, and status 0 falls to the
  // server kind.
  const Case cases[] = {
      {400, R"({"message":"Provider returned error","metadata":{"provider_name":"Azure","raw":"{\"error\":{\"message\":\"Bad input.\"}}"}})",
       ProviderErrorKind::InvalidRequest, "Azure: Bad input."},
      {400, R"({"message":" ","metadata":{"raw":"<html>busy</html>"}})", ProviderErrorKind::InvalidRequest, "Unknown error"},
      {400, R"({"code":"invalid_prompt","message":"over the token limit"})", ProviderErrorKind::InvalidRequest,
       "Context too long: over the token limit"},
      {400, R"({"code":"context_length_exceeded","message":"m"})", ProviderErrorKind::InvalidRequest, "Context too long: m"},
      {500, R"({"message":"Too Many Requests"})", ProviderErrorKind::RateLimited, "Too Many Requests"},
      {503, R"({"code":"other","message":"m"})", ProviderErrorKind::Server, "m"},
      {402, R"({"message":"m"})", ProviderErrorKind::Authentication, "m"},
      {418, R"({"message":"m"})", ProviderErrorKind::InvalidRequest, "m"},
      {0, R"({"message":"m"})", ProviderErrorKind::Server, "m"},
  };
  for (const auto& c : cases) {
    auto e = classify_openrouter_error(c.status, Json::parse(c.error), std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.error;
    EXPECT_EQ(e.message, c.message) << c.error;
  }
  // The limit message is recognised whatever its letter case, and the details name the plan's fair
  // use as the reason.
  auto fair = classify_openrouter_error(0, Json::parse(R"({"message":"KEY LIMIT EXCEEDED"})"),
                                        std::string(unlimited_plan_connection_id));
  EXPECT_EQ(fair.details, Json::parse(R"({"reason":"unlimited_plan_fair_use"})"));
  // The raw error here is a plain string and not an object, and no connection id is given. With
  // nothing to record, the details must stay unset instead of becoming an empty object.
  ProviderError bare{"m", Json("text"), ProviderErrorKind::Server};
  attach_openrouter_error_details(bare, std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(bare.details);
}

}  // namespace
}  // namespace zarvo::providers::openrouter
