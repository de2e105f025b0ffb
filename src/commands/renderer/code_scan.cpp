#include "commands/renderer/code_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "commands/renderer/segment_scan.h"

namespace zarvo::commands::renderer {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The first line end, backslash or backtick at or after `at` (the text's
// size when none): most of a text is prose, skipped eight bytes at a time.
std::size_t next_line_end_or_mark(std::string_view text, std::size_t at) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
  auto holds = [](std::uint64_t word, unsigned char byte) {
    const std::uint64_t x = word ^ (ONES * byte);
    return (x - ONES) & ~x & HIGHS;
  };
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (holds(word, '\n') | holds(word, '\\') | holds(word, '`')) break;
  }
  while (at < text.size() && text[at] != '\n' && text[at] != '\\' && text[at] != '`') ++at;
  return at;
}

std::size_t run_length(std::string_view text, std::size_t at, char c) {
  std::size_t end = at;
  while (end < text.size() && text[end] == c) ++end;
  return end - at;
}

// Tilde runs are counted up to this: a fence of more tildes closes at a line
// of at least this many. A line start is then settled within a bounded look,
// however long its run, so a long run that arrives in pieces is not counted
// again on every piece.

std::size_t tilde_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && end - at < MAX_TILDE_RUN && text[end] == '~') ++end;
  return end - at;
}

// Spaces (at most three) and then tildes at `line`: the end of the spaces.
std::size_t fence_indent(std::string_view text, std::size_t line) {
  std::size_t i = line;
  while (i < text.size() && i - line < 3 && text[i] == ' ') ++i;
  return i;
}

// No line is looked at further than this for its indent: further, it is the
// innermost item's.
constexpr std::size_t MAX_INDENT_LOOK = 256;

// The column reached after the white space of text[from, to), from `column`.
std::size_t columns(std::string_view text, std::size_t from, std::size_t to, std::size_t column) {
  for (std::size_t i = from; i < to; ++i) column += text[i] == '\t' ? 4 - column % 4 : 1;
  return column;
}

// A list marker at `at` (a bullet, or at most nine digits and "." or ")"),
// followed by white space or the line end: the offset just after it, 0 when
// there is none, nothing while the text ends before that shows.
std::optional<std::size_t> list_marker(std::string_view text, std::size_t at, bool more) {
  std::size_t end = at;
  if (text[at] == '-' || text[at] == '+' || text[at] == '*') {
    end = at + 1;
  } else {
    while (end < text.size() && end - at < 9 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at) return 0;
    if (end == text.size()) return more ? std::nullopt : std::optional<std::size_t>(0);
    if (text[end] != '.' && text[end] != ')') return 0;
    ++end;
  }
  if (end == text.size()) return more ? std::nullopt : std::optional<std::size_t>(end);
  char c = text[end];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' ? end : 0;
}

// A thematic break at `at`: three or more of one of "-", "*", "_" and only
// white space on the rest of the line; nothing while the line may go on.
std::optional<bool> thematic_break(std::string_view text, std::size_t at, bool more) {
  char mark = text[at];
  if (mark != '-' && mark != '*' && mark != '_') return false;
  std::size_t count = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') return count >= 3;
    if (c == mark) {
      ++count;
    } else if (!is_space(c)) {
      return false;
    }
  }
  return more ? std::nullopt : std::optional<bool>(count >= 3);
}

// A heading line at `at`: one to six "#" and then white space or its end.
bool atx_heading(std::string_view text, std::size_t at) {
  std::size_t run = run_length(text, at, '#');
  if (run == 0 || run > 6) return false;
  return at + run == text.size() || is_space(text[at + run]) || text[at + run] == '\n';
}

// How the indent of the line at `line` compares with `want` columns: it
// reaches it, it falls short at a byte with text, or the line is blank
// before; nothing while the text ends first.
enum class Reach { Reaches, Short, Blank };
std::optional<Reach> indent_reaches(std::string_view text, std::size_t line, bool more, std::size_t want,
                                    std::size_t column = 0) {
  for (std::size_t i = line; column < want; ++i) {
    if (i == text.size()) return more ? std::nullopt : std::optional<Reach>(Reach::Blank);
    char c = text[i];
    if (c == '\n') return Reach::Blank;
    if (c == '\r') continue;
    if (c != ' ' && c != '\t') return Reach::Short;
    column += c == '\t' ? 4 - column % 4 : 1;
  }
  return Reach::Reaches;
}

// The raw HTML block a line opens at `at`, as far as the text shows: only so
// much of the line is looked at as a fence's line is, so that the whole text
// and its pieces decide alike. Most lines are settled before their end (a
// tag followed by text is alone on no line); one that may be a tag alone on
// its line waits for it.
std::optional<HtmlBlock> html_start(std::string_view text, std::size_t at, bool more, bool lone_tag_opens) {
  std::string_view rest = text.substr(at, MAX_FENCE_LINE);
  std::size_t nl = rest.find('\n');
  if (nl != std::string_view::npos || !more || rest.size() == MAX_FENCE_LINE) {
    return html_block_start(rest.substr(0, nl), lone_tag_opens);
  }
  std::size_t close = rest.find_first_of("'\">");
  if (close == std::string_view::npos || rest[close] != '>') return std::nullopt;
  std::size_t after = close + 1;
  while (after < rest.size() && is_space(rest[after])) ++after;
  if (after == rest.size()) return std::nullopt;
  return html_block_start(rest, false);
}

}  // namespace

bool starts_indented_code(std::string_view text, std::size_t line) {
  return text.compare(line, 4, "    ") == 0 || (line < text.size() && text[line] == '\t');
}

FenceLine tilde_fence_line(std::string_view line, bool ended, std::size_t run, char mark) {
  if (line.size() > MAX_FENCE_LINE) return FenceLine::Content;
  std::size_t i = fence_indent(line, 0);
  std::size_t t = i;
  while (t < line.size() && line[t] == mark) ++t;
  for (std::size_t j = t; j < line.size(); ++j) {
    if (!is_space(line[j])) return FenceLine::Content;
  }
  if (std::min(t - i, MAX_TILDE_RUN) >= run) return ended ? FenceLine::Closes : FenceLine::Unknown;
  // Fewer tildes: more may follow only while nothing else has.
  return ended || t < line.size() ? FenceLine::Content : FenceLine::Unknown;
}

// The open containers the line at `line` goes on with, from the outermost:
// an item while the line's indent reaches its text or the line is blank, a
// quote while its mark comes within three spaces.
std::optional<CodeScan::Match> CodeScan::match_containers(std::string_view text, std::size_t line, bool more,
                                                          std::size_t depth) const {
  Match m{0, line, 0, 0};
  for (; m.kept < depth; ++m.kept) {
    const std::size_t want = containers_[m.kept];
    std::size_t i = m.at, column = m.column;
    const std::size_t reach = want == QUOTE ? m.column + 3 : want;
    while (i < text.size() && column < reach + (want == QUOTE) && (text[i] == ' ' || text[i] == '\t')) {
      column += text[i] == '\t' ? 4 - column % 4 : 1;
      ++i;
    }
    if (i == text.size() && more) return std::nullopt;
    const bool blank = i == text.size() || text[i] == '\n' || text[i] == '\r';
    if (want != QUOTE) {
      if (column < want && !blank) return m;
      m.at = i;
      m.column = column;
      m.base = want;
      continue;
    }
    if (blank || text[i] != '>' || column > reach) return m;
    ++i;
    ++column;
    if (i == text.size() && more) return std::nullopt;
    if (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
      column += text[i] == '\t' ? 4 - column % 4 : 1;
      ++i;
    }
    m.at = i;
    m.column = m.base = column;
  }
  return m;
}

bool CodeScan::quoted_line(const LineStart& ls) const {
  for (std::size_t k = 0; k < ls.keep; ++k) {
    if (containers_[k] == QUOTE) return true;
  }
  for (std::size_t k = 0; k < ls.pushed; ++k) {
    if (ls.opened[k] == QUOTE) return true;
  }
  return false;
}

// The line at `line`: which open containers it stays in (an under-indented
// line, or one without a quote's mark, leaves them, unless it goes on with a
// paragraph), the items and quotes its marks open, and what starts after
// them. `white` is where the look for the line's first byte that is not white
// space resumes; it is left there while unknown.
CodeScan::LineStart CodeScan::line_start(std::string_view text, std::size_t line, bool more, std::size_t& white) const {
  LineStart ls;
  std::size_t first = white > line ? white : line;
  while (first < text.size() && is_space(text[first])) ++first;
  white = first;
  if (first == text.size() && more) return ls;
  auto matched = match_containers(text, line, more, containers_.size());
  if (!matched) return ls;
  ls.keep = matched->kept;
  if (first == text.size() || text[first] == '\n') {
    // A blank line ends the quotes; items go on over it.
    ls.kind = LineKind::Blank;
    ls.content = first;
    return ls;
  }
  ls.quoted = text[first] == '>';
  // The first byte past the marks and white space from `from` (at `column`).
  auto text_from = [&](std::size_t from, std::size_t column, std::size_t& at) {
    at = from <= first ? first : from;
    while (at < text.size() && is_space(text[at])) ++at;
    return at - line > MAX_INDENT_LOOK ? MAX_INDENT_LOOK * 4 : columns(text, from, at, column);
  };
  std::size_t at = 0;
  std::size_t column = text_from(matched->at, matched->column, at);
  if (at == text.size() && more) return ls;
  // A block of its own at `at` (a quote, a heading, a rule, a list marker, a
  // fence), which no paragraph goes on over.
  auto block_at = [&](std::size_t at) -> std::optional<bool> {
    if (text[at] == '>' || atx_heading(text, at)) return true;
    if (text[at] == '<') {
      auto html = html_start(text, at, more, true);
      if (!html) return std::nullopt;
      if (*html != HtmlBlock::None) return true;
    }
    auto rule = thematic_break(text, at, more);
    if (!rule || *rule) return rule;
    auto marker = list_marker(text, at, more);
    if (!marker) return std::nullopt;
    if (*marker) return true;
    std::size_t run = run_length(text, at, text[at]);
    if (text[at] != '~' && text[at] != '`') return false;
    if (run < 3 && at + run == text.size() && more) return std::nullopt;
    return run >= 3;
  };
  if (at == text.size() || text[at] == '\n') {
    // Blank past the quote marks it has: a blank line in them.
    ls.kind = LineKind::Blank;
    ls.content = at;
    return ls;
  }
  if (ls.keep < containers_.size()) {
    if (lazy_ && !prev_blank_) {
      auto block = block_at(at);
      if (!block) return ls;
      if (!*block) {
        ls.keep = containers_.size();
        ls.kind = LineKind::Other;
        return ls;
      }
    }
  }
  std::size_t base = matched->base;
  while (true) {
    if (column - base >= 4) {
      // Indented code follows a blank line (or starts the text, or a marker
      // with five spaces after it); otherwise it goes on with a paragraph.
      ls.kind = prev_blank_ || ls.pushed ? LineKind::Indented : LineKind::Other;
      ls.item = base;
      ls.depth = ls.keep + ls.pushed;
      return ls;
    }
    if (text[at] == '>' && ls.keep + ls.pushed == MAX_DEPTH) {
      ls.kind = LineKind::Deep;
      return ls;
    }
    if (text[at] == '>') {
      // A quote's mark and the one space or tab it takes with it.
      ls.opened[ls.pushed++] = QUOTE;
      std::size_t after = at + 1;
      base = column + 1;
      if (after < text.size() && (text[after] == ' ' || text[after] == '\t')) {
        base += text[after] == '\t' ? 4 - base % 4 : 1;
        ++after;
      } else if (after == text.size() && more) {
        return ls;
      }
      column = text_from(after, base, at);
      if (at == text.size() && more) return ls;
      if (at == text.size() || text[at] == '\n') {
        ls.kind = LineKind::Blank;
        ls.content = at;
        return ls;
      }
      continue;
    }
    auto rule = thematic_break(text, at, more);
    if (!rule) return ls;
    if (*rule) {
      ls.kind = LineKind::Other;
      ls.ends_paragraph = true;
      return ls;
    }
    auto marker = list_marker(text, at, more);
    if (!marker) return ls;
    if (*marker && ls.keep + ls.pushed == MAX_DEPTH) {
      ls.kind = LineKind::Deep;
      return ls;
    }
    if (*marker) {
      std::size_t after = *marker;
      std::size_t marker_end = column + (after - at);
      std::size_t q = after;
      while (q < text.size() && q - after <= 4 && (text[q] == ' ' || text[q] == '\t')) ++q;
      if (q == text.size() && more) return ls;
      std::size_t gap = columns(text, after, q, marker_end) - marker_end;
      bool empty = q == text.size() || text[q] == '\n' || text[q] == '\r';
      // A list starts in the middle of a paragraph only with an item that
      // has text, and numbered from 1: otherwise the line is the paragraph's.
      // (A paragraph in a quote that this line does not go on with is not
      // interrupted: the quote ends before it.)
      bool interrupts = ls.pushed == 0 && lazy_ && !prev_blank_ && !quoted_ && ls.keep == containers_.size();
      bool numbered = text[at] >= '0' && text[at] <= '9';
      std::string_view digits = numbered ? text.substr(at, after - at - 1) : std::string_view("1");
      bool from_one = digits.find_first_not_of('0') == digits.size() - 1 && digits.back() == '1';
      if (interrupts && (empty || !from_one)) {
        ls.kind = LineKind::Other;
        return ls;
      }
      std::size_t content = empty || gap > 4 ? marker_end + 1 : marker_end + gap;
      ls.opened[ls.pushed++] = content;
      base = content;
      if (empty) {
        ls.kind = LineKind::Other;
        ls.ends_paragraph = true;
        return ls;
      }
      column = marker_end + gap;
      at = q;
      continue;
    }
    char c = text[at];
    if (c == '~' || (c == '`' && (backtick_fences_ || base > 0))) {
      std::size_t run = c == '~' ? tilde_run(text, at) : std::min(run_length(text, at, c), MAX_TILDE_RUN);
      if (run < MAX_TILDE_RUN && at + run == text.size() && more) return ls;
      // A backtick fence's info holds no backtick: with one later on the
      // line, the run opens a code span (bounded like the opening line's read).
      bool info_backtick = false;
      if (c == '`' && run >= 3) {
        const std::size_t look = std::min(text.size(), at + run + MAX_FENCE_LINE);
        const std::size_t eol = std::min(text.find('\n', at + run), look);
        if (eol == text.size() && more) return ls;
        info_backtick = text.substr(at + run, eol - (at + run)).find('`') != std::string_view::npos;
      }
      if (run >= 3 && !info_backtick) {
        ls.kind = LineKind::Fence;
        ls.fence_at = at;
        ls.run = run;
        ls.mark = c;
        ls.indent = column - base;
        ls.item = base;
        ls.depth = ls.keep + ls.pushed;
        return ls;
      }
    }
    if (c == '<') {
      // A tag alone on its line opens no block where a paragraph goes on.
      bool paragraph = lazy_ && !prev_blank_ && ls.pushed == 0 && ls.keep == containers_.size();
      auto html = html_start(text, at, more, !paragraph);
      if (!html) return ls;
      if (*html != HtmlBlock::None) {
        ls.kind = LineKind::Html;
        ls.html = *html;
        ls.fence_at = at;
        ls.item = base;
        ls.depth = ls.keep + ls.pushed;
        return ls;
      }
    }
    ls.kind = LineKind::Other;
    return ls;
  }
}

bool CodeScan::backticks_are_parsers(std::string_view text) const {
  // On a line of indented code they are its text, and a raw HTML block's.
  if ((mode_ == Mode::Indented || mode_ == Mode::Html) && !line_start_) return true;
  if (mode_ == Mode::Html && block_depth_ == 0 && html_ != HtmlBlock::ToBlank) return true;
  if (mode_ == Mode::Deep && !line_start_) return true;
  // In a fenced block they are its text, on a line that stays in the item or
  // quote holding it.
  if (mode_ == Mode::Tilde && (!line_start_ || block_depth_ == 0)) return true;
  std::size_t line;
  if (mode_ != Mode::Span && mode_ != Mode::Done && line_start_) {
    line = at_;
  } else if (mode_ == Mode::Text || mode_ == Mode::Span) {
    // A fence ends a paragraph, so a span open before it fails there.
    std::size_t nl = text.rfind('\n');
    if (nl == std::string_view::npos || (mode_ == Mode::Span && nl < span_at_) || (mode_ == Mode::Text && nl < at_)) {
      // On the line being read: in a quote or a list item the parser reads
      // it whole.
      return line_quoted_ || !containers_.empty();
    }
    line = nl + 1;
  } else {
    return false;
  }
  if (line > text.size() || text.size() - line > MAX_INDENT_LOOK) return false;
  std::string probe(text.substr(line));
  probe += "```\n";
  if (mode_ == Mode::Indented) {
    auto matched = match_containers(probe, 0, false, block_depth_);
    if (matched->kept == block_depth_ &&
        indent_reaches(probe, matched->at, false, block_item_ + 4, matched->column) == Reach::Reaches) {
      return true;
    }
    // Otherwise the block ends before them: the line is read afresh.
  }
  if (mode_ == Mode::Html || mode_ == Mode::Tilde) {
    // A line with text stays in the block while it stays in its containers.
    if (match_containers(probe, 0, false, block_depth_)->kept == block_depth_) return true;
  }
  if (mode_ == Mode::Deep && match_containers(probe, 0, false, containers_.size())->kept == containers_.size()) {
    return true;
  }
  std::size_t white = 0;
  LineStart ls = line_start(probe, 0, false, white);
  if (ls.kind == LineKind::Indented || ls.kind == LineKind::Html || ls.kind == LineKind::Deep || quoted_line(ls)) {
    return true;
  }
  if (ls.kind == LineKind::Fence) return ls.mark == '`' && ls.depth > 0 && ls.fence_at + 3 == probe.size() - 1;
  // Later on a line of a list item they are its text (a span, or a fence's
  // info that holds a backtick and so opens none).
  return ls.kind == LineKind::Other && ls.keep + ls.pushed > 0;
}

void CodeScan::forget_ranges_before(std::size_t pos) {
  for (auto* list : {&ranges_, &tag_text_}) {
    std::size_t kept = 0;
    for (auto range : *list) {
      if (range.end > pos) (*list)[kept++] = range;
    }
    list->resize(kept);
  }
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
  if (mode_ == Mode::Deep) ranges_.push_back({open_at_, text.size()});
  if (mode_ == Mode::Html) end_html_block(text.size());
  mode_ = Mode::Done;
}

bool CodeScan::step(std::string_view text, bool more) {
  if (paused_) return false;
  switch (mode_) {
    case Mode::Text: return text_step(text, more);
    case Mode::Span: return span_step(text, more);
    case Mode::Tilde: return tilde_step(text, more);
    case Mode::Indented: return indented_step(text, more);
    case Mode::Html: return html_step(text, more);
    case Mode::Deep: return deep_step(text, more);
    case Mode::Done: return false;
  }
  return false;
}

bool CodeScan::text_step(std::string_view text, bool more) {
  if (at_ >= text.size()) return false;
  if (line_start_) {
    LineStart ls = line_start(text, at_, more, white_);
    if (ls.kind == LineKind::Unknown) return false;
    line_start_ = false;
    line_at_ = at_;
    line_quoted_ = quoted_line(ls);
    containers_.resize(ls.keep);
    containers_.insert(containers_.end(), ls.opened, ls.opened + ls.pushed);
    // A line of text after a quote's paragraph goes on with it, in the quote.
    bool goes_on = lazy_ && !prev_blank_;
    lazy_ = ls.kind == LineKind::Other && !ls.ends_paragraph;
    quoted_ = lazy_ && (ls.quoted || (quoted_ && goes_on));
    if (ls.kind == LineKind::Fence) {
      mode_ = Mode::Tilde;
      // The streamer cuts a fence it takes out at its line's start; one in an
      // item or a quote is code from its run on.
      open_at_ = ls.depth > 0 ? ls.fence_at : at_;
      fence_run_ = ls.run;
      fence_mark_ = ls.mark;
      fence_indent_ = ls.indent;
      block_item_ = ls.item;
      block_depth_ = ls.depth;
      opening_line_ = true;
      // The streamer takes out a fence outside lists and quotes; one in them
      // is the parser's, placed with what holds it.
      paused_ = pause_at_fences_ && ls.mark == '~' && ls.depth == 0;
      return true;
    }
    if (ls.kind == LineKind::Html) {
      mode_ = Mode::Html;
      html_ = ls.html;
      html_line_ = ls.fence_at;
      // In a quote all of it is the quote's, its first tag too.
      html_at_ = line_quoted_ ? line_at_ : ls.fence_at;
      html_closed_ = false;
      block_item_ = ls.item;
      block_depth_ = ls.depth;
      return true;
    }
    if (ls.kind == LineKind::Deep) {
      mode_ = Mode::Deep;
      open_at_ = at_;
      return true;
    }
    if (ls.kind == LineKind::Indented) {
      mode_ = Mode::Indented;
      open_at_ = block_end_ = at_;
      block_item_ = ls.item;
      block_depth_ = ls.depth;
      line_blank_ = false;
      return true;
    }
    // A quote's marks are not the line's text: a line with nothing past them
    // is blank.
    if (ls.kind == LineKind::Blank) at_ = std::max(at_, ls.content);
  }
  // Up to the next byte that matters.
  const std::size_t mark = next_line_end_or_mark(text, at_);
  for (; line_blank_ && at_ < mark; ++at_) line_blank_ = is_space(text[at_]);
  at_ = mark;
  if (at_ >= text.size()) return false;
  char c = text[at_];
  if (c == '\n') {
    if (line_quoted_) tag_text_.push_back({line_at_, at_ + 1});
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
    // An escaped backtick opens nothing; an escaped backslash escapes
    // nothing after it.
    at_ += text[at_ + 1] == '`' || text[at_ + 1] == '\\' ? 2 : 1;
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

// From a fence's line to its closing line, that line included, or to the
// first line that leaves the list item holding it.
bool CodeScan::tilde_step(std::string_view text, bool more) {
  if (at_ >= text.size()) return false;
  if (opening_line_ || !line_start_) {
    if (!to_next_line(text)) return false;
    opening_line_ = false;
    return true;
  }
  std::size_t from = at_;
  if (block_depth_ > 0) {
    auto matched = match_containers(text, at_, more, block_depth_);
    if (!matched) return false;
    if (matched->kept < block_depth_) {
      // The item or quote ends here, and its block with it; this line is read
      // afresh.
      ranges_.push_back({open_at_, at_});
      mode_ = Mode::Text;
      line_blank_ = prev_blank_ = true;
      lazy_ = false;
      return true;
    }
    from = matched->at;
  }
  std::string_view ahead = text.substr(from, MAX_FENCE_LINE + 1);
  std::size_t nl = ahead.find('\n');
  std::string_view line = ahead.substr(0, nl);
  FenceLine kind = tilde_fence_line(line, nl != std::string_view::npos || !more, fence_run_, fence_mark_);
  if (kind == FenceLine::Unknown) return false;
  if (kind == FenceLine::Content) {
    line_start_ = false;
    return true;
  }
  at_ = nl == std::string_view::npos ? text.size() : from + nl + 1;
  ranges_.push_back({open_at_, at_});
  mode_ = Mode::Text;
  // What follows starts afresh, as after a blank line: indented code may.
  line_start_ = line_blank_ = prev_blank_ = true;
  lazy_ = false;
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
  std::size_t from = at_, column = 0;
  std::optional<Reach> reach = Reach::Short;
  if (block_depth_ > 0) {
    auto matched = match_containers(text, at_, more, block_depth_);
    if (!matched) return false;
    from = matched->at;
    column = matched->column;
    if (matched->kept < block_depth_) from = std::string_view::npos;
  }
  if (from != std::string_view::npos) reach = indent_reaches(text, from, more, block_item_ + 4, column);
  if (!reach) return false;
  if (*reach != Reach::Short) {
    // A quote's marks are not the block's text.
    at_ = from;
    line_start_ = false;
    line_at_ = at_;
    return true;
  }
  ranges_.push_back({open_at_, block_end_});
  mode_ = Mode::Text;  // this line is read afresh
  lazy_ = false;
  return true;
}

void CodeScan::end_html_block(std::size_t end) {
  if (end > html_at_ + 1) tag_text_.push_back({html_at_ + 1, end});
}

// A raw HTML block's lines up to the one that holds its end, or to a blank
// line, or to the first line that leaves the item or quote holding it. Its
// backticks and tildes are text, and it holds no code.
bool CodeScan::html_step(std::string_view text, bool more) {
  if (at_ >= text.size()) return false;
  if (line_start_) {
    std::size_t from = at_;
    if (block_depth_ > 0) {
      auto matched = match_containers(text, at_, more, block_depth_);
      if (!matched) return false;
      if (matched->kept < block_depth_) {
        end_html_block(at_);
        mode_ = Mode::Text;  // this line is read afresh
        line_blank_ = prev_blank_ = true;
        lazy_ = false;
        return true;
      }
      from = matched->at;
    }
    if (html_ == HtmlBlock::ToBlank) {
      std::size_t first = std::max(from, white_);
      while (first < text.size() && is_space(text[first])) ++first;
      white_ = first;
      if (first == text.size() && more) return false;
      if (first == text.size() || text[first] == '\n') {
        end_html_block(at_);
        mode_ = Mode::Text;  // the blank line ends it, and is read as one
        lazy_ = false;
        return true;
      }
    }
    line_start_ = false;
    html_line_ = at_ = from;
  }
  std::size_t nl = text.find('\n', at_);
  std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  if (!html_closed_ && html_ != HtmlBlock::ToBlank) {
    // Only the new bytes are looked at, with the few before them that an end
    // marker may begin in.
    std::size_t from = std::max(html_line_, at_ >= 8 ? at_ - 8 : 0);
    html_closed_ = html_block_ends(text.substr(from, end - from), html_);
  }
  if (nl == std::string_view::npos) {
    at_ = text.size();
    return false;
  }
  at_ = nl + 1;
  line_start_ = true;
  if (html_closed_) {
    end_html_block(at_);
    mode_ = Mode::Text;
    line_blank_ = prev_blank_ = true;
    lazy_ = false;
  }
  return true;
}

// Past the depth followed: every line that stays in all the containers
// followed (a blank one in items too), whole.
bool CodeScan::deep_step(std::string_view text, bool more) {
  if (at_ >= text.size()) return false;
  if (line_start_) {
    auto matched = match_containers(text, at_, more, containers_.size());
    if (!matched) return false;
    if (matched->kept < containers_.size()) {
      ranges_.push_back({open_at_, at_});
      mode_ = Mode::Text;  // this line is read afresh
      line_blank_ = prev_blank_ = true;
      lazy_ = false;
      return true;
    }
    line_start_ = false;
    line_at_ = at_;
  }
  return to_next_line(text);
}

// Past the end of the line at `at_`; false while that line has no end yet.
bool CodeScan::to_next_line(std::string_view text) {
  std::size_t nl = text.find('\n', at_);
  if (nl == std::string_view::npos) {
    at_ = text.size();
    return false;
  }
  at_ = nl + 1;
  line_start_ = true;
  return true;
}

std::optional<CodeScan::TildeFence> CodeScan::open_fence() const {
  if (mode_ != Mode::Tilde) return std::nullopt;
  return TildeFence{open_at_, fence_run_, fence_indent_, fence_mark_, block_item_, block_depth_};
}

std::optional<bool> CodeScan::is_code(std::size_t pos) const {
  if (mode_ == Mode::Span && pos >= span_at_) return std::nullopt;
  if (mode_ != Mode::Done && pos >= at_) return std::nullopt;
  if ((mode_ == Mode::Tilde || mode_ == Mode::Deep) && pos >= open_at_) return true;
  if (mode_ == Mode::Indented && pos >= open_at_) {
    // Blank lines after the block's last line with text are its own only if
    // an indented line follows them.
    if (pos < block_end_ || (!line_start_ && !line_blank_ && pos >= line_at_)) return true;
    return std::nullopt;
  }
  // The ranges are in text order: the last one that begins at or before `pos`.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), pos, [](std::size_t p, const Range& r) { return p < r.begin; });
  return after != ranges_.begin() && pos < std::prev(after)->end;
}

std::optional<bool> CodeScan::think_tag_is_text(std::size_t pos) const {
  auto code = is_code(pos);
  if (!code || *code) return code;
  if (mode_ == Mode::Html && pos > html_at_) return true;
  // The line being read, and those read before.
  if (mode_ == Mode::Text && !line_start_ && pos >= line_at_) return line_quoted_;
  auto after = std::upper_bound(tag_text_.begin(), tag_text_.end(), pos, [](std::size_t p, const Range& r) { return p < r.begin; });
  return after != tag_text_.begin() && pos < std::prev(after)->end;
}

void CodeScan::drop_front(std::size_t n) {
  auto shift = [n](std::size_t& v) { v -= v < n ? v : n; };
  shift(at_);
  shift(open_at_);
  shift(block_end_);
  shift(span_at_);
  shift(search_);
  shift(white_);
  shift(line_at_);
  shift(html_line_);
  shift(html_at_);
  for (auto* list : {&ranges_, &tag_text_}) {
    std::size_t kept = 0;
    for (auto range : *list) {
      if (range.end <= n) continue;
      shift(range.begin);
      shift(range.end);
      (*list)[kept++] = range;
    }
    list->resize(kept);
  }
}

}  // namespace zarvo::commands::renderer
