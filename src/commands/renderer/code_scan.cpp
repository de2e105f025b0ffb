#include "commands/renderer/code_scan.h"

#include <algorithm>

namespace zarvo::commands::renderer {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::size_t run_length(std::string_view text, std::size_t at, char c) {
  std::size_t end = at;
  while (end < text.size() && text[end] == c) ++end;
  return end - at;
}

// Tilde runs are counted up to this: a fence of more tildes closes at a line
// of at least this many. A line start is then settled within a bounded look,
// however long its run, so a long run that arrives in pieces is not counted
// again on every piece.
constexpr std::size_t MAX_TILDE_RUN = 64;

std::size_t tilde_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && end - at < MAX_TILDE_RUN && text[end] == '~') ++end;
  return end - at;
}

enum class LineKind { Unknown, Blank, Tilde, Indented, Other };

// Spaces (at most three) and then tildes at `line`: the end of the spaces.
std::size_t fence_indent(std::string_view text, std::size_t line) {
  std::size_t i = line;
  while (i < text.size() && i - line < 3 && text[i] == ' ') ++i;
  return i;
}

// The kind of the line that starts at `line`, once the text shows it: a
// tilde fence (at most three spaces, then three tildes or more; `run` gets
// their number), a line with text indented by four spaces or a tab, a blank
// line, or any other line. `white` is where the look for the line's first
// byte that is not white space resumes; it is left there while unknown.
LineKind line_kind(std::string_view text, std::size_t line, bool more, std::size_t& run, std::size_t& white) {
  std::size_t first = white > line ? white : line;
  while (first < text.size() && is_space(text[first])) ++first;
  white = first;
  if (first == text.size()) return more ? LineKind::Unknown : LineKind::Blank;
  if (text[first] == '\n') return LineKind::Blank;
  std::size_t i = fence_indent(text, line);
  run = tilde_run(text, i);
  if (run > 0 && run < MAX_TILDE_RUN && i + run == text.size() && more) return LineKind::Unknown;
  if (run >= 3) return LineKind::Tilde;
  return starts_indented_code(text, line) ? LineKind::Indented : LineKind::Other;
}

}  // namespace

bool starts_indented_code(std::string_view text, std::size_t line) {
  return text.compare(line, 4, "    ") == 0 || (line < text.size() && text[line] == '\t');
}

FenceLine tilde_fence_line(std::string_view line, bool ended, std::size_t run) {
  if (line.size() > MAX_FENCE_LINE) return FenceLine::Content;
  std::size_t i = fence_indent(line, 0);
  std::size_t t = i;
  while (t < line.size() && line[t] == '~') ++t;
  for (std::size_t j = t; j < line.size(); ++j) {
    if (!is_space(line[j])) return FenceLine::Content;
  }
  if (std::min(t - i, MAX_TILDE_RUN) >= run) return ended ? FenceLine::Closes : FenceLine::Unknown;
  // Fewer tildes: more may follow only while nothing else has.
  return ended || t < line.size() ? FenceLine::Content : FenceLine::Unknown;
}

void CodeScan::read(std::string_view text, TextEnd end) {
  if (mode_ == Mode::Done) return;
  bool more = end == TextEnd::More;
  while (step(text, more)) {
  }
  if (more || paused_) return;
  // Nothing more in this scan: an open block ends here.
  if (mode_ == Mode::Tilde) ranges_.push_back({open_at_, text.size()});
  if (mode_ == Mode::Indented) ranges_.push_back({open_at_, line_start_ || line_blank_ ? block_end_ : text.size()});
  mode_ = Mode::Done;
}

bool CodeScan::step(std::string_view text, bool more) {
  if (paused_) return false;
  switch (mode_) {
    case Mode::Text: return text_step(text, more);
    case Mode::Span: return span_step(text, more);
    case Mode::Tilde: return tilde_step(text, more);
    case Mode::Indented: return indented_step(text, more);
    case Mode::Done: return false;
  }
  return false;
}

bool CodeScan::text_step(std::string_view text, bool more) {
  if (at_ >= text.size()) return false;
  if (line_start_) {
    std::size_t run = 0;
    LineKind kind = line_kind(text, at_, more, run, white_);
    if (kind == LineKind::Unknown) return false;
    line_start_ = false;
    if (kind == LineKind::Tilde) {
      mode_ = Mode::Tilde;
      open_at_ = at_;
      fence_run_ = run;
      fence_indent_ = fence_indent(text, at_) - at_;
      opening_line_ = true;
      paused_ = pause_at_fences_;
      return true;
    }
    if (kind == LineKind::Indented && prev_blank_) {
      // Indented code follows a blank line (or starts the text); otherwise it
      // continues a paragraph.
      mode_ = Mode::Indented;
      open_at_ = block_end_ = at_;
      line_blank_ = false;
      return true;
    }
  }
  // Up to the next byte that matters.
  while (at_ < text.size()) {
    char c = text[at_];
    if (c == '\n' || c == '\\' || c == '`') break;
    if (!is_space(c)) line_blank_ = false;
    ++at_;
  }
  if (at_ >= text.size()) return false;
  char c = text[at_];
  if (c == '\n') {
    prev_blank_ = line_blank_;
    line_blank_ = line_start_ = true;
    ++at_;
    return true;
  }
  line_blank_ = false;
  if (c == '\\') {
    if (at_ + 1 >= text.size()) {
      if (more) return false;
      ++at_;
      return true;
    }
    at_ += text[at_ + 1] == '`' ? 2 : 1;  // an escaped backtick opens nothing
    return true;
  }
  std::size_t run = run_length(text, at_, '`');
  if (at_ + run == text.size() && more) return false;  // the run may go on
  if (run >= 3) {
    at_ += run;  // a fence: the reader stops before these
    return true;
  }
  mode_ = Mode::Span;
  span_at_ = at_;
  span_run_ = run;
  search_ = at_ + run;
  return true;
}

// A run of one or two backticks opens a span that the next run of the same
// length closes within the paragraph; a blank line or a fence (of backticks
// anywhere, of tildes at a line start) first, and it is text.
bool CodeScan::span_step(std::string_view text, bool more) {
  std::size_t j = search_;
  while (j < text.size()) {
    char c = text[j];
    if (c == '\n') {
      if (j + 1 == text.size()) break;
      if (text[j + 1] == '\n') {
        fail_span();
        return true;
      }
      // A tilde fence ends the paragraph, and the span may not cross it.
      std::size_t i = fence_indent(text, j + 1);
      std::size_t run = tilde_run(text, i);
      if (i + run == text.size() && run < 3 && more) break;
      if (run >= 3) {
        fail_span();
        return true;
      }
      ++j;
      continue;
    }
    if (c != '`') {
      ++j;
      continue;
    }
    std::size_t run = run_length(text, j, '`');
    if (j + run == text.size() && more) break;
    if (run == span_run_) {
      ranges_.push_back({span_at_, j + run});
      at_ = j + run;
      mode_ = Mode::Text;
      return true;
    }
    if (run >= 3) {
      fail_span();
      return true;
    }
    j += run;
  }
  search_ = j;
  if (more) return false;
  fail_span();
  return true;
}

void CodeScan::fail_span() {
  // The run is text; what follows it is read again as text.
  at_ = span_at_ + span_run_;
  mode_ = Mode::Text;
}

// From a tilde fence's line to its closing line, that line included.
bool CodeScan::tilde_step(std::string_view text, bool more) {
  if (at_ >= text.size()) return false;
  if (opening_line_ || !line_start_) {
    std::size_t nl = text.find('\n', at_);
    if (nl == std::string_view::npos) {
      at_ = text.size();
      return false;
    }
    at_ = nl + 1;
    line_start_ = true;
    opening_line_ = false;
    return true;
  }
  std::string_view ahead = text.substr(at_, MAX_FENCE_LINE + 1);
  std::size_t nl = ahead.find('\n');
  std::string_view line = ahead.substr(0, nl);
  FenceLine kind = tilde_fence_line(line, nl != std::string_view::npos || !more, fence_run_);
  if (kind == FenceLine::Unknown) return false;
  if (kind == FenceLine::Content) {
    line_start_ = false;
    return true;
  }
  at_ = nl == std::string_view::npos ? text.size() : at_ + nl + 1;
  ranges_.push_back({open_at_, at_});
  mode_ = Mode::Text;
  // What follows starts afresh, as after a blank line: indented code may.
  line_start_ = line_blank_ = prev_blank_ = true;
  return true;
}

// Indented lines and the blank lines between them; the block ends after its
// last line with text.
bool CodeScan::indented_step(std::string_view text, bool more) {
  if (at_ >= text.size()) return false;
  if (!line_start_) {
    while (at_ < text.size() && text[at_] != '\n') {
      if (!is_space(text[at_])) line_blank_ = false;
      ++at_;
    }
    if (at_ >= text.size()) return false;
    ++at_;
    if (!line_blank_) block_end_ = at_;
    prev_blank_ = line_blank_;
    line_blank_ = line_start_ = true;
    return true;
  }
  std::size_t run = 0;
  LineKind kind = line_kind(text, at_, more, run, white_);
  if (kind == LineKind::Unknown) return false;
  if (kind == LineKind::Blank || kind == LineKind::Indented) {
    line_start_ = false;
    return true;
  }
  ranges_.push_back({open_at_, block_end_});
  mode_ = Mode::Text;  // this line is read afresh
  return true;
}

std::optional<CodeScan::TildeFence> CodeScan::open_fence() const {
  if (mode_ != Mode::Tilde) return std::nullopt;
  return TildeFence{open_at_, fence_run_, fence_indent_};
}

std::optional<bool> CodeScan::is_code(std::size_t pos) const {
  if (mode_ == Mode::Span && pos >= span_at_) return std::nullopt;
  if (mode_ != Mode::Done && pos >= at_) return std::nullopt;
  if ((mode_ == Mode::Tilde || mode_ == Mode::Indented) && pos >= open_at_) return true;
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    if (it->begin <= pos) return pos < it->end;
  }
  return false;
}

void CodeScan::drop_front(std::size_t n) {
  auto shift = [n](std::size_t& v) { v -= v < n ? v : n; };
  shift(at_);
  shift(open_at_);
  shift(block_end_);
  shift(span_at_);
  shift(search_);
  shift(white_);
  std::size_t kept = 0;
  for (auto range : ranges_) {
    if (range.end <= n) continue;
    shift(range.begin);
    shift(range.end);
    ranges_[kept++] = range;
  }
  ranges_.resize(kept);
}

}  // namespace zarvo::commands::renderer
