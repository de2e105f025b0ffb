// The token-stream path: the thread's own streamer without a stream id, one
// streamer per stream id with one.
#include <gtest/gtest.h>

#include <thread>

#include "commands/renderer/token_stream.h"

namespace zarvo::commands::renderer {
namespace {

TEST(TokenStream, ThreadStreamerHoldsTextUntilFlush) {
  std::thread([] {
    EXPECT_EQ(flush_thread_streamer(), "");
    EXPECT_EQ(stream_token_html("half a para"), "");
    EXPECT_EQ(stream_token_html("graph"), "");
    EXPECT_EQ(flush_thread_streamer(), "<p>half a paragraph</p>\n");
    // Ids keep counting on the thread's streamer.
    std::string html = stream_token_html("```zzz\nx\n```\n") + flush_thread_streamer();
    EXPECT_NE(html.find("streamed-code-1"), std::string::npos);
    html = stream_token_html("```zzz\ny\n```\n");
    EXPECT_NE(html.find("streamed-code-2"), std::string::npos);
  }).join();
  // Another thread starts from a streamer of its own.
  std::thread([] {
    std::string html = stream_token_html("```zzz\nz\n```\n");
    EXPECT_NE(html.find("streamed-code-1"), std::string::npos) << html;
  }).join();
}

TEST(TokenStream, StreamsByIdDoNotMixAndEndWithFlush) {
  std::string a, b;
  std::thread ta([&] {
    for (auto piece : {"alpha ", "one ", "two"}) a += stream_token_html(piece, "stream-a");
  });
  std::thread tb([&] {
    for (auto piece : {"beta ", "three ", "four"}) b += stream_token_html(piece, "stream-b");
  });
  ta.join();
  tb.join();
  a += flush_thread_streamer("stream-a");
  b += flush_thread_streamer("stream-b");
  EXPECT_EQ(a, "<p>alpha one two</p>\n");
  EXPECT_EQ(b, "<p>beta three four</p>\n");
  // A flushed stream is forgotten: the same id starts afresh.
  EXPECT_NE(stream_token_html("```zzz\nq\n```\n", "stream-a").find("streamed-code-1"), std::string::npos);
  flush_thread_streamer("stream-a");
}

}  // namespace
}  // namespace zarvo::commands::renderer
