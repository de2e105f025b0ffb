#pragma once
// Where the code of a markdown text lies: code spans, indented blocks and
// tilde-fenced blocks, as far as the text read so far tells. Backtick fences
// are not read here: whoever reads the text stops at each one (the streamer
// opens a code block there) and starts a new scan after the block.
//
// The text may come in pieces. What is code never depends on where they were
// cut, so the whole text and the same text streamed agree; where a piece
// leaves it open (a backtick run that the rest of its paragraph may or may not
// close) the answer waits.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace zarvo::commands::renderer {

// What follows the text given to `CodeScan::read`.
enum class TextEnd {
  More,   // more text may come
  Fence,  // a backtick fence: the scan ends there
  End,    // nothing
};

class CodeScan {
 public:
  struct Range {
    std::size_t begin, end;
  };

  // Reads on in `text`; earlier calls were given a prefix of it (less what
  // `drop_front` took off).
  void read(std::string_view text, TextEnd end);
  // Whether the byte at `pos` is code; nothing while that is not known yet.
  std::optional<bool> is_code(std::size_t pos) const;
  // The code found so far, in text order; a block still open is not listed.
  const std::vector<Range>& ranges() const { return ranges_; }
  void forget_ranges() { ranges_.clear(); }
  // The text lost its first `n` bytes, all of them read already.
  void drop_front(std::size_t n);

 private:
  enum class Mode { Text, Span, Tilde, Indented, Done };
  bool step(std::string_view text, bool more);
  bool text_step(std::string_view text, bool more);
  bool span_step(std::string_view text, bool more);
  bool tilde_step(std::string_view text, bool more);
  bool indented_step(std::string_view text, bool more);
  void fail_span();

  Mode mode_ = Mode::Text;
  std::size_t at_ = 0;       // next byte to read
  bool line_start_ = true;   // `at_` starts a line
  bool line_blank_ = true;   // the line read so far holds only white space
  bool prev_blank_ = true;   // the line before it was blank (or there is none)
  // A block being read: where it began, a tilde fence's run, the end of an
  // indented block's last line with text, whether the tilde fence's closing
  // line (or its opening line) is being read.
  std::size_t open_at_ = 0, fence_run_ = 0, block_end_ = 0;
  bool closing_line_ = false, opening_line_ = false;
  // A backtick run that may open a span, and where the search for the run
  // that closes it goes on.
  std::size_t span_at_ = 0, span_run_ = 0, search_ = 0;
  // How far the white space at the start of the line at `at_` was read.
  std::size_t white_ = 0;
  std::vector<Range> ranges_;
};

}  // namespace zarvo::commands::renderer
