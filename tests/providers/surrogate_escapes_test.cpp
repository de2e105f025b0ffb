// What the adapters' stream handlers are handed when a server's text holds
// surrogate escapes: every event readable by the strict JSON parse, a pair
// split over two events joined, and each lone half read as U+FFFD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/agent/providers/stream_driver.h"
#include "json/json.h"
#include "support/fake_http_server.h"

namespace zarvo::providers {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

// Hands every event's data on as it is given.
struct Recorder {
  std::vector<std::string> seen;
  StreamStepResult on_message(const std::string& data) {
    seen.push_back(data);
    return StreamStep::Continue;
  }
  ProviderResult on_failure(const net::SseError&) { return finish(); }
  ProviderResult on_end() { return finish(); }
  ProviderResult finish() { return ProviderResponse::text("done"); }
};

std::vector<std::string> drive(const std::vector<std::string>& events) {
  FakeHttpServer server;
  server.enqueue("/s", ScriptedResponse::sse(events));
  net::SseReader reader(net::HttpClient(), net::HttpRequest{"POST", server.url("/s"), {}, "{}"});
  Recorder recorder;
  framework::CancellationToken cancel;
  auto result = drive_event_stream(reader, cancel, StreamDriveOptions{}, recorder);
  EXPECT_TRUE(result) << result.error().message;
  return recorder.seen;
}

#define GRIN "\xF0\x9F\x98\x80"  // U+1F600, "\ud83d\ude00"
#define BEAM "\xF0\x9F\x98\x81"  // U+1F601, "\ud83d\ude01"
#define REPLACEMENT "\xEF\xBF\xBD"

// `text` as the only string of arrays nested `depth` deep.
std::string nested(int depth, const std::string& text) {
  return std::string(depth, '[') + '"' + text + '"' + std::string(depth, ']');
}

TEST(SurrogateEscapes, EventsReachTheHandlerMendedAndReadable) {
  const int deep = static_cast<int>(json::kMaxDepth) - 1;  // the deepest the parse reads
  struct Case {
    const char* name;
    std::vector<std::string> sent;
    std::vector<std::string> handed;  // as JSON values (UTF-8 as it stands)
  };
  const std::vector<Case> cases = {
      {"pair in one event", {R"({"t":"a\ud83d\ude00b"})"}, {R"({"t":"a)" GRIN R"(b"})"}},
      {"pair split over two events",
       {R"({"t":"abc\ud83d"})", R"({"t":"\ude00def"})"},
       {R"({"t":"abc"})", R"({"t":")" GRIN R"(def"})"}},
      {"split pair deep in the event, upper-case hex",
       {R"({"choices":[{"index":0,"delta":{"content":"a\uD83D"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"\uDE00"}}]})"},
       {R"({"choices":[{"index":0,"delta":{"content":"a"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":")" GRIN R"("}}]})"}},
      {"a run of split pairs", {R"({"t":"\ud83d"})", R"({"t":"\ude00\ud83d"})", R"({"t":"\ude01"})"},
       {R"({"t":""})", R"({"t":")" GRIN R"("})", R"({"t":")" BEAM R"("})"}},
      {"lone high at the end of the stream", {R"({"t":"abc\ud83d"})"}, {R"({"t":"abc)" REPLACEMENT R"("})"}},
      {"lone high inside a text", {R"({"t":"a\ud83db"})"}, {R"({"t":"a)" REPLACEMENT R"(b"})"}},
      {"lone low", {R"({"t":"\ude00x"})"}, {R"({"t":")" REPLACEMENT R"(x"})"}},
      {"high, then a text that does not finish it", {R"({"t":"a\ud83d"})", R"({"t":"b"})"},
       {R"({"t":"a)" REPLACEMENT R"("})", R"({"t":"b"})"}},
      {"high, then the low half in another field", {R"({"t":"a\ud83d"})", R"({"u":"\ude00"})"},
       {R"({"t":"a)" REPLACEMENT R"("})", R"({"u":")" REPLACEMENT R"("})"}},
      {"high, then the low half in the next array slot",
       {R"({"t":["a\ud83d","b"]})", R"({"t":["x","\ude00"]})"},
       {R"({"t":["a)" REPLACEMENT R"(","b"]})", R"({"t":["x",")" REPLACEMENT R"("]})"}},
      {"escaped backslash before u", {R"({"t":"a\\ud83d"})", R"({"t":"\ude00"})"},
       {R"({"t":"a\\ud83d"})", R"({"t":")" REPLACEMENT R"("})"}},
      {"split pair as deep as the parse reads",
       {nested(deep, "a\\ud83d"), nested(deep, "\\ude00")},
       {nested(deep, "a"), nested(deep, GRIN)}},
      {"lone half in a key", {R"({"\ud83d":1})"}, {R"({")" REPLACEMENT R"(":1})"}},
      {"not JSON is handed on", {"[DONE]"}, {}},
  };
  for (const auto& c : cases) {
    auto seen = drive(c.sent);
    ASSERT_EQ(seen.size(), c.sent.size()) << c.name;
    for (std::size_t i = 0; i < c.handed.size(); ++i) {
      auto parsed = json::parse(seen[i]);
      ASSERT_TRUE(parsed) << c.name << " #" << i << ": " << seen[i] << ": " << parsed.error();
      EXPECT_EQ(*parsed, Json::parse(c.handed[i])) << c.name << " #" << i;
    }
    for (std::size_t i = c.handed.size(); i < seen.size(); ++i) EXPECT_EQ(seen[i], c.sent[i]) << c.name;
  }
}

// Nesting the parse refuses is not followed, but its lone halves are still
// mended: what the parse says of the event is the depth, never a surrogate.
TEST(SurrogateEscapes, NestingPastTheParseLimitIsRefusedForItsDepth) {
  const int deep = static_cast<int>(json::kMaxDepth);
  auto seen = drive({nested(deep, "a\\ud83d"), nested(deep, "\\ude00")});
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& data : seen) {
    auto parsed = json::parse(data);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with("recursion limit exceeded")) << parsed.error();
    EXPECT_EQ(data.find("\\ud83d"), std::string::npos);
    EXPECT_EQ(data.find("\\ude00"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarvo::providers
