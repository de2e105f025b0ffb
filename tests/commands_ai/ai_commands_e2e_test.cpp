// A streamed chat completion end to end: a real `zarvo --headless` process
// talking to a loopback OpenAI-compatible server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/bridge_process.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::commands::ai {
namespace {

using json::Json;
using testing::BridgeProcess;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

// Wraps a delta object in one completion chunk. `tail` is spliced in after the delta, still inside
// the choice, so it has to start with a comma, as in `,"finish_reason":"stop"`.
std::string chunk(const std::string& delta_json, const std::string& tail = "") {
  return R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
         delta_json + tail + "}]}";
}

TEST(AiCommandsEndToEnd, StreamedChatCompletionWithALocalServer) {
  FakeHttpServer server;
  // The text is split inside a word to show that fragments are joined exactly as they come. The
  // finish reason arrives with an empty delta, and the usage in a later chunk without choices, so
  // the end can be reported in full only after both.
  server.on("/v1/chat/completions",
            ScriptedResponse::sse({chunk(R"({"role":"assistant","content":"Hel"})"), chunk(R"({"content":"lo, "})"),
                                   chunk(R"({"content":"world"})"),
                                   chunk("{}", R"(,"finish_reason":"stop")"),
                                   R"({"id":"c1","object":"chat.completion.chunk","choices":[],)"
                                   R"("usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})",
                                   "[DONE]"},
                                  std::chrono::milliseconds(5)));
  testing::TempDir home;
  // Declared after the server and the home directory, so it is destroyed first and the process
  // does not outlive what it uses.
  BridgeProcess zarvo{home.path()};

  Json args{{"apikey", "local-key"},
            {"messages", Json::array({{{"role", "user"}, {"content", "Say hello"}}})},
            {"model", "llama-3"},
            {"temperature", 0.2},
            {"topP", 0.9},
            {"stream", true},
            {"silent", false},
            {"responseFormat", nullptr},
            {"conversationId", "conv-1"},
            {"requestId", "req-1"},
            {"mode", "local"},
            {"localUrl", server.url("/v1")}};
  auto answer = zarvo.call("chat_completion", args);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << "\n" << zarvo.stderr_text();
  // Even when streaming, the command's own answer carries the whole text: "Hel", "lo, " and
  // "world" joined.
  EXPECT_EQ(answer["ok"], (Json{{"response", "Hello, world"}}));

  // What reached the server.
  auto request = server.last_request();
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer local-key");
  auto body = request.json_body();
  EXPECT_EQ(body["model"], "llama-3");
  EXPECT_EQ(body["stream"], true);
  // Looks at the last message, so the check still holds if others are placed before the user's.
  EXPECT_EQ(body["messages"].back()["content"], "Say hello");

  // The page heard every fragment under the request id, then the end, in order.
  std::string streamed;
  std::vector<std::string> order;
  for (const auto& event : zarvo.events()) {
    const std::string name = event["event"];
    // Error events are kept along with the others so that the count below can show there were
    // none.
    if (name != "text_stream_chunk" && name != "text_stream_done" && name != "text_stream_error") continue;
    order.push_back(name);
    EXPECT_EQ(event["payload"]["requestId"], "req-1") << event.dump();
    if (name == "text_stream_chunk") streamed += event["payload"]["textDelta"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hello, world");
  // Must stop the test here, since calling back() on an empty vector is undefined.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "text_stream_done");
  EXPECT_EQ(std::count(order.begin(), order.end(), "text_stream_done"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "text_stream_error"), 0);
  // The event was already among those read above, so wait_event has to find past events as well as
  // new ones.
  auto done = zarvo.wait_event("text_stream_done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["finishReason"], "stop");
  // The provider's `prompt_tokens` of 7 and `completion_tokens` of 3 reach the page under these
  // names.
  EXPECT_EQ((*done)["payload"]["usage"]["inputTokens"], 7);
  EXPECT_EQ((*done)["payload"]["usage"]["outputTokens"], 3);

  // A refused call answers with an error and tells the page the stream failed.
  server.enqueue("/v1/chat/completions", ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
  // A new id, so the failure cannot be confused with events of the first call.
  args["requestId"] = "req-2";
  auto refused = zarvo.call("chat_completion", args);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
  auto error_event = zarvo.wait_event("text_stream_error");
  ASSERT_TRUE(error_event);
  // The error event spells its key `request_id`, while the events checked above use `requestId`. A
  // listener has to read both spellings.
  EXPECT_EQ((*error_event)["payload"]["request_id"], "req-2");
}

}  // namespace
}  // namespace zarvo::commands::ai

namespace zarvo::commands::ai {
namespace {

// A quit has to end a provider call that would otherwise wait without limit. The order matters:
// the stream must be under way before the quit is sent, and the quit must be answered before the
// exit is timed.
TEST(AiCommandsEndToEnd, QuitDuringAStalledStreamExitsPromptly) {
  FakeHttpServer server;
  auto stalled = ScriptedResponse::sse({chunk(R"({"role":"assistant","content":"Hel"})")});
  stalled.stall_after_pieces = true;  // then nothing, for as long as the client waits
  server.on("/v1/chat/completions", stalled);
  testing::TempDir home;
  BridgeProcess zarvo{home.path()};
  Json args{{"apikey", "k"},       {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
            {"model", "m"},        {"temperature", 0.2},
            {"topP", 0.9},         {"stream", true},
            {"silent", false},     {"responseFormat", nullptr},
            {"conversationId", "c"}, {"requestId", "stalled"},
            {"mode", "local"},     {"localUrl", server.url("/v1")}};
  // Sent as a bare line because no answer to this call is expected while the stream is stalled;
  // waiting for one would block the test.
  zarvo.send_line(Json{{"id", "chat"}, {"cmd", "chat_completion"}, {"args", args}}.dump());
  // The first chunk proves the call is in the middle of its stream when the quit arrives.
  ASSERT_TRUE(zarvo.wait_event("text_stream_chunk")) << zarvo.stderr_text();

  zarvo.send_line(R"({"id":"bye","cmd":"quit"})");
  auto answer = zarvo.next_answer();
  ASSERT_TRUE(answer);
  // The next answer must belong to the quit, not to the chat call that was sent earlier.
  EXPECT_EQ((*answer)["id"], "bye");
  auto started = std::chrono::steady_clock::now();
  // Ten seconds bounds the wait, while the next line sets the real limit: a clean exit after seven
  // seconds would pass here and fail there.
  EXPECT_EQ(zarvo.wait_exit(std::chrono::seconds(10)), 0) << zarvo.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zarvo::commands::ai
