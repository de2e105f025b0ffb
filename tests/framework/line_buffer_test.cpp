#include "support/line_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/thread_cpu_time.h"

namespace zarvo::testing {
namespace {

// The lines taken after each piece arrived, as a reader that wakes per piece
// takes them: each a fresh string, or (`into_one`) all into one string.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces, bool into_one = false) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  std::string kept = "what the last line left";
  for (const auto& piece : pieces) {
    buffer.append(piece);
    if (into_one) {
      while (buffer.take_line_into(kept)) lines.push_back(kept);
    } else {
      while (auto line = buffer.take_line()) lines.push_back(std::move(*line));
    }
  }
  return lines;
}

TEST(LineBuffer, LinesComeWholeHoweverTheyAreCut) {
  const std::string long_line((1u << 20) + 5, 'x');  // past the point where taken lines are dropped
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a line across pieces", {"a\nb", "c\n"}, {"a", "bc"}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"an unfinished line", {"abc"}, {}},
      {"empty pieces between", {"ab", "", "c\nd", "\n"}, {"abc", "d"}},
      {"a line end alone", {"ab", "\n", "\n"}, {"ab", ""}},
      {"after a long line", {long_line.substr(0, 70000), long_line.substr(70000) + "\nsh", "ort\n"}, {long_line, "short"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(c.pieces), c.lines) << c.name;
    EXPECT_EQ(lines_of(c.pieces, true), c.lines) << c.name << ", into one string";
  }
}

// Long lines taken into one string trade storage with the buffer: from the
// third on, each arrives in storage that an earlier one had, so a reader of
// long answers is not given fresh pages to fault in for every one.
TEST(LineBuffer, LongLinesTakenIntoOneStringReuseItsStorage) {
  const std::string long_line(4u << 20, 'x');
  LineBuffer buffer;
  std::string line;
  std::vector<const char*> storage;
  for (int i = 0; i < 4; ++i) {
    for (std::size_t at = 0; at < long_line.size(); at += 65536) buffer.append(std::string_view(long_line).substr(at, 65536));
    buffer.append("\n");
    ASSERT_TRUE(buffer.take_line_into(line));
    ASSERT_EQ(line, long_line);
    storage.push_back(line.data());
  }
  EXPECT_EQ(storage[2], storage[0]);
  EXPECT_EQ(storage[3], storage[1]);
  EXPECT_NE(storage[0], storage[1]);
}

// A long line in pipe-sized pieces costs about what it costs in one piece,
// not a search from its start with every piece (a hundred times more here).
TEST(LineBuffer, ALongLineInSmallPiecesIsSearchedOnce) {
  const std::string piece(4096, 'p');
  constexpr int PIECES = 4096;  // 16 MB
  auto cost = [&](int pieces_at_once) {
    LineBuffer buffer;
    const std::string chunk = [&] {
      std::string text;
      for (int i = 0; i < pieces_at_once; ++i) text += piece;
      return text;
    }();
    const auto start = thread_cpu_time();
    for (int i = 0; i < PIECES / pieces_at_once; ++i) {
      buffer.append(chunk);
      EXPECT_FALSE(buffer.take_line());
    }
    buffer.append("\n");
    auto line = buffer.take_line();
    const auto spent = thread_cpu_time() - start;
    EXPECT_TRUE(line && line->size() == piece.size() * PIECES);
    return spent;
  };
  const auto whole = cost(PIECES);
  const auto pieces = cost(1);
  EXPECT_LT(pieces, 10 * whole + std::chrono::milliseconds(20))
      << std::chrono::duration<double, std::milli>(pieces).count() << " ms against "
      << std::chrono::duration<double, std::milli>(whole).count() << " ms";
}

}  // namespace
}  // namespace zarvo::testing
