// The adapter end to end against a loopback server replaying Messages-interface
// event streams and answers.
#include <gtest/gtest.h>

#include <thread>

#include "commands/agent/providers/adapters/anthropic/anthropic_provider.h"
#include "commands/agent/providers/tool_arguments.h"
#include "dev_logger/dev_log_test_support.h"
#include "providers/provider_test_app.h"
#include "providers/refusal_test_support.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::providers::anthropic {
namespace {

using json::Json;
using testing::BodyPiece;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

// The tests queue their scripted answers under this path, so a call that posted anywhere else
// would not find them.
constexpr const char* path = "/v1/messages";

// An event stream as the service sends it: "event: <type>" then the data.
ScriptedResponse anthropic_sse(const std::vector<std::string>& events, bool stall = false) {
  // Pieces carry a delay of 0ms, so timing comes from the response as a whole: stall, or a header
  // delay set by the test. With stall set the stream stays silent after the last piece instead of
  // ending, which the timeout and cancellation tests depend on.
  std::vector<BodyPiece> pieces;
  for (const auto& data : events) {
    auto parsed = json::parse(data);
    // The event name is copied from the data's own "type". Data that is not a JSON object, such as
    // "not json at all", is still sent, under the name "message", so that the adapter's handling
    // of unreadable data can be tested.
    std::string type = (parsed && parsed->is_object() && parsed->contains("type")) ? (*parsed)["type"].get<std::string>()
                                                                                    : "message";
    pieces.push_back({0ms, "event: " + type + "\n" + testing::sse_data(data)});
  }
  auto response = ScriptedResponse::sse_raw(std::move(pieces));
  response.stall_after_pieces = stall;
  return response;
}

// The usage here feeds numbers checked further down: 10 uncached + 0 cache creation + 2000 cache
// read gives the 2010 input tokens expected in completions, page events and log lines. Change one
// and those expectations must change too.
const std::string message_start =
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"usage":{"input_tokens":10,"cache_read_input_tokens":2000,"cache_creation_input_tokens":0,"output_tokens":1}}})";
// The reason is spliced in without escaping, so it must be plain text. The output count is the
// figure that ends up in the result's usage, in place of the 1 given by message_start.
std::string stop_delta(const char* reason, int output) {
  return std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + reason +
         R"(","stop_sequence":null},"usage":{"output_tokens":)" + std::to_string(output) + "}}";
}
const std::string message_stop = R"({"type":"message_stop"})";
std::string text_delta(int index, const char* text) {
  return fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"text_delta","text":"{}"}}}})", index, text);
}
// The block is raw JSON, inserted as an object and not as a string, so it must be a complete
// value.
std::string block_start(int index, const std::string& block) {
  return fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{}}})", index, block);
}
std::string block_stop(int index) { return fmt::format(R"({{"type":"content_block_stop","index":{}}})", index); }
// partial_json is a string that holds a fragment of JSON text. Quoting the piece keeps the event
// itself valid even when the fragment is not, as with {"path": on its own.
std::string json_delta(int index, const std::string& piece) {
  return fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":{}}}}})",
                     index, json::quoted(piece));
}

// Collects what the provider hands to the stream callback. The callback captures this object's
// address, so the recorder must stay alive and in place until the call has finished.
struct Recorder {
  std::mutex mutex;
  std::vector<ProviderStreamEvent> events;
  StreamEventCallback callback() {
    // The lock covers callbacks that arrive on a thread other than the one reading the events in
    // the test.
    return make_stream_callback([this](const ProviderStreamEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    });
  }
  // Picks out the events of one variant alternative, in arrival order, as a copy made under the
  // lock. The order between events of different types is lost, so a test that needs it has to look
  // at the vector itself.
  template <typename T>
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
};

// A valid request that tests alter in one respect. The "anthropic:" prefix must be gone from the
// model sent to the service, the request id turns up whole in event ids and cut to "req-1234" in
// the cache log, and the tool's "files" comes back in the pending announcement.
ProviderCallConfig call_config(bool stream = true) {
  ProviderCallConfig c;
  c.model = "anthropic:claude-sonnet-4-5";
  c.request_id = "req-12345678-abc";
  c.api_key = "sk-test";
  c.stream = stream;
  c.messages = {ChatMessage{ChatRole::User, {TextPart{"read a", std::nullopt}}}};
  c.tools = std::vector<Tool>{Tool{"function", {"read_file", "Reads", Json::object()}, "files", true}};
  return c;
}

// Members are built in the order written, and that order matters: env needs the address of a
// server that already exists. Destruction runs the other way, so the server outlives everything
// that points at it.
struct Fixture {
  FakeHttpServer server;
  testing::ScopedEnv env{"ZARVO_ANTHROPIC_BASE_URL", server.base_url()};
  TestApp t;
  Recorder recorder;
  dev_logger::ScopedDevLog log;

  // Runs one call to its end, blocking on await, with the recorder as its callback. Tests that
  // need short timeouts pass their own provider; the others share the default one.
  ProviderResult run(ProviderCallConfig config, framework::CancellationToken cancel = {},
                     const AnthropicProvider& provider = anthropic_provider()) {
    return provider.execute(std::move(config), t.app, std::move(cancel), recorder.callback()).await();
  }
  // Matches the start of a title, so a test can leave out a tail that varies, such as the length
  // after "JSON len=".
  bool logged(std::string_view prefix) const {
    for (const auto& e : log.entries())
      if (e->title.starts_with(prefix)) return true;
    return false;
  }
};

// Follows one answer with three blocks through each place it shows up: the returned parts, the
// request sent, the callback events, the page events and the developer log.
TEST(AnthropicStream, ThinkingTextAndToolCallEndToEnd) {
  Fixture f;
  f.server.enqueue(path, anthropic_sse({
                             message_start,
                             block_start(0, R"({"type":"thinking","thinking":"","signature":""})"),
                             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me "}})",
                             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"look."}})",
                             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"ab"}})",
                             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"cd"}})",
                             block_stop(0),
                             R"({"type":"ping"})",
                             block_start(1, R"({"type":"text","text":""})"),
                             text_delta(1, "Reading "),
                             text_delta(1, "it."),
                             block_stop(1),
                             block_start(2, R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{}})"),
                             json_delta(2, R"({"path": )"),
                             json_delta(2, R"("a"})"),
                             block_stop(2),
                             stop_delta("tool_use", 50),
                             message_stop,
                         }));
  auto result = f.run(call_config());
  ASSERT_TRUE(result) << result.error().message;
  // The form is ToolCalls although the answer holds text as well; the parts keep the order of the
  // blocks, 0 to 2.
  ASSERT_EQ(result->form, ProviderResponse::Form::ToolCalls);
  ASSERT_EQ(result->parts.size(), 3u);
  // Both strings are put together from two deltas each: "Let me " + "look." for the thinking and
  // "ab" + "cd" for the signature.
  EXPECT_EQ(std::get<ThinkingPart>(result->parts[0]), (ThinkingPart{"Let me look.", "abcd"}));
  EXPECT_EQ(std::get<TextPart>(result->parts[1]).text, "Reading it.");
  // The two pieces are not valid JSON by themselves. Joined at the end of the block they read
  // {"path": "a"}, which is compared as a value, so spacing does not matter.
  EXPECT_EQ(std::get<ToolCallPart>(result->parts[2]),
            (ToolCallPart{"toolu_1", "read_file", Json::parse(R"({"path":"a"})"), std::nullopt}));

  auto request = f.server.last_request();
  EXPECT_EQ(request.header("x-api-key"), "sk-test");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.json_body()["stream"], true);
  EXPECT_EQ(request.json_body()["model"], "claude-sonnet-4-5");

  using namespace stream_event;
  // Start, deltas and end share one id built from the whole request id, which is what ties them
  // together for a listener.
  const std::string thinking_id = "thinking-req-12345678-abc";
  EXPECT_EQ(f.recorder.all<ThinkingStart>(), (std::vector<ThinkingStart>{{thinking_id, "Thinking"}}));
  EXPECT_EQ(f.recorder.all<ThinkingDelta>(),
            (std::vector<ThinkingDelta>{{thinking_id, "Let me "}, {thinking_id, "look."}}));
  EXPECT_EQ(f.recorder.all<ThinkingEnd>(), (std::vector<ThinkingEnd>{{thinking_id}}));
  EXPECT_EQ(f.recorder.all<TextDelta>(), (std::vector<TextDelta>{{"Reading "}, {"it."}}));
  // One announcement per call, carrying the "files" value found by matching the tool name against
  // the tools in the config.
  EXPECT_EQ(f.recorder.all<ToolCallPending>(), (std::vector<ToolCallPending>{{"toolu_1", "read_file", "files"}}));
  auto completions = f.recorder.all<Completion>();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].finish_reason, FinishReason::ToolCalls);
  // The total includes cached input, 10 + 0 + 2000 = 2010, while the uncached and cached shares
  // are reported beside it. The 50 is the count from the closing delta.
  EXPECT_EQ(completions[0].usage.input_tokens, 2010u);
  EXPECT_EQ(completions[0].usage.uncached_input_tokens, 10u);
  EXPECT_EQ(completions[0].usage.cached_tokens, 2000u);
  EXPECT_EQ(completions[0].usage.output_tokens, 50u);

  // Two text deltas give two chunks and a done event. The thinking deltas and the tool call add
  // nothing to the page events; they reach the callback alone.
  EXPECT_EQ(f.t.names(), (std::vector<std::string>{"text_stream_chunk", "text_stream_chunk", "text_stream_done"}));
  EXPECT_EQ(f.t.payloads("text_stream_chunk")[0], R"({"requestId":"req-12345678-abc","textDelta":"Reading "})");
  EXPECT_EQ(f.t.payloads("text_stream_done")[0],
            R"({"requestId":"req-12345678-abc","finishReason":"toolCalls","usage":{"inputTokens":2010,"outputTokens":50,"uncachedInputTokens":10,"cacheCreationTokens":0,"cacheReadTokens":2000,"cachedTokens":2000}})");
  // The rate is 2000 of 2010 tokens, 99.5%. The line shows out=1, the count in message_start, so
  // it reflects usage at the start of the stream and not the final 50.
  EXPECT_TRUE(f.logged("[PROVIDER_CACHE] Anthropic: req=req-1234 CACHE HIT - 2000 tokens (99.5%) | in=10 cr=0 rd=2000 out=1"));
  EXPECT_TRUE(f.logged("[REQUEST] anthropic claude-sonnet-4-5"));
  EXPECT_TRUE(f.logged("[RESPONSE] anthropic claude-sonnet-4-5 | tool_calls | 2010 -> 50"));
  EXPECT_TRUE(f.logged("[STREAM] anthropic"));
}

// Searches run by the service are reported as events and leave no tool call among the parts, so
// the answer's form is Text and its first part is "Found.".
TEST(AnthropicStream, ServerWebSearchStartsUpdatesAndResults) {
  Fixture f;
  f.server.enqueue(path, anthropic_sse({
                             message_start,
                             block_start(0, R"({"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}})"),
                             json_delta(0, R"({"query": "zarvo news"})"),
                             block_stop(0),
                             block_start(1, R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[{"type":"web_search_result","url":"https://a.example","title":"A","encrypted_content":"x"},{"type":"web_search_result","url":"","title":"none"},{"type":"web_search_result","url":"https://b.example","title":""}]})"),
                             block_stop(1),
                             block_start(2, R"({"type":"server_tool_use","id":"srvtoolu_2","name":"web_search","input":{"query":"second"}})"),
                             block_stop(2),
                             block_start(3, R"({"type":"text","text":""})"),
                             text_delta(3, "Found."),
                             block_stop(3),
                             stop_delta("end_turn", 9),
                             message_stop,
                         }));
  auto result = f.run(call_config());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->form, ProviderResponse::Form::Text);
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "Found.");
  auto starts = f.recorder.all<stream_event::WebSearchStart>();
  auto results = f.recorder.all<stream_event::WebSearchResults>();
  // Three starts for two searches: the first is announced with an empty query and again under the
  // same id once its input has streamed in, while the second brings its query along in the block
  // start.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].query, "");
  EXPECT_EQ(starts[1].query, "zarvo news");
  EXPECT_EQ(starts[0].id, starts[1].id);
  EXPECT_TRUE(starts[0].id.starts_with("search-"));
  // Seven characters for "search-" and 36 for the rest, the length of a UUID written with hyphens.
  // The service's own srvtoolu_ id is not passed on.
  EXPECT_EQ(starts[0].id.size(), 7u + 36u);
  EXPECT_EQ(starts[2].query, "second");  // known at the start: no second announcement
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, starts[0].id);
  // Three entries came in and two are left: the one with an empty url is dropped, and an empty
  // title becomes nullopt instead of an empty string.
  EXPECT_EQ(results[0].sources, (std::vector<WebSearchSource>{{"https://a.example", "A"}, {"https://b.example", std::nullopt}}));
  EXPECT_EQ(results[1].id, starts[2].id);  // never answered: flushed empty at the end
  EXPECT_TRUE(results[1].sources.empty());
  EXPECT_TRUE(f.logged("[Anthropic] WebSearchResults (end): id=" + starts[2].id + " count=0"));
}

// Three tool calls with damaged or absent parts in one answer, along with a data line that is no
// JSON. The call must still succeed, so that one bad block does not lose the rest.
TEST(AnthropicStream, UnparsableToolArgumentsAreMarkedNotEmptied) {
  Fixture f;
  f.server.enqueue(path, anthropic_sse({
                             message_start,
                             // A start input and pieces that do not join into one value.
                             block_start(0, R"({"type":"tool_use","id":"t0","name":"read_file","input":{"path":"x"}})"),
                             json_delta(0, R"({"path": "y"})"),
                             block_stop(0),
                             // No id, no name: a fresh id and no announcement.
                             block_start(1, R"({"type":"tool_use","input":{}})"),
                             block_stop(1),
                             // Cut short by the token limit mid-arguments.
                             block_start(2, R"({"type":"tool_use","id":"t2","name":"write","input":{}})"),
                             json_delta(2, R"({"path": "a", "content": "unfini)"),
                             block_stop(2),
                             "not json at all",
                             stop_delta("max_tokens", 4000),
                             message_stop,
                         }));
  auto result = f.run(call_config());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->parts.size(), 3u);
  auto c0 = std::get<ToolCallPart>(result->parts[0]);
  auto c1 = std::get<ToolCallPart>(result->parts[1]);
  auto c2 = std::get<ToolCallPart>(result->parts[2]);
  // Start input and pieces are taken together here, giving {"path":"x"} followed by {"path": "y"},
  // which is two values and so not readable as one.
  EXPECT_TRUE(is_invalid_tool_arguments_marker(c0.input)) << c0.input.dump();
  // No input at all is a valid call without arguments, so it becomes an empty object and not the
  // marker.
  EXPECT_EQ(c1.input, Json::object());
  EXPECT_EQ(c1.tool_call_id.size(), 36u);
  EXPECT_EQ(c1.tool_name, "");
  // The marker keeps a call that was cut off apart from one that has no arguments. With an empty
  // object in its place, a half-written call could be run as if it were complete.
  EXPECT_TRUE(is_invalid_tool_arguments_marker(c2.input)) << c2.input.dump();
  // Three calls but two announcements, since the block without a name is not announced.
  EXPECT_EQ(f.recorder.all<stream_event::ToolCallPending>().size(), 2u);
  // max_tokens is reported as Length even though the answer holds tool calls; the stop reason
  // decides, not the parts.
  EXPECT_EQ(f.recorder.all<stream_event::Completion>()[0].finish_reason, FinishReason::Length);
  // The unreadable line is logged and passed over. The stop reason after it was still read, as the
  // Length above shows.
  EXPECT_TRUE(f.logged("[Anthropic] Failed to parse SSE data: "));
}

// The stop reason marks the answer as finished, so a connection closed after it, without
// message_stop, is a success. Compare the first row of the failure table below, where the stream
// ends before any stop reason.
TEST(AnthropicStream, EndingAfterTheStopReasonWithoutMessageStopStillFinishes) {
  Fixture f;
  f.server.enqueue(path, anthropic_sse({message_start, block_start(0, R"({"type":"text","text":""})"),
                                        text_delta(0, "Done"), block_stop(0), stop_delta("end_turn", 3)}));
  auto result = f.run(call_config());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "Done");
  EXPECT_EQ(f.t.names(), (std::vector<std::string>{"text_stream_chunk", "text_stream_done"}));
  auto completions = f.recorder.all<stream_event::Completion>();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].finish_reason, FinishReason::Stop);
  // The "complete" line must be absent here: the log still tells a stream that ended without
  // message_stop from one that had it.
  EXPECT_FALSE(f.logged("[STREAM] anthropic claude-sonnet-4-5 complete"));
}

// A character outside the Basic Multilingual Plane cut between its UTF-16
// halves over two text deltas is one character in the answer, on the page
// and in the callback's deltas.
TEST(AnthropicStream, SurrogatePairSplitOverTwoDeltasIsOneCharacter) {
  Fixture f;
  f.server.enqueue(path, anthropic_sse({message_start, block_start(0, R"({"type":"text","text":""})"),
                                        text_delta(0, "a\\ud83d"), text_delta(0, "\\ude00b"), block_stop(0),
                                        stop_delta("end_turn", 3), message_stop}));
  auto result = f.run(call_config());
  ASSERT_TRUE(result) << result.error().message;
  // The literal is split before "b" because b is a hex digit: written in one piece, \x80b would be
  // read as a single escape.
  const std::string answer = "a\xF0\x9F\x98\x80" "b";
  EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, answer);
  // The deltas are joined before comparing, so the test fixes the text as a whole and not which
  // delta carries the completed character.
  std::string paged, called;
  for (const auto& chunk : f.t.payloads("text_stream_chunk")) paged += Json::parse(chunk)["textDelta"].get<std::string>();
  for (const auto& delta : f.recorder.all<stream_event::TextDelta>()) called += delta.text;
  EXPECT_EQ(paged, answer);
  EXPECT_EQ(called, answer);
}

// Failures of a streamed call, whether by a broken stream, an error event within it or an HTTP
// status, each checked in the result, the page events and the log. A null message marks the row
// that must succeed.
TEST(AnthropicStream, FailureTable) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    const char* message;
    std::optional<ProviderErrorKind> kind;  // absent: an unclassified failure
    std::vector<std::string> events;
    const char* log;  // a developer-log title prefix that must be there, or ""
  };
  // In the failing rows the page gets one chunk more than the service sent text deltas, just
  // before the error event: "Hal" gives two chunks, and a 529 with no text at all gives one.
  std::vector<Case> cases = {
      {"dropped before the stop reason",
       anthropic_sse({message_start, block_start(0, R"({"type":"text","text":""})"), text_delta(0, "Hal")}),
       "The connection to Anthropic dropped before the response finished - the stream ended unexpectedly before "
       "completion. Please retry.",
       ProviderErrorKind::Server, {"text_stream_chunk", "text_stream_chunk", "text_stream_error"},
       "[STREAM] anthropic anthropic:claude-sonnet-4-5 error after 1 chunks"},
      {"overloaded error event",
       anthropic_sse({message_start, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}),
       "Service temporarily overloaded: Overloaded", ProviderErrorKind::Server,
       {"text_stream_chunk", "text_stream_error"}, ""},
      {"529 with an error body",
       ScriptedResponse::json(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "Anthropic servers are overloaded. Please try again in a moment", ProviderErrorKind::Server,
       {"text_stream_chunk", "text_stream_error"}, R"([Anthropic] API error 529: Overloaded (type: Some("overloaded_error")))"},
      {"400 context too long",
       ScriptedResponse::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long"}})"),
       "Invalid request: prompt is too long", ProviderErrorKind::InvalidRequest,
       {"text_stream_chunk", "text_stream_error"}, "[Anthropic] API error 400"},
      {"401 without a body", ScriptedResponse::text(401, "text/plain", ""),
       "Invalid or expired Anthropic API key. Please check your API key in Settings → Connections",
       ProviderErrorKind::Authentication, {"text_stream_chunk", "text_stream_error"}, ""},
      {"404 names the model", ScriptedResponse::json(404, R"({"type":"error","error":{"type":"not_found_error","message":"model: x"}})"),
       "Model 'claude-sonnet-4-5' not found", ProviderErrorKind::InvalidRequest,
       {"text_stream_chunk", "text_stream_error"}, ""},
      {"no content after the stop reason",
       anthropic_sse({message_start, stop_delta("end_turn", 0)}),
       nullptr, ProviderErrorKind::Server, {"text_stream_done"}, ""},
  };
  for (auto& c : cases) {
    // A new fixture for each row, so events, log entries and queued answers do not carry over to
    // the next.
    Fixture f;
    f.server.enqueue(path, c.response);
    auto result = f.run(call_config());
    if (!c.message) {
      // A stop reason and nothing else: the answer is empty, not a failure.
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "");
      EXPECT_EQ(f.t.names(), c.events) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    // Checked with ASSERT because the next step dereferences the error; the kind may be read once
    // both sides are known to hold a value.
    ASSERT_EQ(result.error().error.has_value(), c.kind.has_value()) << c.name;
    if (c.kind) {
      EXPECT_EQ(result.error().error->kind, *c.kind) << c.name;
    }
    EXPECT_EQ(f.t.names(), c.events) << c.name;
    auto errors = f.t.payloads("text_stream_error");
    // Exactly one error event, so a failure is not shown twice on the page.
    ASSERT_EQ(errors.size(), 1u);
    auto payload = Json::parse(errors[0]);
    // The page's copy must name the provider and carry the same message as the returned error.
    // "stream" sets it apart from the "request" of calls made in one piece.
    EXPECT_EQ(payload["provider"], "anthropic");
    EXPECT_EQ(payload["transport"], "stream");
    EXPECT_EQ(payload["error"], c.message);
    if (*c.log) {
      EXPECT_TRUE(f.logged(c.log)) << c.name;
    }
    EXPECT_TRUE(f.logged("[Anthropic] Error after ")) << c.name;
  }
}

// A listener gets a Completion even when the call fails, so it can stop waiting, and the usage
// known by then is not lost: message_start alone gives the 2010 input tokens.
TEST(AnthropicStream, DroppedStreamReportsCompletionWithErrorFirst) {
  Fixture f;
  f.server.enqueue(path, anthropic_sse({message_start}));
  auto result = f.run(call_config());
  ASSERT_FALSE(result);
  auto completions = f.recorder.all<stream_event::Completion>();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].finish_reason, FinishReason::Error);
  EXPECT_EQ(completions[0].usage.input_tokens, 2010u);
}

TEST(AnthropicStream, TimeoutsOfTheFirstItemAndOfSilence) {
  // Two separate limits, both cut to 300ms to keep the test short: one for the first item, the
  // other for silence between later ones.
  AnthropicProvider quick(AnthropicStreamTimings{300ms, 300ms});
  {
    Fixture f;
    auto response = anthropic_sse({message_start});
    // Headers held back for 3000ms, ten times the limit, so the wait for the first item is what
    // runs out.
    response.delay_before_headers = 3000ms;
    f.server.enqueue(path, response);
    auto result = f.run(call_config(), {}, quick);
    ASSERT_FALSE(result);
    // The "30s" is fixed wording in the message and does not follow the 300ms set above.
    EXPECT_EQ(result.error().message, "Connection timed out (30s) - No response from Anthropic");
    // With nothing received the page gets no event at all, and the failure is seen in the result
    // alone.
    EXPECT_TRUE(f.t.names().empty());
  }
  {
    Fixture f;
    // message_start satisfies the first limit, then the stream falls silent and the second one
    // ends it. This time the page does get a chunk and an error event.
    f.server.enqueue(path, anthropic_sse({message_start}, /*stall=*/true));
    auto result = f.run(call_config(), {}, quick);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The streaming connection failed. Please try again.");
    EXPECT_EQ(f.t.names(), (std::vector<std::string>{"text_stream_chunk", "text_stream_error"}));
  }
}

TEST(AnthropicCancellation, StopsAStalledCallAtOnceStreamingOrNot) {
  for (bool stream : {true, false}) {
    Fixture f;
    auto response = stream ? anthropic_sse({message_start}, /*stall=*/true)
                           : ScriptedResponse::json(200, R"({"content":[{"type":"text","text":"late"}]})");
    // Without streaming there is no stream to stall, so the whole answer is held back for 20
    // seconds. That is far beyond the 5 seconds allowed below, so waiting it out would fail the
    // test.
    if (!stream) response.delay_before_headers = 20000ms;
    f.server.enqueue(path, response);
    framework::CancellationToken cancel;
    // The thread waits until the request has reached the server and 200ms more, so the cancel
    // lands in a call under way and not before it starts. The call gets a copy of the token, and
    // copies share their state.
    std::thread canceller([&] {
      f.server.wait_for_requests(1, 5000ms);
      std::this_thread::sleep_for(200ms);
      cancel.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto result = f.run(call_config(stream), cancel);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined ahead of the assertions: a failing ASSERT returns at once, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(result) << stream;
    EXPECT_EQ(result.error().message, "Request was cancelled.");
    // Cancelling is no provider error, so no kind is attached and, as checked below, the page is
    // told nothing.
    EXPECT_FALSE(result.error().error);
    EXPECT_LT(took, 5000ms) << stream;
    EXPECT_TRUE(f.t.names().empty()) << stream;
  }
}

// The same content read from one JSON body. Its nine blocks come down to three parts, because text
// is merged, thinking is merged and web searches turn into events.
TEST(AnthropicNonStreaming, AnswerWithThinkingTextToolCallAndWebSearch) {
  Fixture f;
  f.server.enqueue(path, ScriptedResponse::json(200, R"({
    "id":"msg_1","type":"message","role":"assistant","stop_reason":"tool_use",
    "usage":{"input_tokens":5,"output_tokens":7},
    "content":[
      {"type":"web_search_tool_result","tool_use_id":"srv_1","content":[{"type":"web_search_result","url":"https://a.example","title":""},{"type":"other","url":"https://x"}]},
      {"type":"thinking","thinking":"first","signature":"s1"},
      {"type":"thinking","thinking":"second"},
      {"type":"text","text":"One. "},
      {"type":"server_tool_use","id":"srv_1","name":"web_search","input":{"query":"q"}},
      {"type":"web_search_tool_result","tool_use_id":"srv_unknown","content":[]},
      {"type":"text","text":"Two."},
      {"type":"tool_use","id":"t1","name":"Read_File"},
      {"type":"tool_use","id":"t2","name":"WEB_Search","input":{"query":"q"}}
    ]})"));
  auto result = f.run(call_config(false));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->parts.size(), 3u);
  // Text and signature are kept independently: the second block replaces "first" with "second",
  // and having no signature it leaves "s1" in place.
  EXPECT_EQ(std::get<ThinkingPart>(result->parts[0]), (ThinkingPart{"second", "s1"}));
  EXPECT_EQ(std::get<TextPart>(result->parts[1]).text, "One. Two.");
  // A missing input becomes an empty object, and the name keeps its spelling. Block t2 is left
  // out: WEB_Search matches web_search whatever the case, and the caller has no tool of that name.
  EXPECT_EQ(std::get<ToolCallPart>(result->parts[2]), (ToolCallPart{"t1", "Read_File", Json::object(), std::nullopt}));
  auto starts = f.recorder.all<stream_event::WebSearchStart>();
  auto results = f.recorder.all<stream_event::WebSearchResults>();
  // The result stands ahead of its search in the body, so the two are matched by srv_1 and not by
  // position. The result for srv_unknown belongs to no search and gives no event.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].query, "q");
  ASSERT_EQ(results.size(), 1u);
  // The entry whose type is "other" is skipped, and the empty title becomes nullopt as it does
  // when streaming.
  EXPECT_EQ(results[0].sources, (std::vector<WebSearchSource>{{"https://a.example", std::nullopt}}));
  EXPECT_EQ(f.server.last_request().json_body()["stream"], false);
  EXPECT_TRUE(f.t.names().empty());
  EXPECT_TRUE(f.logged("[Anthropic] Raw API response received (JSON len="));
  EXPECT_TRUE(f.logged("[RESPONSE] anthropic claude-sonnet-4-5 | tool_calls | 0 -> 0"));

  // A tool of the caller's that happens to be called web_search is a real call.
  auto config = call_config(false);
  // call_config always fills tools, so the optional may be used without a check here.
  config.tools->push_back(Tool{"function", {"web_search", "mine", Json::object()}, std::nullopt, std::nullopt});
  f.server.enqueue(path, ScriptedResponse::json(200, R"({"content":[{"type":"tool_use","id":"t9","name":"web_search","input":{"q":1}}]})"));
  auto own = f.run(config);
  ASSERT_TRUE(own) << own.error().message;
  // The recorder still holds the first call's events, so this second call is judged by its result
  // alone.
  ASSERT_EQ(own->parts.size(), 1u);
  EXPECT_EQ(std::get<ToolCallPart>(own->parts[0]).tool_name, "web_search");
}

// Failures of a call made in one piece. The returned message is prefixed with the status line,
// while the page event carries the bare text, hence two messages per row.
TEST(AnthropicNonStreaming, FailureTable) {
  struct Case {
    ScriptedResponse response;
    const char* message;
    std::optional<ProviderErrorKind> event_kind;  // the "text_stream_error" sent, if any
    const char* event_message;
  };
  std::vector<Case> cases = {
      {ScriptedResponse::json(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       "API request failed with status 401 Unauthorized: invalid x-api-key", ProviderErrorKind::Authentication,
       "invalid x-api-key"},
      {ScriptedResponse::json(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "API request failed with status 529 <unknown status code>: Service temporarily overloaded: Overloaded",
       ProviderErrorKind::Server, "Service temporarily overloaded: Overloaded"},
      {ScriptedResponse::text(500, "text/html", "<html>oops</html>"),
       "API request failed with status 500 Internal Server Error: The AI service is currently unavailable. Please try again later.",
       ProviderErrorKind::Server, "The AI service is currently unavailable. Please try again later."},
      {ScriptedResponse::json(200, R"({"content":[]})"), "Invalid response structure from Anthropic API", std::nullopt, ""},
  };
  for (auto& c : cases) {
    Fixture f;
    f.server.enqueue(path, c.response);
    auto result = f.run(call_config(false));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    auto errors = f.t.payloads("text_stream_error");
    EXPECT_EQ(f.t.names().size(), errors.size());  // never a chunk or a done event
    // The 200 with empty content fails in the result but sends no page event. When streaming, an
    // answer with a stop reason and no content counts as an empty success instead.
    if (!c.event_kind) {
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    auto payload = Json::parse(errors[0]);
    EXPECT_EQ(payload["kind"], provider_error_kind_json(*c.event_kind));
    EXPECT_EQ(payload["error"], c.event_message);
    EXPECT_EQ(payload["transport"], "request");
    EXPECT_EQ(payload["stream"], false);
  }
}

// A refusal keeps its status and the wait the service asked for, streamed or
// not: the run's retry is decided on them, not on the wording of the body.
TEST(AnthropicCall, RefusalKeepsItsStatusAndRequestedWait) {
  for (bool stream : {true, false}) {
    Fixture f;
    // The helper builds the refusal and its partner below checks the result, so the status and
    // wait they agree on are kept in one place.
    f.server.enqueue(path, rate_limit_asking_for_a_wait(
                               R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests has exceeded your rate limit"}})"));
    auto result = f.run(call_config(stream));
    expect_rate_limit_with_its_wait(result, stream ? "streamed" : "whole");
  }
}

TEST(AnthropicCall, PreparationFailureWritesNoLogAndSendsNothing) {
  Fixture f;
  auto config = call_config();
  // Without a key the call fails while the request is still being prepared. The request count of 0
  // shows that nothing went out, and the empty log that no [REQUEST] entry was written for it.
  config.api_key.reset();
  auto result = f.run(config);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "apiKey is required for anthropic models");
  EXPECT_EQ(f.server.request_count(), 0u);
  EXPECT_TRUE(f.log.entries().empty());
}

}  // namespace
}  // namespace zarvo::providers::anthropic
