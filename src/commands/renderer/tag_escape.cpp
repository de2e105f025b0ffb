#include "commands/renderer/tag_escape.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/renderer/code_scan.h"
#include "commands/renderer/html_text.h"
#include "commands/renderer/latex.h"
#include "commands/renderer/markdown_parse.h"
#include "commands/renderer/segment_scan.h"
#include "util/utf8.h"

namespace zarvo::commands::renderer {

namespace {

// An autolink ("<https://example.com>", "<someone@example.org>") as the
// parser reads one: a scheme and a colon, or an address, with no space or
// angle bracket in it. It is a link, not a tag.
bool is_autolink(std::string_view inside) {
  static const RE2 uri(R"([A-Za-z][A-Za-z0-9+.\-]{1,31}:[^\x00-\x20<>]*)");
  static const RE2 email(
      R"([a-zA-Z0-9.!#$%&'*+/=?^_`{|}~\-]+@[a-zA-Z0-9](?:[a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?)*)");
  const re2::StringPiece piece(inside.data(), inside.size());
  return RE2::FullMatch(piece, uri) || RE2::FullMatch(piece, email);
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

std::size_t line_end_after(std::string_view text, std::size_t at) {
  std::size_t nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// Where the LaTeX of a text lies, found when first asked: most texts have
// no unknown tag, and then it is never looked for. LaTeX is set aside before
// parsing and escaped as it is typeset, so a tag in it stays as written.
class LatexBytes {
 public:
  explicit LatexBytes(std::string_view text) : text_(text) {}
  bool contains(std::size_t pos) {
    if (!found_) {
      found_ = true;
      for (const auto& e : find_latex_expressions(text_)) ranges_.emplace_back(e.start, e.end);
    }
    auto after = std::ranges::upper_bound(ranges_, pos, {}, &std::pair<std::size_t, std::size_t>::first);
    return after != ranges_.begin() && pos < std::prev(after)->second;
  }

 private:
  std::string_view text_;
  bool found_ = false;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;
};

// Where a byte next occurs at or after an offset, for offsets asked in
// ascending order: a "<" that no ">" follows for long is searched past once.
class NextByte {
 public:
  NextByte(std::string_view text, char byte) : text_(text), byte_(byte), found_(text.find(byte)) {}
  std::size_t at_or_after(std::size_t from) {
    if (found_ < from) found_ = text_.find(byte_, from);
    return found_;
  }

 private:
  std::string_view text_;
  char byte_;
  std::size_t found_;
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_byte(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// A tag as the tag pattern matches one: "<", maybe "/", a name, anything
// but ">" up to the first ">". Only that ">" can end it, so it is found
// without the pattern. In text that is not well-formed UTF-8 the pattern's
// "anything" stops at a byte it takes for no character: there the run of
// what it takes is measured with the pattern's own class, once for all the
// "<" in it.
struct TagMatch {
  std::size_t end;        // past the ">"
  std::string_view name;  // as written
};
class TagFinder {
 public:
  explicit TagFinder(std::string_view text) : text_(text), closing_(text, '>'), well_formed_(util::is_valid_utf8(text)) {}
  // The tag at `start` (a "<") that ends before `to`; nothing when none
  // does, and `none_after` set when no tag can start after it before `to`
  // either (the ">" they all would end at lies past it). Asked in text order.
  std::optional<TagMatch> at(std::size_t start, std::size_t to, bool& none_after) {
    std::size_t name = start + 1;
    if (name < to && text_[name] == '/') ++name;
    if (name >= to || !is_ascii_letter(text_[name])) return std::nullopt;
    const std::size_t gt = closing_.at_or_after(name);
    if (gt == std::string_view::npos || gt >= to) {
      none_after = true;
      return std::nullopt;
    }
    if (!well_formed_ && run_end(start + 1) < gt) return std::nullopt;
    std::size_t name_end = name;
    while (is_name_byte(text_[name_end])) ++name_end;
    return TagMatch{gt + 1, text_.substr(name, name_end - name)};
  }

 private:
  // Where the pattern's run of characters other than ">" from `from` ends.
  // A run from inside the last one ends where it did: the "<" it passed is a
  // character of its own.
  std::size_t run_end(std::size_t from) {
    if (from < run_from_ || from >= run_end_) {
      static const RE2 others("[^>]*");
      re2::StringPiece run;
      others.Match(re2::StringPiece(text_.data() + from, text_.size() - from), 0, text_.size() - from, RE2::ANCHOR_START,
                   &run, 1);
      run_from_ = from;
      run_end_ = from + run.size();
    }
    return run_end_;
  }

  std::string_view text_;
  NextByte closing_;
  bool well_formed_;
  std::size_t run_from_ = 0, run_end_ = 0;
};

// Whether the tag text[start, end) named `name` is one shown as text, by
// itself: where it stands (code, raw HTML, LaTeX) is not asked.
bool shown_as_text(std::string_view text, std::size_t start, std::size_t end, std::string_view name) {
  // A ">" that begins its line (past white space) is a quote's mark, which
  // the parser takes off before it reads the tag: it ends no tag, nor one
  // from any "<" before it, which would end there too.
  const std::string_view tag = text.substr(start, end - start);
  if (const std::size_t nl = tag.rfind('\n');
      nl != std::string_view::npos && tag.find_first_not_of(" \t", nl + 1) == tag.size() - 1) {
    return false;
  }
  char lower[16];
  const std::string_view lowered = short_lower(name, lower);
  if (!lowered.empty() && is_known_tag(lowered)) return false;
  const std::string_view inside = tag.substr(1, tag.size() - 2);
  // A colon or an "@" right after the name makes no tag to the parser: an
  // autolink, a link's address in angle brackets (which may hold spaces),
  // or text the parser escapes itself.
  const std::size_t after_name = (inside.starts_with('/') ? 1 : 0) + name.size();
  if (after_name < inside.size() && (inside[after_name] == ':' || inside[after_name] == '@')) return false;
  // An address's local part may hold dots and other signs before its "@".
  return inside.find_first_of(":@") == std::string_view::npos || !is_autolink(inside);
}

// Escapes the unknown tags of text[from, to) into `out`, but those in LaTeX.
// Calls for one text go in text order (`tags` looks ahead in it).
void escape_tags_in(std::string_view text, std::size_t from, std::size_t to, std::string& out, LatexBytes& latex,
                    TagFinder& tags) {
  std::size_t copied = from;
  std::size_t pos = from;
  bool none_after = false;
  while (pos < to && !none_after) {
    const void* lt = std::memchr(text.data() + pos, '<', to - pos);
    if (!lt) break;
    const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(lt) - text.data());
    const auto tag = tags.at(start, to, none_after);
    if (!tag) {
      pos = start + 1;
      continue;
    }
    const std::size_t end = tag->end;
    pos = end;
    if (!shown_as_text(text, start, end, tag->name) || latex.contains(start)) continue;
    // After an odd run of backslashes the "<" is an escaped character: the
    // backslash goes with the escape, which the parser would otherwise show
    // as "&lt;".
    std::size_t slashes = 0;
    while (start - slashes > copied && text[start - 1 - slashes] == '\\') ++slashes;
    out.append(text.substr(copied, start - copied - slashes % 2));
    out += "&lt;";
    std::string_view inside = text.substr(start + 1, end - start - 2);
    std::size_t closing_slashes = 0;  // so too before the ">"
    while (closing_slashes < inside.size() && inside[inside.size() - 1 - closing_slashes] == '\\') ++closing_slashes;
    out.append(inside.substr(0, inside.size() - closing_slashes % 2));
    out += "&gt;";
    copied = end;
  }
  out.append(text.substr(copied, to - copied));
}

using ByteRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// Whether `line` (from a "<" to its end) may open a raw HTML block: a
// comment, a processing instruction, a declaration or CDATA; a tag of the
// names above; or any other tag alone on its line. Every opening the parser
// knows passes; a few lines that pass may be prose, which the parse tells.
bool may_open_html_block(std::string_view line) {
  if (line.size() < 2) return false;
  if (line[1] == '!' || line[1] == '?') return true;
  std::size_t name = line[1] == '/' ? 2 : 1;
  std::size_t end = name;
  while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-')) ++end;
  if (end == name || !std::isalpha(static_cast<unsigned char>(line[name]))) return false;
  char lower[16];
  if ((end == line.size() || is_tag_space(line[end]) || line[end] == '>' || line[end] == '/') &&
      is_block_tag_name(short_lower(line.substr(name, end - name), lower))) {
    return true;
  }
  return is_lone_tag(line);
}

// Whether the line text[at, end) may open a raw HTML block in the blocks
// that hold it: past white space and what may be their marks (quote marks,
// list markers, a footnote definition's label, a task box), a "<" that may
// open one.
bool line_may_open_html_block(std::string_view text, std::size_t at, std::size_t end) {
  std::size_t i = at;
  while (i < end) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '>' || c == '*' || c == '+' || c == '-' || c == '.' || c == ')' ||
        (c >= '0' && c <= '9')) {
      ++i;
    } else if (c == '[' && i + 1 < end && text[i + 1] == '^') {
      const std::size_t close = text.substr(0, end).find(']', i + 2);
      if (close == std::string_view::npos || close + 1 >= end || text[close + 1] != ':') return false;
      i = close + 2;
    } else if (c == '[' && i + 2 < end && text[i + 2] == ']' && (text[i + 1] == ' ' || text[i + 1] == 'x' || text[i + 1] == 'X')) {
      i += 3;
    } else {
      break;
    }
  }
  return i < end && text[i] == '<' && may_open_html_block(text.substr(i, end - i));
}

// Adds the lines of `segment` (at `offset` in the text) that the parser reads
// as raw HTML blocks, parsing it as the renderer does.
void add_html_block_lines(std::string_view segment, std::size_t offset, ByteRanges& out) {
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '\n') line_starts.push_back(i + 1);
  }
  auto line_start = [&](int line) {  // 1-based; the segment's end past its last line
    return offset + (line >= 1 && static_cast<std::size_t>(line) <= line_starts.size() ? line_starts[line - 1]
                                                                                       : segment.size());
  };
  // Footnotes whose other half lies in another segment get stand-ins, as the
  // renderer gives them, or the parser would drop a definition and the raw
  // HTML in it; the stand-ins come after the segment's own lines.
  ParsedMarkdown doc(with_footnote_stand_ins(segment), DEFAULT_PARSER_OPTIONS);
  cmark_iter* iter = cmark_iter_new(doc.root());
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_HTML_BLOCK) continue;
    // The parser gives a block closed by its end condition ("</script>",
    // "-->") an end line one short; its text has every line.
    const char* literal = cmark_node_get_literal(node);
    const std::string_view text = literal ? literal : "";
    const int start = cmark_node_get_start_line(node);
    const int lines = static_cast<int>(std::ranges::count(text, '\n')) + (!text.empty() && text.back() != '\n');
    const int end = std::max(cmark_node_get_end_line(node), start + lines - 1);
    if (line_start(start) < offset + segment.size()) out.emplace_back(line_start(start), line_start(end + 1));
  }
  cmark_iter_free(iter);
}

// Where the escapes of `markdown` may fall, found before its raw HTML blocks
// are: for every "<" that begins a tag shown as text, outside `code` (when
// given), the bytes from the ">" before it to the tag's own ">". Every tag
// that starts in such a stretch ends at that ">", so which of them is read
// and escaped depends only on what is kept in the stretch; a text with none
// holds no escape at all.
ByteRanges escape_stretches(std::string_view markdown, const CodeScan* code) {
  // Past this many tags that end at one ">" and are not shown as text the
  // stretch is taken as it is: a longer look at each would cost the square
  // of the stretch, and a stretch too many only costs a parse.
  constexpr int LOOKS_PER_STRETCH = 8;
  ByteRanges out;
  TagFinder tags(markdown);
  std::size_t code_at = 0, stretch_end = 0;
  int looks = 0;
  bool none_after = false;
  for (std::size_t at = markdown.find('<'); at != std::string_view::npos && !none_after;
       at = markdown.find('<', at + 1)) {
    const auto tag = tags.at(at, markdown.size(), none_after);
    if (!tag) continue;
    if (code) {
      const auto& ranges = code->ranges();
      while (code_at < ranges.size() && ranges[code_at].end <= at) ++code_at;
      if (code_at < ranges.size() && ranges[code_at].begin <= at) continue;  // kept as written
    }
    if (tag->end != stretch_end) looks = 0;
    stretch_end = tag->end;
    if (++looks <= LOOKS_PER_STRETCH && !shown_as_text(markdown, at, tag->end, tag->name)) continue;
    const std::size_t before = markdown.substr(0, at).rfind('>');
    out.emplace_back(before == std::string_view::npos ? 0 : before + 1, tag->end);
    at = tag->end - 1;  // the rest up to its ">" is in the stretch
  }
  return out;
}

// The lines of `markdown` that the parser reads as raw HTML blocks, as byte
// ranges, as far as they meet `stretches` (sorted). Such a block is shown as
// its source, escaped once when it is written; an escape made here would
// show there as "&lt;". Whether a line opens one depends on the blocks
// around it (a list item's indent, a quote, a footnote), so the text is cut
// into the segments the renderer parses apart, and only those that hold a
// line that may open a block and meet a stretch are parsed, each as the
// renderer parses it. `code` has read all of `markdown`.
ByteRanges html_block_lines(std::string_view markdown, const CodeScan& code, const ByteRanges& stretches) {
  ByteRanges out;
  // The lines that may open one, first: most texts have none, and then no
  // segment needs finding.
  std::vector<std::size_t> openings;
  for (std::size_t line = 0; line < markdown.size();) {
    const std::size_t line_end = line_end_after(markdown, line);
    if (line_may_open_html_block(markdown, line, line_end)) openings.push_back(line);
    line = line_end;
  }
  SegmentScan segments;
  std::size_t start = 0, blank_scan = 0;
  auto next = openings.begin();
  auto stretch = stretches.begin();
  while (next != openings.end() && stretch != stretches.end()) {
    const auto cut = next_segment_end(markdown, start, blank_scan, segments, code);
    const std::size_t end = cut ? *cut : markdown.size();
    while (stretch != stretches.end() && stretch->second <= start) ++stretch;
    if (*next < end && stretch != stretches.end() && stretch->first < end) {
      add_html_block_lines(markdown.substr(start, end - start), start, out);
    }
    while (next != openings.end() && *next < end) ++next;
    if (!cut) break;
    start = blank_scan = *cut;
    segments = SegmentScan{};
    segments.pos = *cut;
  }
  return out;
}

// Escapes the unknown tags of `markdown` outside its code and raw HTML blocks.
void escape_tags_outside(std::string_view markdown, const CodeScan& code, std::string& out) {
  const ByteRanges stretches = escape_stretches(markdown, &code);
  if (stretches.empty()) {
    out.append(markdown);
    return;
  }
  ByteRanges kept = html_block_lines(markdown, code, stretches);
  for (const auto& range : code.ranges()) kept.emplace_back(range.begin, range.end);
  std::ranges::sort(kept);
  LatexBytes latex(markdown);
  TagFinder tags(markdown);
  std::size_t copied = 0;
  for (const auto& [begin, end] : kept) {
    if (end <= copied) continue;
    const std::size_t from = std::max(begin, copied);
    escape_tags_in(markdown, copied, from, out, latex, tags);
    out.append(markdown.substr(from, end - from));
    copied = end;
  }
  escape_tags_in(markdown, copied, markdown.size(), out, latex, tags);
}

// The first think tag of `markdown` that opens reasoning as the streamer
// reads it (`code` has read all of `markdown`): where it stands and its name.
std::optional<std::pair<std::size_t, std::string_view>> opening_think_tag(std::string_view markdown,
                                                                          const CodeScan& code) {
  for (std::size_t at = markdown.find('<'); at != std::string_view::npos; at = markdown.find('<', at + 1)) {
    for (std::string_view name : {"think", "thought"}) {
      const std::string_view after = markdown.substr(at + 1);
      if (!after.starts_with(name) || !after.substr(name.size()).starts_with('>')) continue;
      if (code.think_tag_is_text(at) == false) return std::pair{at, name};
    }
  }
  return std::nullopt;
}

// Where the block that a run of more than three backticks at `fence` opens
// ends, as the streamer ends it: after the first line of at least as many
// backticks and nothing else (the text's end when none comes); nothing for a
// run of three, or one with a backtick later on its line, which opens none.
std::size_t long_fence_end(std::string_view text, std::size_t fence, std::size_t open_end) {
  const std::size_t info_end = std::min(open_end, fence + MAX_FENCE_LINE);
  std::size_t run = fence;
  while (run < info_end && text[run] == '`') ++run;
  run -= fence;
  if (run <= 3 || text.substr(fence + run, info_end - fence - run).find('`') != std::string_view::npos) {
    return std::string_view::npos;
  }
  for (std::size_t line = open_end; line < text.size();) {
    const std::size_t next = line_end_after(text, line);
    std::string_view body = text.substr(line, next - line);
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (tilde_fence_line(body, true, std::min(run, MAX_TILDE_RUN), '`') == FenceLine::Closes) return next;
    line = next;
  }
  return text.size();
}

// Escapes `text` into `out`, read as the streamer reads it: markdown up to
// each run of three backticks outside a fenced block (one that opens a list
// item's block, or stands in indented code, is markdown too), then a code
// block (or custom block) up to the next such run after its fence line, then
// markdown again, scanned afresh. Its code is what the streamer's own scan
// takes for code, so a think tag left as written here is one the streamer
// shows as text too. Where the streamer opens reasoning at a think tag the
// tag and its closing tag stay as written, or the whole text would show them
// as text, or hold the rest of the answer in its reasoning, where the stream
// shows a reasoning block and the answer after it. Reasoning is read as a
// text of its own up to its closing tag, as the streamer reads it, and so is
// the answer after it. Inside reasoning (`reasoning` true) only the closing
// tag counts. Each block read again what follows it up to the next fence, so
// past `MAX_REASONING_BLOCKS` of them the tags are escaped as other tags are
// and the text costs no more than that many readings.
void escape_answer(std::string_view text, bool reasoning, std::string& out) {
  constexpr int MAX_REASONING_BLOCKS = 64;
  int blocks = 0;
  std::size_t at = 0;
  while (true) {
    CodeScan scan;
    std::size_t fence = text.find("```", at);
    while (fence != std::string_view::npos) {
      std::string_view before = text.substr(at, fence - at);
      scan.read(before, TextEnd::More);
      if (!scan.backticks_are_parsers(before)) break;
      fence = text.find("```", fence + 3);  // the block's text, the item's fence or indented code
    }
    std::string_view markdown = text.substr(at, (fence == std::string_view::npos ? text.size() : fence) - at);
    scan.read(markdown, fence == std::string_view::npos ? TextEnd::End : TextEnd::Fence);
    auto tag = reasoning || blocks == MAX_REASONING_BLOCKS ? std::nullopt : opening_think_tag(markdown, scan);
    if (tag) {
      ++blocks;
      const auto [tag_at, name] = *tag;
      // What comes before the tag is ended there, as the streamer ends it.
      std::string_view before = markdown.substr(0, tag_at);
      CodeScan before_scan;
      before_scan.read(before, TextEnd::End);
      escape_tags_outside(before, before_scan, out);
      const std::size_t open_end = at + tag_at + name.size() + 2;
      out.append(text.substr(at + tag_at, name.size() + 2));
      const std::string closing = "</" + std::string(name) + ">";
      const std::size_t close = text.find(closing, open_end);
      escape_answer(text.substr(open_end, (close == std::string_view::npos ? text.size() : close) - open_end), true, out);
      if (close == std::string_view::npos) return;
      out += closing;
      at = close + closing.size();
      continue;
    }
    escape_tags_outside(markdown, scan, out);
    if (fence == std::string_view::npos) break;
    const std::size_t open_end = line_end_after(text, fence);
    std::size_t end = long_fence_end(text, fence, open_end);
    if (end == std::string_view::npos) {
      std::size_t close = text.find("```", open_end);
      end = close == std::string_view::npos ? text.size() : close + 3;
    }
    out.append(text.substr(fence, end - fence));
    at = end;
  }
}

}  // namespace

std::string escape_unknown_html_tags(std::string_view text) {
  // A text with no tag shown as text anywhere, code and all, keeps every
  // byte: no scan of its code or blocks is needed.
  if (escape_stretches(text, nullptr).empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  escape_answer(text, false, out);
  return out;
}

}  // namespace zarvo::commands::renderer
