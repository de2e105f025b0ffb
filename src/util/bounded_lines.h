#pragma once
// Numbered lines of a text within a byte bound, for tools whose answer goes on
// into a model's request: a line may be of any length, and a read must not
// carry a whole large file.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::util {

struct BoundedLinesStyle {
  std::size_t max_bytes = 500000;
  // Between a line's number (right-aligned in four columns) and its text.
  std::string_view separator = "|";
  // Follows "ask for lines a-b" in the note: how the caller asks for them.
  std::string_view range_hint{};
  // Follows the note when a first line is shown only in part, e.g. where the
  // rest of it can be seen; "{}" in it stands for that line's number.
  std::string_view long_line_hint{};
};

struct BoundedLines {
  std::string content;     // the numbered lines, and the note after a cut
  std::size_t last_shown = 0;  // the last line shown (from 0), whole or in part
  bool cut = false;
  // With `cut`: the bytes of line `last_shown` shown, when it is shown only in
  // part (the first line alone was too long); otherwise its whole length.
  std::size_t last_bytes = 0;
};

// Lines `first` to `last` (from 0, both in) of `lines`, numbered from 1 and
// joined by '\n', within `style.max_bytes`. A cut falls between lines, so that
// reading on from the next line loses nothing; only a first line too long for
// the bound is shown in part, cut on a character boundary. A note after a cut
// says where it fell and which lines to ask for next.
BoundedLines numbered_lines_within(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last,
                                   const BoundedLinesStyle& style);

}  // namespace zarvo::util
