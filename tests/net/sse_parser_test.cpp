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

struct Pulled {
  std::vector<std::string> events;  // "event|data|id"
  std::optional<SseErrorKind> failure;
};

// `stream` handed over in pieces of `step` bytes, each parsed in place.
Pulled pull_all(std::string_view stream, std::size_t step,
                std::size_t max_event_bytes = SseParser::default_max_event_bytes) {
  SseParser parser(max_event_bytes);
  SseMessage message;
  Pulled out;
  for (std::size_t i = 0; i < stream.size() && !parser.failure(); i += step) {
    parser.start(stream.substr(i, step));
    while (parser.next_event(message)) out.events.push_back(message.event + "|" + message.data + "|" + message.id);
  }
  out.failure = parser.failure();
  return out;
}

// Parsing pieces in place gives the events that feeding gives, wherever the
// pieces cut a line, a long data line or a character; long data lines go
// straight into the event's data and must join and check the same way.
TEST(SseParser, PiecesParsedInPlaceGiveTheEventsOfFeeding) {
  const std::string long_value(70000, 'z');
  const std::string stream = "\xEF\xBB\xBF" "data: first\n\n"
                             "event: big\r\ndata: " + long_value + "\xE2\x82\xAC\r\ndata:  " + long_value +
                             "\r\nid: 9\r\n\r\n"
                             "data:\xC3\xA9t\xC3\xA9\rdata\r\r"
                             "data: \xF0\x9F\x98\x80" + long_value + "\n\n"
                             ": note\ndata: tail\n";
  SseParser whole;
  whole.feed(stream);
  std::vector<std::string> expected;
  for (SseMessage m; whole.take(m);) expected.push_back(m.event + "|" + m.data + "|" + m.id);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(expected[1], "big|" + long_value + "\xE2\x82\xAC\n " + long_value + "|9");
  EXPECT_EQ(expected[2], "message|\xC3\xA9t\xC3\xA9\n|9");
  for (std::size_t step : {1, 2, 3, 5, 7, 64, 4096, 65536}) {
    auto pulled = pull_all(stream, step);
    EXPECT_EQ(pulled.events, expected) << "step " << step;
    EXPECT_FALSE(pulled.failure) << "step " << step;
  }
}

// A bad byte fails the stream after the events before it, whether its line
// comes whole or streams in over many pieces, and a line that ends inside a
// character is bad though each piece alone looked well begun.
TEST(SseParser, BadTextInACutLineFailsAfterTheEventsBeforeIt) {
  const std::string long_value(70000, 'q');
  for (const std::string& bad : {"data: " + long_value + "\xC3\x28" + long_value + "\n\n",
                                 "data: " + long_value + "\xE2\x82\n\n",
                                 "data: " + long_value + "\xE2\x82\r\n\r\n",
                                 "event: x\xFF" + long_value + "\n\n"}) {
    for (std::size_t step : {1, 3, 4096, 65536, 1 << 20}) {
      auto pulled = pull_all("data: ok\n\n" + bad + "data: after\n\n", step);
      EXPECT_EQ(pulled.events, std::vector<std::string>{"message|ok|"}) << "step " << step;
      EXPECT_EQ(pulled.failure, SseErrorKind::InvalidUtf8) << "step " << step;
    }
  }
}

// An event past the size bound fails the stream after the events before it,
// whether it grows by one endless line or by many short ones.
TEST(SseParser, AnEventPastTheBoundFails) {
  const std::string ok = "data: ok\n\n";
  std::string many_lines;
  for (int i = 0; i < 20; ++i) many_lines += "data: " + std::string(99, 'm') + "\n";
  for (const std::string& big : {"data: " + std::string(2000, 'x') + "\n\n", many_lines + "\n",
                                 ": " + std::string(2000, 'c') + "\n" + ok, "event: " + std::string(2000, 'e') + "\n"}) {
    for (std::size_t step : {7, 100, 4096}) {
      auto pulled = pull_all(ok + big + ok, step, 1024);
      EXPECT_EQ(pulled.events, std::vector<std::string>{"message|ok|"}) << "step " << step;
      EXPECT_EQ(pulled.failure, SseErrorKind::Parser) << "step " << step;
      SseParser fed(1024);
      for (std::size_t i = 0; i < (ok + big).size(); i += step) fed.feed(std::string_view(ok + big).substr(i, step));
      EXPECT_EQ(fed.failure(), SseErrorKind::Parser) << "step " << step;
    }
  }
  // Under the bound passes, the stream's first line too (it is carried whole
  // until it ends, and was counted twice as it became the event's data).
  for (const std::string& stream : {ok + "data: " + std::string(1000, 'u') + "\n\n",
                                    "data: " + std::string(1000, 'u') + "\n\n" + ok}) {
    for (std::size_t step : {7, 100, 4096}) {
      auto under = pull_all(stream, step, 1024);
      EXPECT_EQ(under.events.size(), 2u) << "step " << step;
      EXPECT_FALSE(under.failure) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace zarvo::net
