#include "commands/renderer/latex.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>

#include "commands/renderer/code_scan.h"
#include "commands/renderer/html_text.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::commands::renderer {

namespace {

constexpr std::string_view FENCE = "```";

const RE2& latex_pattern() {
  static const RE2 pattern(R"((?s)(\$\$(.+?)\$\$)|(\\\[(.+?)\\\])|(\$([^$\n]+)\$)|(\\\((.+?)\\\)))");
  return pattern;
}

struct Range {
  std::size_t begin, end;
};

std::vector<Range> fence_ranges(std::string_view text) {
  std::vector<Range> ranges;
  std::size_t from = 0;
  while (true) {
    std::size_t open = text.find(FENCE, from);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find(FENCE, open + FENCE.size());
    if (close == std::string_view::npos) {
      ranges.push_back({open, text.size()});
      break;
    }
    ranges.push_back({open, close + FENCE.size()});
    from = close + FENCE.size();
  }
  return ranges;
}

// Amounts of money and words between two dollar signs stay text.
bool single_dollar_is_latex(std::string_view content) {
  if (content.empty()) return false;
  bool all_numeric = true;
  for (std::size_t i = 0; i < content.size();) {
    UChar32 c;
    U8_NEXT(content.data(), i, content.size(), c);
    if (c < 0) {
      all_numeric = false;
      break;
    }
    auto type = u_charType(c);
    bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!numeric && !util::is_unicode_whitespace(static_cast<char32_t>(c)) && c != ',' && c != '.') {
      all_numeric = false;
      break;
    }
  }
  if (all_numeric) return false;
  if (content.find("**") != std::string_view::npos) return false;
  if (content.find('\\') != std::string_view::npos) return true;
  return content.find_first_of("^_{}=+*/") != std::string_view::npos;
}

// Whether offsets, asked in ascending order, fall in one of the sorted
// ranges: one cursor walks the ranges once over all the questions.
class RangeCursor {
 public:
  explicit RangeCursor(const std::vector<Range>& ranges) : ranges_(ranges) {}
  bool contains(std::size_t offset) {
    while (next_ < ranges_.size() && ranges_[next_].end <= offset) ++next_;
    return next_ < ranges_.size() && ranges_[next_].begin <= offset;
  }

 private:
  const std::vector<Range>& ranges_;
  std::size_t next_ = 0;
};

}  // namespace

const std::string& latex_fragment(std::string_view source, bool display, LatexCache& cache) {
  std::string key = display ? "D|" : "I|";
  key.append(source);
  auto [it, inserted] = cache.try_emplace(std::move(key));
  if (inserted) {
    std::string& html = it->second;
    html = display ? "<div class=\"latex-display\">$$" : "<span class=\"latex-inline\">$";
    append_escaped_html(html, source);
    html += display ? "$$</div>" : "$</span>";
  }
  return it->second;
}

namespace {

// The expression of a match of the pattern at [start, end): its source
// trimmed, and whether it is one at all (a single dollar's may be money).
void add_expression(std::vector<LatexExpression>& found, std::size_t start, std::size_t end, std::string_view content,
                    bool display, bool single) {
  content = util::trim_unicode(content);
  if (single && !single_dollar_is_latex(content)) return;
  found.push_back({start, end, content, display});
}

// Where a two-byte delimiter next occurs at or after an offset, for offsets
// asked in ascending order: an opening left unclosed is searched past once,
// not again for every expression after it.
class NextDelimiter {
 public:
  NextDelimiter(std::string_view text, std::string_view delimiter) : text_(text), delimiter_(delimiter) {}
  std::size_t at_or_after(std::size_t from) {
    if (from > found_) found_ = text_.find(delimiter_, from);
    return found_;
  }

 private:
  std::string_view text_, delimiter_;
  std::size_t found_ = 0;
};

// The pattern's matches read by hand, in one pass: the same leftmost-first
// choices, each opening's delimiter looked for once. For well-formed UTF-8
// only, where "any character" is any byte run between two ASCII delimiters.
std::vector<LatexExpression> expressions_by_scan(std::string_view text) {
  std::vector<LatexExpression> found;
  const auto fences = fence_ranges(text);
  RangeCursor in_fence(fences);
  NextDelimiter display_dollars(text, "$$"), display_bracket(text, "\\]"), inline_paren(text, "\\)");
  const std::size_t n = text.size();
  std::size_t pos = 0, dollar = text.find('$'), backslash = text.find('\\');
  while (pos < n) {
    // The next "$" or backslash, each found by memchr and kept while ahead.
    if (dollar < pos) dollar = text.find('$', pos);
    if (backslash < pos) backslash = text.find('\\', pos);
    const std::size_t p = std::min(dollar, backslash);
    if (p == std::string_view::npos || p + 1 >= n) break;
    const char next = text[p + 1];
    std::size_t content_begin = p + 2, content_end = 0;
    bool display = true, single = false;
    if (text[p] == '$' && next == '$') {  // "$$...$$"
      content_end = display_dollars.at_or_after(p + 3);
    } else if (text[p] == '$') {  // "$...$" within a line, not empty
      content_begin = p + 1;
      content_end = next == '\n' ? std::string_view::npos : text.find_first_of("$\n", p + 1);
      if (content_end != std::string_view::npos && text[content_end] != '$') content_end = std::string_view::npos;
      display = false;
      single = true;
    } else if (next == '[') {  // \[...\]
      content_end = display_bracket.at_or_after(p + 3);
    } else if (next == '(') {  // \(...\)
      content_end = inline_paren.at_or_after(p + 3);
      display = false;
    } else {
      content_end = std::string_view::npos;
    }
    if (content_end == std::string_view::npos) {
      pos = p + 1;
      continue;
    }
    const std::size_t end = content_end + (single ? 1 : 2);
    pos = end;
    if (in_fence.contains(p)) continue;  // copied later with the text around it
    add_expression(found, p, end, text.substr(content_begin, content_end - content_begin), display, single);
  }
  return found;
}

}  // namespace

std::vector<LatexExpression> find_latex_expressions_by_pattern(std::string_view text) {
  std::vector<LatexExpression> found;
  if (text.find('$') == std::string_view::npos && text.find('\\') == std::string_view::npos) return found;
  const auto fences = fence_ranges(text);
  RangeCursor in_fence(fences);
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[9];
  std::size_t pos = 0;
  const RE2& re = latex_pattern();
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 9)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    pos = end > start ? end : end + 1;
    if (in_fence.contains(start)) continue;  // copied later with the text around it
    if (groups[1].data()) {
      add_expression(found, start, end, {groups[2].data(), groups[2].size()}, true, false);
    } else if (groups[3].data()) {
      add_expression(found, start, end, {groups[4].data(), groups[4].size()}, true, false);
    } else if (groups[5].data()) {
      add_expression(found, start, end, {groups[6].data(), groups[6].size()}, false, true);
    } else {
      add_expression(found, start, end, {groups[8].data(), groups[8].size()}, false, false);
    }
  }
  return found;
}

namespace {

// The text with every escaped dollar sign (after an odd run of backslashes,
// as markdown reads it) made a byte that delimits nothing; nothing when it
// has none.
std::optional<std::string> with_escaped_dollars_masked(std::string_view text) {
  std::optional<std::string> masked;
  for (std::size_t at = text.find("\\$"); at != std::string_view::npos; at = text.find("\\$", at + 2)) {
    std::size_t run = 1;
    while (run <= at && text[at - run] == '\\') ++run;
    if (run % 2 == 0) continue;  // the backslash before the dollar is itself escaped
    if (!masked) masked.emplace(text);
    (*masked)[at + 1] = '\x01';
  }
  return masked;
}

}  // namespace

std::vector<LatexExpression> find_latex_expressions(std::string_view text) {
  if (text.find('$') == std::string_view::npos && text.find('\\') == std::string_view::npos) return {};
  // An escaped dollar sign is the author's plain "$": "\$5 to \$10" is no
  // formula, and it closes none either. The finders read a copy in which
  // those are masked; the expressions' sources are then read from the text.
  const std::optional<std::string> masked = with_escaped_dollars_masked(text);
  const std::string_view read = masked ? std::string_view(*masked) : text;
  // The pattern reads a byte that begins no character as one no class
  // holds; such text keeps that reading.
  auto found = util::is_valid_utf8(read) ? expressions_by_scan(read) : find_latex_expressions_by_pattern(read);
  if (masked) {
    for (auto& e : found) e.content = text.substr(static_cast<std::size_t>(e.content.data() - read.data()), e.content.size());
  }
  return found;
}

LatexSegments find_latex_segments(std::string_view text, LatexCache& cache,
                                  const std::vector<std::size_t>& kept_as_written) {
  LatexSegments out;
  auto expressions = find_latex_expressions(text);
  // What begins in a code span, an indented block or a tilde fence (the
  // parser's, in a list item) is code, shown as written: a shell's
  // `$HOME/bin:$PATH` is no formula.
  if (!expressions.empty() && (text.find('`') != std::string_view::npos || text.find("    ") != std::string_view::npos ||
                               text.find('\t') != std::string_view::npos || text.find("~~~") != std::string_view::npos)) {
    // Fences are set aside by the finders; a run of backticks at a line's start
    // with more on its line is a span, as the parser reads it.
    CodeScan code;
    code.read(text, TextEnd::End);
    std::erase_if(expressions, [&](const LatexExpression& e) { return code.is_code(e.start).value_or(false); });
  }
  if (!kept_as_written.empty()) {
    std::size_t n = 0;
    std::erase_if(expressions,
                  [&](const LatexExpression&) { return std::binary_search(kept_as_written.begin(), kept_as_written.end(), n++); });
  }
  if (expressions.empty()) {
    out.text = std::string(text);
    return out;
  }
  out.text.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& e : expressions) {
    out.text.append(text.substr(copied, e.start - copied));
    out.text.append(LATEX_PLACEHOLDER_PREFIX);
    out.text.append(std::to_string(out.placeholders.size()));
    out.placeholders.push_back(latex_fragment(e.content, e.display, cache));
    copied = e.end;
  }
  out.text.append(text.substr(copied));
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> placeholder_at(std::string_view text, std::size_t at,
                                                                  std::size_t count) {
  const std::size_t digits = at + LATEX_PLACEHOLDER_PREFIX.size();
  std::size_t end = digits;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // Numbers carry no leading zeros, so a longer run means a larger number.
  for (std::size_t len = std::min<std::size_t>(end - digits, 9); len > 0; --len) {
    if (len > 1 && text[digits] == '0') continue;
    std::size_t value = 0;
    for (std::size_t i = digits; i < digits + len; ++i) value = value * 10 + static_cast<std::size_t>(text[i] - '0');
    if (value < count) return std::pair{value, LATEX_PLACEHOLDER_PREFIX.size() + len};
  }
  return std::nullopt;
}

std::string restore_placeholders(std::string_view html, const std::vector<std::string>& placeholders) {
  if (placeholders.empty()) return std::string(html);
  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = html.find(LATEX_PLACEHOLDER_PREFIX, at)) != std::string_view::npos) {
    auto found = placeholder_at(html, at, placeholders.size());
    if (!found) {
      at += LATEX_PLACEHOLDER_PREFIX.size();
      continue;
    }
    out.append(html.substr(copied, at - copied));
    out.append(placeholders[found->first]);
    copied = at = at + found->second;
  }
  out.append(html.substr(copied));
  return out;
}

bool is_latex_language(std::string_view language) {
  std::string lower = ascii_lower(language);
  // "text" (and "plaintext", "context") holds "tex" but names plain text,
  // which answers put in code blocks more than anything else.
  for (std::size_t at; (at = lower.find("text")) != std::string::npos;) lower.erase(at, 4);
  return lower.find("tex") != std::string::npos || lower.find("math") != std::string::npos;
}

}  // namespace zarvo::commands::renderer
