#include "commands/renderer/tag_escape.h"

#include <re2/re2.h>

#include <unordered_set>
#include <vector>

#include "commands/renderer/html_text.h"

namespace zarvo::commands::renderer {

namespace {

const RE2& tag_pattern() {
  static const RE2 pattern(R"(<(/?)([a-zA-Z][a-zA-Z0-9_-]*)([^>]*)(/?)>)");
  return pattern;
}

bool is_known_tag(std::string_view lower) {
  static const std::unordered_set<std::string_view> known = {
      "html", "head", "body", "div", "span", "section", "article", "header", "footer", "nav", "aside", "main",
      "figure", "figcaption", "p", "h1", "h2", "h3", "h4", "h5", "h6", "br", "hr", "pre", "blockquote", "a", "em",
      "strong", "small", "s", "cite", "q", "dfn", "abbr", "time", "code", "var", "samp", "kbd", "sub", "sup", "i",
      "b", "u", "mark", "ruby", "rt", "rp", "bdi", "bdo", "wbr", "ul", "ol", "li", "dl", "dt", "dd", "table",
      "caption", "thead", "tbody", "tfoot", "tr", "th", "td", "colgroup", "col", "form", "input", "button",
      "select", "option", "textarea", "label", "fieldset", "legend", "img", "video", "audio", "source", "track",
      "iframe", "embed", "object", "param", "picture", "canvas", "svg", "math", "details", "summary", "dialog",
      "template", "slot", "center", "font", "strike"};
  return known.contains(lower);
}

bool is_think_tag(std::string_view lower) { return lower == "think" || lower == "thought"; }

struct CodeRange {
  std::size_t begin, end;
  bool span;  // an inline code span, not a fenced block
};

std::size_t run_length(std::string_view text, std::size_t at, char c) {
  std::size_t end = at;
  while (end < text.size() && text[end] == c) ++end;
  return end - at;
}

// A tilde fence opening at `line` (at most three spaces of indent): its
// length, or 0.
std::size_t tilde_fence(std::string_view text, std::size_t line) {
  std::size_t i = line;
  while (i < text.size() && i - line < 3 && text[i] == ' ') ++i;
  std::size_t run = run_length(text, i, '~');
  return run >= 3 ? run : 0;
}

std::size_t line_end_after(std::string_view text, std::size_t at) {
  std::size_t nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether the line before the one starting at `line` is blank (or there is none).
bool follows_blank_line(std::string_view text, std::size_t line) {
  if (line == 0) return true;
  std::size_t start = line >= 2 ? text.rfind('\n', line - 2) : std::string_view::npos;
  start = start == std::string_view::npos ? 0 : start + 1;
  return is_blank_line(text.substr(start, line - start));
}

bool is_indented_line(std::string_view text, std::size_t line) {
  return text.compare(line, 4, "    ") == 0 || (line < text.size() && text[line] == '\t');
}

// The end of an indented code block starting at `line`: its indented lines
// and the blank lines between them, up to the first line that is neither.
// A fence marker inside ends it there, since the streamer opens a fence at it.
std::size_t indented_block_end(std::string_view text, std::size_t line) {
  std::size_t end = line;
  for (std::size_t at = line; at < text.size();) {
    std::size_t next = line_end_after(text, at);
    std::string_view content = text.substr(at, next - at);
    bool blank = is_blank_line(content);
    if (!blank && !is_indented_line(text, at)) break;
    if (std::size_t fence = content.find("```"); fence != std::string_view::npos) return at + fence;
    at = next;
    if (!blank) end = at;
  }
  return end;
}

// The code of `text` as the renderer sees it: a run of three backticks opens
// a block that the next such run closes, wherever it stands (the streamer
// treats every one as a fence); a line of three or more tildes opens a block
// that a line of at least as many closes; lines indented by four spaces or a
// tab after a blank line are a block too (inside a list they are the item's
// text, where an unknown tag shows as text all the same); a run of one or two
// backticks opens a span that the next run of the same length closes within
// the paragraph.
std::vector<CodeRange> code_ranges(std::string_view text) {
  std::vector<CodeRange> ranges;
  std::size_t i = 0;
  bool line_start = true;
  while (i < text.size()) {
    if (line_start) {
      if (std::size_t run = tilde_fence(text, i)) {
        std::size_t begin = i;
        std::size_t at = line_end_after(text, i);
        while (at < text.size() && tilde_fence(text, at) < run) at = line_end_after(text, at);
        std::size_t end = line_end_after(text, at);
        ranges.push_back({begin, end, false});
        i = end;
        continue;
      }
      if (is_indented_line(text, i) && !is_blank_line(text.substr(i, line_end_after(text, i) - i)) &&
          follows_blank_line(text, i)) {
        if (std::size_t end = indented_block_end(text, i); end > i) {
          ranges.push_back({i, end, true});  // think tags still escaped: the streamer would open one
          i = end;
          line_start = end > 0 && text[end - 1] == '\n';
          continue;
        }
      }
    }
    char c = text[i];
    line_start = c == '\n';
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '`') {
      i += 2;
      continue;
    }
    if (c != '`') {
      ++i;
      continue;
    }
    std::size_t run = run_length(text, i, '`');
    if (run >= 3) {
      std::size_t body = line_end_after(text, i);
      std::size_t close = text.find("```", body);
      std::size_t end = close == std::string_view::npos ? text.size() : close + 3;
      ranges.push_back({i, end, false});
      i = end;
      continue;
    }
    std::size_t paragraph_end = text.find("\n\n", i);
    if (paragraph_end == std::string_view::npos) paragraph_end = text.size();
    std::size_t j = i + run;
    std::size_t found = std::string_view::npos;
    while ((j = text.find('`', j)) != std::string_view::npos && j < paragraph_end) {
      std::size_t other = run_length(text, j, '`');
      if (other == run) {
        found = j;
        break;
      }
      if (other >= 3) break;  // a fence starts first
      j += other;
    }
    if (found == std::string_view::npos) {
      i += run;
      continue;
    }
    ranges.push_back({i, found + run, true});
    i = found + run;
  }
  return ranges;
}

// Escapes the unknown tags of text[from, to) into `out`; inside a code span
// only think tags, which would otherwise open a reasoning block.
void escape_tags_in(std::string_view text, std::size_t from, std::size_t to, bool think_only, std::string& out) {
  re2::StringPiece input(text.data(), to);
  re2::StringPiece groups[5];
  std::size_t copied = from;
  std::size_t pos = from;
  while (pos < to && tag_pattern().Match(input, pos, to, RE2::UNANCHORED, groups, 5)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    pos = end;
    std::string name = ascii_lower(std::string_view(groups[2].data(), groups[2].size()));
    if (think_only ? !is_think_tag(name) : is_known_tag(name)) continue;
    out.append(text.substr(copied, start - copied));
    out += "&lt;";
    out.append(text.substr(start + 1, end - start - 2));
    out += "&gt;";
    copied = end;
  }
  out.append(text.substr(copied, to - copied));
}

}  // namespace

std::string escape_unknown_html_tags(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t at = 0;
  for (const auto& code : code_ranges(text)) {
    escape_tags_in(text, at, code.begin, false, out);
    if (code.span) {
      escape_tags_in(text, code.begin, code.end, true, out);
    } else {
      out.append(text.substr(code.begin, code.end - code.begin));
    }
    at = code.end;
  }
  escape_tags_in(text, at, text.size(), false, out);
  return out;
}

}  // namespace zarvo::commands::renderer
