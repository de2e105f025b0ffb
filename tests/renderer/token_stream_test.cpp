// The token-stream path: one stream per window without a stream id, one per
// stream id with one, and pieces put back in order by their sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "commands/renderer/token_stream.h"

namespace zarvo::commands::renderer {
namespace {

// Each call on a thread of its own, as the runtime may run them.
std::string on_new_thread(auto call) {
  std::string html;
  std::thread([&] { html = call(); }).join();
  return html;
}

TEST(TokenStream, WindowStreamHoldsTextAcrossThreadsUntilFlush) {
  TokenStreamCall main{"main", std::nullopt, std::nullopt};
  TokenStreamCall other{"other", std::nullopt, std::nullopt};
  EXPECT_EQ(flush_thread_streamer(main), "");
  EXPECT_EQ(on_new_thread([&] { return stream_token_html("Answer two", main); }), "");
  EXPECT_EQ(on_new_thread([&] { return stream_token_html("Second window", other); }), "");
  EXPECT_EQ(on_new_thread([&] { return stream_token_html(" continues.\n\n", main); }),
            "<p>Answer two continues.</p>\n");
  EXPECT_EQ(on_new_thread([&] { return flush_thread_streamer(main); }), "");
  EXPECT_EQ(flush_thread_streamer(other), "<p>Second window</p>\n");
  // A flushed stream starts afresh: its code blocks count from 1 again.
  std::string html = stream_token_html("```zzz\nx\n```\n", main);
  html += flush_thread_streamer(main);
  EXPECT_NE(html.find("streamed-code-1"), std::string::npos) << html;
}

TEST(TokenStream, StreamsByIdDoNotMixAndEndWithFlush) {
  std::string a, b;
  std::thread ta([&] {
    for (auto piece : {"alpha ", "one ", "two"}) a += stream_token_html(piece, {"w", "stream-a", std::nullopt});
  });
  std::thread tb([&] {
    for (auto piece : {"beta ", "three ", "four"}) b += stream_token_html(piece, {"w", "stream-b", std::nullopt});
  });
  ta.join();
  tb.join();
  a += flush_thread_streamer({"w", "stream-a", std::nullopt});
  b += flush_thread_streamer({"w", "stream-b", std::nullopt});
  EXPECT_EQ(a, "<p>alpha one two</p>\n");
  EXPECT_EQ(b, "<p>beta three four</p>\n");
}

TEST(TokenStream, SequencePutsPipelinedPiecesBackInOrder) {
  std::string text;
  std::vector<std::string> pieces;
  for (int i = 0; i < 300; ++i) {
    std::string piece = "w" + std::to_string(i) + (i % 40 == 39 ? "\n\n" : " ");
    pieces.push_back(piece);
    text += piece;
  }
  std::string expected = stream_token_html(text, {"w", "ordered", std::nullopt});
  expected += flush_thread_streamer({"w", "ordered", std::nullopt});
  std::vector<std::size_t> order(pieces.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::string html;
  std::size_t half = order.size() / 2;
  for (std::size_t k = 0; k < half; ++k) html += stream_token_html(pieces[order[k]], {"w", "pipelined", order[k]});
  // The flush overtakes the second half of the pieces; a repeated piece is dropped.
  html += flush_thread_streamer({"w", "pipelined", pieces.size()});
  html += stream_token_html(pieces[order[0]], {"w", "pipelined", order[0]});
  for (std::size_t k = half; k < order.size(); ++k) html += stream_token_html(pieces[order[k]], {"w", "pipelined", order[k]});
  EXPECT_EQ(html, expected);
  // Flushed: the id is free again.
  EXPECT_EQ(stream_token_html("new", {"w", "pipelined", 0}), "");
  EXPECT_EQ(flush_thread_streamer({"w", "pipelined", 1}), "<p>new</p>\n");
}

// Placed as the commands place them: a retried piece is dropped by the
// stream and is no new place, so a flush naming two places waits for the
// second.
TEST(TokenStream, ARetriedPieceDoesNotEndItsAnswerEarly) {
  auto placed = [](std::uint64_t sequence, bool flush) {
    return in_arrival_order({"w", "retried", sequence}, flush);
  };
  std::string html = stream_token_html("Hello ", placed(0, false));
  html += stream_token_html("Hello ", placed(0, false));
  html += flush_thread_streamer(placed(2, true));
  html += stream_token_html("world.", placed(1, false));
  EXPECT_EQ(html, "<p>Hello world.</p>\n");
  std::string next = stream_token_html("Next answer.", placed(0, false));
  next += flush_thread_streamer(placed(1, true));
  EXPECT_EQ(next, "<p>Next answer.</p>\n");
}

// More streams than are kept: a stream whose answer is open outlives streams
// that were flushed, and when every kept stream is open, the least recently
// used are dropped and their later calls refused once, clearly; the rest
// come out whole. Nothing comes out partly, nor with another stream's text.
TEST(TokenStream, MoreStreamsThanAreKeptComeOutWholeOrRefused) {
  // Placed as the commands place them.
  auto piece = [](const std::string& id, const std::string& text) {
    return stream_token_html(text, in_arrival_order({"w", id, std::nullopt}, false));
  };
  auto flush = [](const std::string& id) { return flush_thread_streamer(in_arrival_order({"w", id, std::nullopt}, true)); };
  std::string kept = piece("kept", "kept one");
  for (std::size_t i = 0; i < 2 * MAX_KEYED_STREAMS; ++i) {
    std::string id = "flushed-" + std::to_string(i);
    std::string html = piece(id, "flushed " + std::to_string(i));
    EXPECT_EQ(html + flush(id), "<p>flushed " + std::to_string(i) + "</p>\n");
  }
  kept += piece("kept", " two");
  EXPECT_EQ(kept + flush("kept"), "<p>kept one two</p>\n");

  // Every kept stream open: these are the least recently used.
  for (std::size_t i = 0; i < MAX_KEYED_STREAMS; ++i) piece("older-" + std::to_string(i), "older");
  const std::size_t streams = MAX_KEYED_STREAMS + 44;
  std::vector<std::string> html(streams);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < streams; ++i) {
      html[i] += piece("open-" + std::to_string(i), (round ? " w" : "s") + std::to_string(i) + "." + std::to_string(round));
    }
  }
  for (std::size_t i = 0; i < streams; ++i) {
    html[i] += flush("open-" + std::to_string(i));
    const std::string n = std::to_string(i);
    if (i < streams - MAX_KEYED_STREAMS) {
      EXPECT_EQ(html[i], STREAM_DROPPED) << i;
    } else {
      EXPECT_EQ(html[i], "<p>s" + n + ".0 w" + n + ".1 w" + n + ".2</p>\n") << i;
    }
  }
  // A refused stream's flush ends its lost answer: the next starts afresh.
  std::string again = piece("open-0", "again");
  EXPECT_EQ(again + flush("open-0"), "<p>again</p>\n");
  // Calls placed before their stream was dropped are still handled in it.
  TokenStreamCall early = in_arrival_order({"w", "placed-then-dropped", std::nullopt}, false);
  TokenStreamCall end = in_arrival_order({"w", "placed-then-dropped", std::nullopt}, true);
  for (std::size_t i = 0; i < MAX_KEYED_STREAMS; ++i) piece("newer-" + std::to_string(i), "newer");
  EXPECT_EQ(stream_token_html("placed early", early) + flush_thread_streamer(end), "<p>placed early</p>\n");
}

}  // namespace
}  // namespace zarvo::commands::renderer
