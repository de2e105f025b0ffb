// What a server asks of us and tells us: sampling through the page with its
// limits, the fixed answers, and notifications as events.
#include <gtest/gtest.h>

#include <future>

#include "mcp/client_handler.h"
#include "mcp/mcp_connection_commands.h"
#include "plugin_fixture.h"

namespace zarvo::mcp {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Plays the session's part for McpClientHandler: requests and notifications go in directly, and
// the page's side is played through commands and recorded events.
class Handler : public PluginFixture {
 protected:
  // Makes a new handler on each call. Waiting requests and rate counts live in the application's
  // state, so one handler can cancel what another of the same server started.
  McpClientHandler handler(const std::string& id) { return McpClientHandler{&app_.handle(), id, id + " name"}; }
  std::shared_ptr<McpSamplingState> sampling() { return app_.handle().state().get<McpSamplingState>(); }
  // The content is a single object here, a form the page never sees: it receives an array. Null
  // metadata leaves the field out altogether.
  static Json question(Json metadata = nullptr) {
    Json params{{"messages", Json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", "hi?"}}}}})},
                {"maxTokens", 50}};
    if (!metadata.is_null()) params["metadata"] = std::move(metadata);
    return params;
  }
  // Starts the request and waits until the page has it; its request id.
  // As the session does, the answer is then sent, and `delivered` is what
  // the transport made of it.
  std::pair<std::future<RpcAnswer>, std::string> ask(const std::string& server, Json id, Json params = question(),
                                                     std::expected<void, std::string> delivered = {}) {
    // Taken before the request starts, so that the wait below cannot match an older event of the
    // same server and return its id.
    const auto from = event_count();
    auto h = handler(server);
    // on_request blocks until the page answers, so it needs a thread of its own. The captures are
    // copies because this function returns while that thread still runs.
    auto answer = std::async(std::launch::async, [h, id, params, delivered] {
      auto answered = h.on_request("sampling/createMessage", params, id);
      // The page's respond command reports this outcome, so it has to follow the answer, as it
      // does in a session.
      h.on_answer_sent("sampling/createMessage", id, delivered);
      return answered;
    });
    auto event = wait_event("mcp_sampling_request", [&](const Json& p) { return p["server_id"] == server; }, from);
    // Not an ASSERT, which cannot be used in a function that returns a value. Without an event the
    // id is empty and the caller's checks fail.
    EXPECT_TRUE(event);
    return {std::move(answer), event ? (*event)["request_id"].get<std::string>() : ""};
  }
};

TEST_F(Handler, SamplingRoundTripThroughThePage) {
  // Counted before ask, which hands back only the request id. The same event is then looked up
  // again to check its whole payload.
  const auto from = event_count();
  auto [answer, request] = ask("s", 4, Json{{"messages", Json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", "hi?"}}}}})},
                                            {"maxTokens", 50}, {"temperature", 0.7}, {"includeContext", "none"}});
  auto event = wait_event("mcp_sampling_request", [](const Json&) { return true; }, from);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["server_name"], "s name");
  // The single content object arrives wrapped in an array of one.
  EXPECT_EQ((*event)["messages"], Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "hi?"}}})}}}));
  // The temperature passes through a float: 0.7 comes out as about 0.69999999, so a comparison
  // with the double 0.7 would fail.
  EXPECT_EQ((*event)["temperature"], static_cast<double>(0.7f));
  // Known fields that the server left out are sent as null, while includeContext is not passed on
  // at all.
  EXPECT_EQ((*event)["system_prompt"], nullptr);
  EXPECT_EQ((*event)["model_preferences"], nullptr);
  EXPECT_FALSE(event->contains("includeContext"));

  const Json response{{"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "hello"}}})}}},
                      {"model", "m1"}, {"stop_reason", "endTurn"}};
  call_ok("respond_to_sampling_request", Json{{"requestId", request}, {"response", response}});
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error().message;
  // On the way back stop_reason becomes stopReason, and a content array of one shrinks to the bare
  // object.
  EXPECT_EQ(*result, (Json{{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "hello"}}}, {"model", "m1"},
                           {"stopReason", "endTurn"}}));
  // The first answer used up the pending entry, so the same id cannot be answered twice.
  auto again = call("respond_to_sampling_request", Json{{"requestId", request}, {"response", response}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No pending sampling request found for " + request);
}

// An answer the server refused fails the page's command with the server's
// refusal: the page does not take it for delivered.
TEST_F(Handler, AnAnswerTheServerRefusedFailsThePagesCommand) {
  const std::string refusal = "the server refused it (HTTP 400 Bad Request): -32700: Parse error: Invalid JSON-RPC message";
  auto [answer, request] = ask("s", 4, question(), std::unexpected(refusal));
  const Json response{{"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "hello"}}})}}},
                      {"model", "m1"}};
  // The command waits for on_answer_sent and takes over its error, with the request id put in
  // front.
  auto refused = call("respond_to_sampling_request", Json{{"requestId", request}, {"response", response}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to send response for request " + request + ": " + refusal);
  EXPECT_TRUE(answer.get());  // what the server was sent
}

// The page's answer is read as the argument it is: the array forms are
// taken, and a malformed answer fails as an argument error naming
// `response` while the request keeps waiting.
TEST_F(Handler, TheSamplingAnswerIsReadAsAnArgument) {
  auto [answer, request] = ask("s", 7);
  const std::string prefix = "invalid args `response` for command `respond_to_sampling_request`: ";
  const Json message{{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "hi"}}})}};
  // The cases go from a missing field through wrong array lengths, outside and nested, to a wrong
  // type. All five use the same request id, so none of them may consume the request.
  const std::pair<Json, std::string> refused[] = {
      {Json{{"message", message}}, "missing field `model`"},
      {Json::array({message, "m"}), "invalid length 2, expected struct SamplingResponse with 3 elements"},
      {Json{{"message", Json::array({"assistant"})}, {"model", "m"}},
       "invalid length 1, expected struct SamplingMessage with 2 elements"},
      {Json{{"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}}})}}}, {"model", "m"}},
       "missing field `text`"},
      {Json("answer"), "invalid type: string \"answer\", expected struct SamplingResponse"},
  };
  for (const auto& [response, cause] : refused) {
    auto failed = call("respond_to_sampling_request", Json{{"requestId", request}, {"response", response}});
    ASSERT_FALSE(failed) << response.dump();
    EXPECT_EQ(failed.error(), prefix + cause);
  }
  // A time-out is the wanted result: after five refused answers the request must still be waiting.
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  // [message, model, stop reason], the message as [role, content].
  call_ok("respond_to_sampling_request",
          Json{{"requestId", request},
               {"response", Json::array({Json::array({"assistant", message["content"]}), "m2", "endTurn"})}});
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (Json{{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "hi"}}}, {"model", "m2"},
                           {"stopReason", "endTurn"}}));
}

TEST_F(Handler, ACancellationReachesOnlyItsServersRequest) {
  // Both servers use JSON-RPC id 1 on purpose. Matching by id alone would cancel the wrong request
  // or both.
  auto [mine, mine_id] = ask("a", 1);
  auto [other, other_id] = ask("b", 1);
  const auto from = event_count();
  // The same JSON-RPC id from another server, and our own outgoing id
  // space, are not the request "a" cancels.
  handler("a").on_notification("notifications/cancelled", Json{{"requestId", 1}, {"reason", "stop"}});
  ASSERT_EQ(mine.wait_for(2s), std::future_status::ready);
  auto result = mine.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, -32603);
  EXPECT_EQ(result.error().message, "Sampling request cancelled by MCP server");
  auto cancelled = wait_event("mcp_sampling_cancelled", [](const Json&) { return true; }, from);
  ASSERT_TRUE(cancelled);
  // Two ids travel here: request_id is the one the page answers with, and mcp_request_id is the
  // server's own number 1 turned into text. In the event checked next, request_id is the server's
  // id.
  EXPECT_EQ(*cancelled, (Json{{"server_id", "a"}, {"request_id", mine_id}, {"mcp_request_id", "1"}}));
  EXPECT_TRUE(wait_event("mcp_event_cancelled", [](const Json& p) { return p == Json{{"server_id", "a"}, {"request_id", "1"}, {"reason", "stop"}}; }, from));

  // The request of "b" must outlast the cancellation. It is answered below, which also proves its
  // entry is still there.
  EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
  const Json empty_answer{{"message", {{"role", "user"}, {"content", Json::array()}}}, {"model", "m"}};
  auto late = call("respond_to_sampling_request", Json{{"requestId", mine_id}, {"response", empty_answer}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "No pending sampling request found for " + mine_id);
  call_ok("respond_to_sampling_request", Json{{"requestId", other_id}, {"response", empty_answer}});
  auto answered = other.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["role"], "user");
  // An empty content array becomes one empty text block, so the server still gets a content
  // object.
  EXPECT_EQ((*answered)["content"], (Json{{"type", "text"}, {"text", ""}}));
}

// The limit is 10 requests an hour for each server, and every request here counts: one too deep,
// four with other depths and five plain ones make 10, so the eleventh is refused. Adding or
// removing a request shifts that point.
TEST_F(Handler, DepthAndRateLimits) {
  auto h = handler("s");
  // Depth 2 is refused (and still counts towards the rate); odd depths count as 0.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto deep = h.on_request("sampling/createMessage", question(Json{{"sampling_depth", 2}}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the headless bridge's
  const auto trail = ::testing::internal::GetCapturedStderr();
  // The trail shows the rate check passing before the depth refusal. That order is why a request
  // refused for its depth has already used up one of the ten.
  for (const char* line : {"[MCP Sampling] Server: 's name' (s)\n", "[MCP Sampling] Messages: 1 messages\n",
                           "[MCP Sampling] Temperature: None\n", "[MCP Sampling] ✅ Rate limit check passed\n",
                           "[MCP Sampling] ❌ DEPTH LIMIT EXCEEDED for s: 2 >= 2\n"})
    EXPECT_NE(trail.find(line), std::string::npos) << line << trail;
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code, -32602);
  EXPECT_EQ(deep.error().message, "Sampling depth limit exceeded (max: 2)");
  EXPECT_EQ(deep.error().data, (Json{{"current_depth", 2}, {"max_depth", 2}, {"server_id", "s"}}));
  // Set only now, as the requests from here on reach the page and nobody answers them. The error
  // still says 330 seconds: its text does not follow this setting.
  sampling()->answer_wait = 1ms;
  // 1 is under the limit of 2. The text, the fraction and the negative number are not taken as
  // depths. All four get past the check, which shows in their timing out instead of being refused.
  for (Json depth : {Json(1), Json("1"), Json(1.5), Json(-3)}) {
    auto passed = h.on_request("sampling/createMessage", question(Json{{"sampling_depth", depth}}), 2);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().message, "Sampling request timed out after 330 seconds") << depth.dump();
  }
  for (int i = 0; i < 5; ++i) (void)h.on_request("sampling/createMessage", question(), 3);
  auto limited = h.on_request("sampling/createMessage", question(), 4);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "Rate limit exceeded: Server 's' exceeded rate limit (10 requests/hour)");
  EXPECT_EQ(limited.error().data, (Json{{"server_id", "s"}}));
  auto limits = call_ok("get_sampling_rate_limits", Json::object());
  // The refused eleventh request is not counted, so used stays at 10.
  EXPECT_EQ(limits["per_server"]["s"], (Json{{"used", 10}, {"limit", 10}, {"available", 0}}));
  EXPECT_EQ(limits["global"]["used"], 10);
}

TEST_F(Handler, ExitClosesTheChannelOfWaitingRequests) {
  auto [first, first_id] = ask("a", 1);
  auto [second, second_id] = ask("b", 1);
  const auto started = std::chrono::steady_clock::now();
  cleanup_mcp_servers_on_exit(app_.handle());
  // The exit must not sit out the page's answer time; both requests are still unanswered at this
  // point.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Pointers, because a future can only be moved and an initializer list would copy it.
  for (auto* answer : {&first, &second}) {
    ASSERT_EQ(answer->wait_for(1s), std::future_status::ready);
    auto result = answer->get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, -32603);
    EXPECT_EQ(result.error().message, "Sampling request channel closed");
    EXPECT_EQ(result.error().data, nullptr);
  }
  // The page's late answer finds nothing, and a request arriving now is
  // closed at once without reaching the page.
  const Json response{{"message", {{"role", "assistant"}, {"content", Json::array()}}}, {"model", "m"}};
  auto late = call("respond_to_sampling_request", Json{{"requestId", first_id}, {"response", response}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "No pending sampling request found for " + first_id);
  const auto from = event_count();
  auto after = handler("a").on_request("sampling/createMessage", question(), 2);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Sampling request channel closed");
  // No new event means the page was never asked.
  EXPECT_EQ(event_count(), from);
}

// The limiter is given the time as an argument, so the window can slide without any waiting.
TEST(SamplingRateLimiter, WindowSlidesAndGlobalLimitHolds) {
  SamplingRateLimiter limiter;
  const std::uint64_t t0 = 10'000'000;
  EXPECT_EQ(limiter.status(t0), (Json{{"per_server", Json::object()}, {"global", {{"used", 0}, {"limit", 100}, {"available", 100}}}}));
  // Ten calls, one millisecond apart, from t0 to t0 + 9, fill the server's hour.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check("a", t0 + i));
  auto over = limiter.check("a", t0 + 20);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Server 'a' exceeded rate limit (10 requests/hour)");
  // The window now reaches back to t0 + 1, and a call exactly that old still counts. So nine of
  // the ten remain, leaving room for one more.
  const std::uint64_t later = t0 + kSamplingWindowMs + 1;  // only the oldest has left the window
  ASSERT_TRUE(limiter.check("a", later));
  // Server "a" holds 9 old calls and 1 new one; 9 servers with 10 calls each add 90, which makes
  // exactly the global 100.
  for (int s = 0; s < 9; ++s)
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check("s" + std::to_string(s), later));
  // "fresh" has made no call, so only the global limit can refuse it.
  auto full = limiter.check("fresh", later);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Global sampling rate limit exceeded (100 requests/hour)");
  // A refused call leaves no trace: neither the server's count nor the global one goes up.
  EXPECT_EQ(limiter.status(later)["per_server"]["fresh"], (Json{{"used", 0}, {"limit", 10}, {"available", 10}}));
  EXPECT_EQ(limiter.status(later)["global"]["used"], 100);
}

TEST(SamplingConversions, MessagesAndAnswers) {
  const Json blob{{"type", "resource"}, {"resource", Json{{"uri", "u"}, {"blob", "AA"}}}};
  const Json audio{{"type", "audio"}};
  // Each pair is a message as the server sends it and the texts the page should get. What is not
  // text turns into a bracketed note. A tool result with no content falls back to its error flag
  // or to its structured content, written out as JSON.
  const std::pair<Json, Json> messages[] = {
      {Json{{"role", "user"}, {"content", Json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", "x"}}, {{"type", "text"}, {"text", "t"}}})}},
       Json::array({"[Image: image/png]", "t"})},
      {Json{{"role", "assistant"}, {"content", {{"type", "tool_result"}, {"content", Json::array()}, {"isError", true}}}}, Json::array({"[Tool error]"})},
      {Json{{"role", "user"}, {"content", {{"type", "tool_result"}, {"content", Json::array()}, {"structuredContent", {{"a", 1}}}}}}, Json::array({R"({"a":1})"})},
      {Json{{"role", "user"}, {"content", Json{{"type", "tool_result"}, {"content", Json::array({blob, audio})}}}},
       Json::array({"[Binary resource]", "[Audio content]"})},
  };
  for (const auto& [message, texts] : messages) {
    // Content given as one object or as an array goes through the same conversion and comes out as
    // an array of parts.
    const auto converted = sampling_message_from_mcp(message);
    Json got = Json::array();
    for (const auto& part : converted["content"]) got.push_back(part["text"]);
    EXPECT_EQ(got, texts) << message.dump();
  }
  const auto text = [](const char* t) { return Json{{"type", "text"}, {"text", t}}; };
  // "User" with a capital is not taken for the user role and becomes "assistant". A null
  // stop_reason is left out. Two text parts stay an array, while an image part is dropped, which
  // leaves a single empty text.
  const std::pair<Json, Json> answers[] = {
      {Json{{"message", {{"role", "User"}, {"content", Json::array({text("a"), text("b")})}}}, {"model", "m"}, {"stop_reason", nullptr}},
       Json{{"role", "assistant"}, {"content", Json::array({text("a"), text("b")})}, {"model", "m"}}},
      {Json{{"message", {{"role", "user"}, {"content", Json::array({{{"type", "image_url"}, {"image_url", "u"}}})}}}, {"model", "m"}},
       Json{{"role", "user"}, {"content", text("")}, {"model", "m"}}},
  };
  for (const auto& [response, result] : answers) EXPECT_EQ(sampling_result_from_response(response), result);
  EXPECT_EQ(sampling_result_from_response(Json{{"message", {{"role", "user"}, {"content", Json::array()}}}}).error(), "missing field `model`");
}

TEST_F(Handler, FixedAnswersAndNotificationEvents) {
  auto h = handler("s");
  EXPECT_EQ(h.on_request("roots/list", nullptr, 1), (Json{{"roots", Json::array()}}));
  auto unknown = h.on_request("made/up", nullptr, 1);
  ASSERT_FALSE(unknown);
  // -32601 is JSON-RPC's "method not found"; the message is just the method's name.
  EXPECT_EQ(unknown.error().code, -32601);
  EXPECT_EQ(unknown.error().message, "made/up");
  // Counted after the first two requests, so an event from either of them would go unnoticed here.
  const auto from = event_count();
  // Elicitation is declined at once, but the page is still told of it through the first event
  // expected below.
  EXPECT_EQ(h.on_request("elicitation/create", Json{{"message", "name?"}}, 2), (Json{{"action", "decline"}}));

  h.on_notification("notifications/progress", Json{{"progressToken", "t"}, {"progress", 1}});
  h.on_notification("notifications/message", Json{{"level", "info"}, {"data", "plain"}});
  h.on_notification("notifications/resources/updated", Json{{"uri", "u"}});
  h.on_notification("notifications/resources/list_changed", nullptr);
  h.on_notification("notifications/elicitation/complete", nullptr);
  h.on_notification("vendor/thing", nullptr);
  const std::pair<const char*, Json> expected[] = {
      {"mcp_event_elicitation_unsupported", Json{{"server_id", "s"}, {"request", {{"message", "name?"}}}}},
      {"mcp_event_progress", Json{{"server_id", "s"}, {"progress_token", "t"}, {"progress", 1}, {"total", nullptr}, {"message", nullptr}}},
      {"mcp_event_logging_message", Json{{"server_id", "s"}, {"level", "info"}, {"logger", nullptr}, {"data", "plain"}}},
      {"mcp_event_resource_updated", Json{{"server_id", "s"}, {"uri", "u"}}},
      {"mcp_event_resources_list_changed", Json{{"server_id", "s"}}},
      {"mcp_event_custom_notification", Json{{"server_id", "s"}, {"method", "vendor/thing"}, {"params", nullptr}}},
  };
  for (const auto& [name, payload] : expected)
    EXPECT_TRUE(wait_event(name, [&](const Json& p) { return p == payload; }, from)) << name;
  // events_ is shared with the threads that deliver events, so it is read under its mutex. Each
  // expected event was waited for first, otherwise the count could be taken too early.
  std::lock_guard lock(mutex_);
  // One request and six notifications were sent, and six events are expected. Comparing the count
  // catches extra events, which the waits above would not.
  EXPECT_EQ(events_.size() - from, std::size(expected));  // elicitation/complete gave none
}

TEST_F(Handler, ToolListChangedRefetchesAndReplacesTheCache) {
  add_server("s1");
  // The notification carries no tools: they are listed again from the server, so it has to be
  // connected.
  connect("s1");
  const auto from = event_count();
  handler("s1").on_notification("notifications/tools/list_changed", nullptr);
  auto changed = wait_event("mcp_event_tools_list_changed", [](const Json& p) { return p["server_id"] == "s1"; }, from);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["tools"].size(), 5u);
  // The new count also goes out in a state event, so the page's server overview keeps up with the
  // list.
  EXPECT_TRUE(wait_event("mcp_server_state", [](const Json& p) { return p["server_id"] == "s1" && p["tool_count"] == 5; }, from));
  // A server not connected gives no event at all.
  handler("nobody").on_notification("notifications/tools/list_changed", nullptr);
  // An event that must not come cannot be waited for, so the refresh is given 200 ms to show
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(mutex_);
  for (std::size_t i = from; i < events_.size(); ++i) EXPECT_NE(events_[i].second["server_id"], "nobody") << events_[i].first;
}

}  // namespace
}  // namespace zarvo::mcp
