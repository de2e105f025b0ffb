#include <gtest/gtest.h>

#include "net/sse_reader.h"

namespace zarvo::net {
namespace {

std::vector<SseMessage> parse_all(SseParser& parser) {
  std::vector<SseMessage> out;
  while (auto m = parser.take()) out.push_back(std::move(*m));
  return out;
}

// The same stream must give the same events however it is cut into pieces.
TEST(SseParser, EventsDoNotDependOnChunkBoundaries) {
  const std::string stream =
      "\xEF\xBB\xBF: comment\r\n"
      "event: delta\r\ndata: a\r\ndata:  b\r\nid: 7\r\n\r\n"
      "data\n\n"                        // field without colon: empty data
      "data: x\rretry: 10\r\r"          // CR-only line ends
      "event: ignored\n\n"              // no data: nothing dispatched, type reset
      "data: {\"k\":\"\xC3\xA9\"}\n\n"  // multi-byte text
      "data: unterminated";             // never dispatched
  for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), stream.size()}) {
    SseParser parser;
    for (std::size_t i = 0; i < stream.size(); i += step) parser.feed(std::string_view(stream).substr(i, step));
    auto events = parse_all(parser);
    ASSERT_EQ(events.size(), 4u) << "step " << step;
    EXPECT_EQ(events[0].event, "delta");
    EXPECT_EQ(events[0].data, "a\n b");
    EXPECT_EQ(events[0].id, "7");
    EXPECT_EQ(events[1].event, "message");
    EXPECT_EQ(events[1].data, "");
    EXPECT_EQ(events[1].id, "7");  // the last id carries over
    EXPECT_EQ(events[2].data, "x");
    EXPECT_EQ(events[3].data, "{\"k\":\"\xC3\xA9\"}");
    EXPECT_FALSE(parser.failure());
  }
}

TEST(SseParser, ReportsInvalidUtf8AndNulInId) {
  struct Case {
    std::string stream;
    SseErrorKind kind;
  };
  for (const auto& c : std::vector<Case>{{"data: ok\n\ndata: \xC3\x28\n\n", SseErrorKind::InvalidUtf8},
                                         {"data: \xED\xA0\x80\n\n", SseErrorKind::InvalidUtf8},  // surrogate
                                         {"data: \xC0\xAF\n\n", SseErrorKind::InvalidUtf8},      // overlong
                                         {std::string("id: a\0b\ndata: x\n\n", 17), SseErrorKind::InvalidLastEventId}}) {
    SseParser parser;
    parser.feed(c.stream);
    ASSERT_TRUE(parser.failure().has_value()) << c.stream;
    EXPECT_EQ(*parser.failure(), c.kind);
  }
}

TEST(SseParser, LargeEventAcrossManyChunks) {
  std::string payload(1 << 20, 'x');
  std::string stream = "data: " + payload + "\n\n";
  SseParser parser;
  for (std::size_t i = 0; i < stream.size(); i += 16384) parser.feed(std::string_view(stream).substr(i, 16384));
  auto events = parse_all(parser);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.size(), payload.size());
}

// Taking into one message again and again: the buffers circulate between the
// parser and the caller, and no event keeps a trace of an earlier, longer one.
TEST(SseParser, ReusedMessageBuffersCarryNothingOver) {
  SseParser parser;
  SseMessage message;
  std::vector<std::string> seen;
  const std::string stream = "event: a\ndata: " + std::string(100, 'x') + "\nid: 1\n\ndata: s\n\n" +
                             "event: b\ndata: mid\n\ndata:\n\n";
  for (int round = 0; round < 2; ++round) {
    parser.feed(stream);
    while (parser.take(message)) seen.push_back(message.event + "|" + message.data + "|" + message.id);
  }
  const std::string first = "a|" + std::string(100, 'x') + "|1";
  EXPECT_EQ(seen, (std::vector<std::string>{first, "message|s|1", "b|mid|1", "message||1", first, "message|s|1",
                                            "b|mid|1", "message||1"}));
}

}  // namespace
}  // namespace zarvo::net
