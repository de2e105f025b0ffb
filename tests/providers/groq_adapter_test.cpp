/*
 * Runs the Groq provider against a scripted HTTP server and checks the parts it returns, the
 * errors it reports and the events the app receives. Each test that calls execute first starts a
 * server and points ZARVO_GROQ_BASE_URL at it, then queues a response where one is needed, and
 * awaits the result. Streamed and whole answers go through the same call, chosen by the config's
 * stream flag. The last test needs no server: it calls the request and message builders directly
 * and compares their JSON.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/adapters/groq/groq_provider.h"
#include "commands/agent/providers/tool_arguments.h"
#include "providers/provider_test_app.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::providers::groq {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

// Replies are queued under this path while the environment variable holds only the server's base
// URL, so the provider has to append the path itself.
constexpr const char* groq_path = "/openai/v1/chat/completions";

// The smallest request that builds: one user message with one text part. Tests alter the returned
// copy to reach other cases.
ProviderCallConfig groq_config(bool stream = true) {
  ProviderCallConfig c;
  c.model = "groq:llama-3.3";
  c.request_id = "g1";
  c.messages = {ChatMessage{ChatRole::User, {TextPart{"hi", std::nullopt}}}};
  c.api_key = "gk";
  c.stream = stream;
  return c;
}

TEST(GroqAdapter, StreamsAndAssemblesToolCallsWithBlankArguments) {
  FakeHttpServer server;
  testing::ScopedEnv env("ZARVO_GROQ_BASE_URL", server.base_url());
  // Index 1 arrives before index 0, and index 0 comes in two pieces, `{"k":` and `2}`, which only
  // parse once joined. The result must be ordered by index, not by arrival.
  server.enqueue(groq_path,
                 ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"a"}}]})",
                                        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"x","function":{"name":"f","arguments":""}}]}}]})",
                                        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"g","arguments":"{\"k\":"}}]}}]})",
                                        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"2}"}}]}}]})",
                                        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":3}})",
                                        "[DONE]"}));
  TestApp t;
  auto result = groq_provider().execute(groq_config(), t.app, {}, nullptr).await();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->parts.size(), 3u);  // "a" then calls 0 and 1
  auto call0 = std::get<ToolCallPart>(result->parts[1]);
  auto call1 = std::get<ToolCallPart>(result->parts[2]);
  // No fragment for index 0 carried an id, so the provider makes one from the index.
  EXPECT_EQ(call0.tool_call_id, "groq_tool_call_0");
  EXPECT_EQ(call0.input, Json::parse(R"({"k":2})"));
  EXPECT_EQ(call1.input, Json::object());  // blank arguments mean no arguments
  // The "groq:" prefix of the configured model is dropped before sending.
  EXPECT_EQ(server.last_request().json_body()["model"], "llama-3.3");
  // The list is exact: the one text delta gives one chunk event, and the tool call fragments give
  // none.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"text_stream_chunk", "text_stream_done"}));
  EXPECT_EQ(t.payloads("text_stream_done")[0],
            R"({"requestId":"g1","finishReason":"toolCalls","usage":{"inputTokens":9,"outputTokens":3}})");
}

// Arguments that are not JSON mark the call; the answer stands.
TEST(GroqAdapter, ArgumentsThatAreNotJsonMarkTheCall) {
  struct Case {
    bool stream;
    ScriptedResponse response;
  };
  // The same bad arguments come once as a stream and once as a whole answer, since both ways must
  // end in the same marked call.
  const Case cases[] = {
      {true, ScriptedResponse::sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"g","arguments":"not json {"}}]}}]})",
                                    R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"})},
      {false, ScriptedResponse::json(200, R"({"choices":[{"message":{"tool_calls":[{"id":"x","function":{"name":"g","arguments":"not json {"}}]}}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream ? "stream" : "whole answer");
    FakeHttpServer server;
    testing::ScopedEnv env("ZARVO_GROQ_BASE_URL", server.base_url());
    server.enqueue(groq_path, c.response);
    TestApp t;
    auto result = groq_provider().execute(groq_config(c.stream), t.app, {}, nullptr).await();
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->parts.size(), 1u);
    const auto& call = std::get<ToolCallPart>(result->parts[0]);
    // The mark travels inside the call's input, so execute still succeeds and the error text is
    // recovered from the input afterwards.
    auto error = invalid_tool_arguments_error(call.tool_name, call.input);
    ASSERT_TRUE(error) << call.input.dump();
    EXPECT_TRUE(error->starts_with("Invalid tool arguments JSON for 'g': ")) << *error;
  }
}

TEST(GroqAdapter, FailuresTable) {
  struct Case {
    bool stream;
    ScriptedResponse response;
    const char* error;
    // Every event name expected, in order; an empty list means the failure is told only through
    // the result.
    std::vector<std::string> events;
  };
  // A 401 emits a chunk event before its error when streaming, but only the error otherwise. A 200
  // whose body lacks choices or a message emits nothing.
  std::vector<Case> cases = {
      {true, ScriptedResponse::sse({"[DONE]"}), "Groq API completed but returned no content", {"text_stream_error"}},
      {true, ScriptedResponse::json(401, "{}"), "Invalid API key. Check your credentials and try again.",
       {"text_stream_chunk", "text_stream_error"}},
      {false, ScriptedResponse::json(401, "{}"), "Invalid API key. Check your credentials and try again.",
       {"text_stream_error"}},
      {false, ScriptedResponse::json(200, R"({"choices":[]})"), "No choices in response", {}},
      {false, ScriptedResponse::json(200, R"({"choices":[{}]})"), "No message in choice", {}},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    testing::ScopedEnv env("ZARVO_GROQ_BASE_URL", server.base_url());
    server.enqueue(groq_path, c.response);
    // A new app for each row keeps one row's events out of the next row's list.
    TestApp t;
    auto result = groq_provider().execute(groq_config(c.stream), t.app, {}, nullptr).await();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(t.names(), c.events) << c.error;
  }
}

TEST(GroqAdapter, NoMessagesNorPromptFailsWithTheBuildError) {
  FakeHttpServer server;
  testing::ScopedEnv env("ZARVO_GROQ_BASE_URL", server.base_url());
  TestApp t;
  auto config = groq_config();
  config.messages.clear();
  auto result = groq_provider().execute(config, t.app, {}, nullptr).await();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Request must contain either 'messages' or a 'prompt'.");
  // The config is refused before anything is sent.
  EXPECT_EQ(server.request_count(), 0u);
  // For the same config build_request reports no error and returns an empty request: no headers
  // and a null body.
  auto fallback = groq_provider().build_request(config);
  EXPECT_TRUE(fallback.headers.empty());
  EXPECT_TRUE(fallback.body.is_null());
}

TEST(GroqRequest, BodyAndHeaders) {
  auto config = groq_config(true);
  config.messages.clear();
  config.prompt = "p";
  config.system_prompt = "  sys";
  // A list that is set but empty is still written, as "tools":[].
  config.tools = std::vector<Tool>{};
  // With no key the Authorization header is still present, ending after "Bearer ".
  config.api_key.reset();
  auto request = build_groq_request(config);
  // Compared as text, so key order counts. The system prompt keeps its leading spaces and stays a
  // plain string, while the prompt becomes a user message holding an array of text parts.
  EXPECT_EQ(json::dump(request.body),
            R"({"messages":[{"content":"  sys","role":"system"},{"content":[{"text":"p","type":"text"}],"role":"user"}],"model":"llama-3.3","stream":true,"tools":[]})");
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer "},
                                                                               {"Content-Type", "application/json"}}));
  // Each tool result becomes a message of its own, so these two messages map to three: results "a"
  // and "b", then the assistant's call. With no text, the assistant's content is an empty string,
  // and its arguments are JSON written as a string.
  std::vector<ChatMessage> messages = {
      ChatMessage{ChatRole::Tool, {ToolResultPart{"a", "t", "x", false, std::nullopt}, ToolResultPart{"b", "t", "y", false, std::nullopt}}},
      ChatMessage{ChatRole::Assistant, {ToolCallPart{"c", "f", Json::object(), std::nullopt}}},
  };
  auto mapped = map_groq_messages(messages);
  ASSERT_EQ(mapped.size(), 3u);
  EXPECT_EQ(mapped[1]["tool_call_id"], "b");
  EXPECT_EQ(json::dump(mapped[2]),
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c","type":"function"}]})");
}

}  // namespace
}  // namespace zarvo::providers::groq
