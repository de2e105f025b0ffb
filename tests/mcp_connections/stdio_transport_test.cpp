#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <string>
#include <vector>

#include "mcp/stdio_transport.h"

namespace zarvo::mcp {
namespace {

using namespace std::chrono_literals;

// A long line arriving in pipe-sized pieces is searched for its end once:
// with each piece it was searched again from its start, some 500 passes over
// up to 30 MB for a line near the bound.
TEST(StdioLines, ALongLineInPiecesIsSearchedOnce) {
  constexpr std::size_t LINE = 30'000'000;
  constexpr std::size_t PIECE = 65536;
  LineSplitter lines;
  std::vector<std::size_t> sizes;
  const std::string piece(PIECE, 'a');
  for (std::size_t fed = 0; fed < LINE; fed += PIECE)
    lines.feed(std::string_view(piece).substr(0, std::min(PIECE, LINE - fed)), [&](std::string l) { sizes.push_back(l.size()); });
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(lines.pending(), LINE);
  lines.feed("\r\n\ntail\n", [&](std::string l) { sizes.push_back(l.size()); });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{LINE, 4}));
  EXPECT_EQ(lines.pending(), 0u);
  EXPECT_EQ(lines.searched_bytes(), LINE + 8);
}

// Through the transport: the long line and the one after it arrive whole.
TEST(StdioTransport, ALongLineInPiecesArrivesWhole) {
  constexpr std::size_t LINE = 30'000'000;
  // The line is written ahead into a file, so the server's own writing costs nothing.
  StdioCommand command{"/bin/sh",
                       {"-c", "f=$(mktemp); head -c " + std::to_string(LINE) +
                                  " /dev/zero | tr '\\0' a > \"$f\"; echo >> \"$f\"; echo tail >> \"$f\"; "
                                  "cat \"$f\"; rm -f \"$f\"; sleep 30"},
                       {},
                       {}};
  auto spawned = StdioTransport::spawn(command);
  ASSERT_TRUE(spawned) << spawned.error();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::size_t> sizes;
  (*spawned)->start_reading(
      [&](std::string line) {
        std::lock_guard lock(mutex);
        sizes.push_back(line.size());
        arrived.notify_all();
      },
      [](std::string, bool) {});
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, 60s, [&] { return sizes.size() == 2; }));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{LINE, 4}));
  lock.unlock();
  (*spawned)->close_within(100ms);
}

}  // namespace
}  // namespace zarvo::mcp
