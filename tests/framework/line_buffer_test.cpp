#include "support/line_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/thread_cpu_time.h"

namespace zarvo::testing {
namespace {

// The lines taken after each piece arrived, as a reader that wakes per piece takes them.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  for (const auto& piece : pieces) {
    buffer.append(piece);
    while (auto line = buffer.take_line()) lines.push_back(std::move(*line));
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
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.pieces), c.lines) << c.name;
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
