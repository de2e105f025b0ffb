#include "commands/renderer/segment_scan.h"

#include "commands/renderer/html_text.h"
#include "commands/renderer/markdown_parse.h"
#include "util/utf8.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace zarvo::commands::renderer {

namespace {

// Words the parser reads as plain text and no answer writes.
constexpr std::string_view STAND_IN_DEFINITION = "ZarvoFootnoteStandInDefinition";
constexpr std::string_view STAND_IN_REFERENCE = "ZarvoFootnoteStandInReference";

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view first_text(cmark_node* node) {
  cmark_node* child = cmark_node_first_child(node);
  if (!child || cmark_node_get_type(child) != CMARK_NODE_TEXT) return {};
  const char* literal = cmark_node_get_literal(child);
  return literal ? literal : "";
}

bool starts_with_lower(std::string_view text, std::size_t at, std::string_view lower) {
  if (text.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const char c = text[at + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// The raw HTML block that a line (from its "<" on) opens, of the kinds that
// go on over blank lines; the parser lets each of them break a paragraph.
SegmentScan::Html html_block_opened(std::string_view line) {
  using Html = SegmentScan::Html;
  if (line.starts_with("<!--")) return Html::Comment;
  if (line.starts_with("<?")) return Html::Instruction;
  if (line.starts_with("<![CDATA[")) return Html::Cdata;
  if (line.size() > 2 && line[1] == '!' && std::isalpha(static_cast<unsigned char>(line[2]))) return Html::Declaration;
  for (std::string_view name : {"<pre", "<script", "<style"}) {
    if (starts_with_lower(line, 0, name) &&
        (line.size() == name.size() || is_space_or_tab(line[name.size()]) || line[name.size()] == '>' ||
         line[name.size()] == '\r')) {
      return Html::Tags;
    }
  }
  return Html::None;
}

}  // namespace

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_block_tag_name(std::string_view lower) {
  static const std::unordered_set<std::string_view> names = {
      "script", "pre", "style", "textarea", "address", "article", "aside", "base", "basefont", "blockquote", "body",
      "caption", "center", "col", "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset",
      "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head",
      "header", "hr", "html", "iframe", "legend", "li", "link", "main", "menu", "menuitem", "nav", "noframes", "ol",
      "optgroup", "option", "p", "param", "search", "section", "source", "summary", "table", "tbody", "td",
      "tfoot", "th", "thead", "title", "tr", "track", "ul"};
  return names.contains(lower);
}

bool is_lone_tag(std::string_view line) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 1;
  const bool closing = i < line.size() && line[i] == '/';
  if (closing) ++i;
  if (i == line.size() || !alpha(line[i])) return false;
  while (i < line.size() && (alpha(line[i]) || digit(line[i]) || line[i] == '-')) ++i;
  auto skip_space = [&] {
    const std::size_t from = i;
    while (i < line.size() && is_tag_space(line[i])) ++i;
    return i > from;
  };
  if (!closing) {
    while (true) {
      if (!skip_space() || i == line.size()) break;
      const char c = line[i];
      if (!(alpha(c) || c == '_' || c == ':')) break;
      while (i < line.size() && (alpha(line[i]) || digit(line[i]) || line[i] == '_' || line[i] == '.' ||
                                 line[i] == ':' || line[i] == '-')) {
        ++i;
      }
      const std::size_t after_name = i;
      skip_space();
      if (i == line.size() || line[i] != '=') {
        i = after_name;
        continue;
      }
      ++i;
      skip_space();
      if (i == line.size()) return false;
      if (line[i] == '"' || line[i] == '\'') {
        const std::size_t close = line.find(line[i], i + 1);
        if (close == std::string_view::npos) return false;
        i = close + 1;
      } else {
        const std::size_t from = i;
        while (i < line.size() && !is_tag_space(line[i]) && std::string_view("\"'=<>`").find(line[i]) == std::string_view::npos) ++i;
        if (i == from) return false;
      }
    }
  }
  skip_space();
  if (!closing && i < line.size() && line[i] == '/') ++i;
  if (i == line.size() || line[i] != '>') return false;
  ++i;
  while (i < line.size() && is_tag_space(line[i])) ++i;
  return i == line.size();
}

bool html_block_ends(std::string_view line, HtmlBlock html) {
  using Html = SegmentScan::Html;
  switch (html) {
    case Html::Comment: return line.find("-->") != std::string_view::npos;
    case Html::Instruction: return line.find("?>") != std::string_view::npos;
    case Html::Declaration: return line.find('>') != std::string_view::npos;
    case Html::Cdata: return line.find("]]>") != std::string_view::npos;
    case Html::Tags:
      for (std::size_t at = line.find("</"); at != std::string_view::npos; at = line.find("</", at + 2)) {
        for (std::string_view end : {"</pre>", "</script>", "</style>"}) {
          if (starts_with_lower(line, at, end)) return true;
        }
      }
      return false;
    case Html::ToBlank: return false;
    case Html::None: break;
  }
  return true;
}

HtmlBlock html_block_start(std::string_view line, bool lone_tag_opens) {
  if (HtmlBlock opened = html_block_opened(line); opened != HtmlBlock::None) return opened;
  const std::size_t name = line.size() > 1 && line[1] == '/' ? 2 : 1;
  std::size_t end = name;
  while (end < line.size() && std::isalnum(static_cast<unsigned char>(line[end]))) ++end;
  if (end > name && std::isalpha(static_cast<unsigned char>(line[name])) &&
      (end == line.size() || is_tag_space(line[end]) || line[end] == '>' || line.substr(end).starts_with("/>"))) {
    char lower[16];
    const std::string_view tag = short_lower(line.substr(name, end - name), lower);
    // The names of the blocks that go on to their end tag open no other kind.
    if (is_block_tag_name(tag) && tag != "pre" && tag != "script" && tag != "style" && tag != "textarea") {
      return HtmlBlock::ToBlank;
    }
  }
  return lone_tag_opens && is_lone_tag(line) ? HtmlBlock::ToBlank : HtmlBlock::None;
}

std::optional<bool> starts_list_item(std::string_view text, std::size_t p) {
  std::size_t i = p;
  for (int skipped = 0; skipped < 3 && i < text.size() && is_space_or_tab(text[i]); ++skipped) ++i;
  if (i >= text.size()) return std::nullopt;
  std::size_t after = i + 1;  // a bullet, or the full stop after a number, is followed by a space or tab
  if (text[i] != '*' && text[i] != '-' && text[i] != '+') {
    std::size_t d = i;
    while (d < text.size() && d - i < MAX_ITEM_DIGITS && text[d] >= '0' && text[d] <= '9') ++d;
    if (d == i) return false;
    if (d >= text.size()) return std::nullopt;
    if (text[d] != '.' && text[d] != ')') return false;
    after = d + 1;
  }
  if (after >= text.size()) return std::nullopt;
  return is_space_or_tab(text[after]);
}

bool continues_list(std::string_view text, std::size_t p) { return starts_list_item(text, p).value_or(false); }

namespace {

// The text of `line` past its quote marks (each after at most three spaces,
// with one space after it), and how many there are.
std::string_view quoted_text(std::string_view line, std::size_t& depth) {
  depth = 0;
  while (true) {
    std::size_t indent = 0;
    while (indent < line.size() && indent < 3 && line[indent] == ' ') ++indent;
    if (indent >= line.size() || line[indent] != '>') return line.substr(indent);
    line.remove_prefix(indent + 1);
    if (line.starts_with(' ')) line.remove_prefix(1);
    ++depth;
  }
}

}  // namespace

bool is_indented(std::string_view text, std::size_t p) {
  return p < text.size() && (text[p] == '\t' || (text.compare(p, 2, "  ") == 0));
}

void SegmentScan::advance(std::string_view text, std::size_t to, const CodeScan* code) {
  while (pos < to) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos || nl >= to ? to : nl;
    std::string_view line = text.substr(pos, end - pos);
    const std::size_t line_at = pos;
    pos = end + 1;
    // Inside a raw HTML block a line is the block's text, up to its end.
    if (html != Html::None) {
      if (html_block_ends(line, html)) html = Html::None;
      continue;
    }
    std::size_t indent = 0;
    while (indent < line.size() && indent < 3 && line[indent] == ' ') ++indent;
    std::string_view body = line.substr(indent);
    // Only a block whose line starts with it is followed (at the margin, or
    // in a list item that the indent may put it in). In a quote a blank line
    // ends the quote and the block with it; a list item goes on over blank
    // lines as far as its list does, and one that ends takes its blocks with
    // it, so a block held open past its item only makes the segment longer,
    // which parses as the whole text does.
    if (body.starts_with('<') && !(code && code->is_code(line_at + indent).value_or(false))) {
      if (Html opened = html_block_opened(body); opened != Html::None && !html_block_ends(body, opened)) {
        html = opened;
        continue;
      }
    }
    if (continues_list(line, 0)) list = true;
    bool definition = false;
    // A definition in a quote defines for the whole text; a quote begun on
    // this line (or one more deeply nested) ends the paragraph before it.
    std::size_t depth = 0;
    const std::string_view unquoted = quoted_text(line, depth);
    const bool may_start = definition_may_start || depth > quote_depth;
    quote_depth = depth;
    if (body.starts_with("[^")) {
      std::size_t close = body.find(']');
      if (close != std::string_view::npos && close + 1 < body.size() && body[close + 1] == ':') {
        note(body.substr(2, close - 2), DEFINED);
        definition = true;
      }
    } else if (unquoted.starts_with('[') && may_start &&
               !(code && code->is_code(line_at + (unquoted.data() - line.data())).value_or(false))) {
      // A link definition, which cannot go on a paragraph: on a line of its
      // own, or with its address on the next line.
      const std::size_t close = unquoted.find(']');
      if (close != std::string_view::npos && close > 1 && unquoted.find('[', 1) > close &&
          close + 1 < unquoted.size() && unquoted[close + 1] == ':') {
        std::string written(unquoted);
        if (unquoted.find_first_not_of(" \t\r", close + 2) == std::string_view::npos && pos < to) {
          const std::size_t next_end = std::min(text.find('\n', pos), to);
          std::size_t next_depth = 0;
          const std::string_view next = quoted_text(text.substr(pos, next_end - pos), next_depth);
          if (next.find_first_not_of(" \t\r") != std::string_view::npos) {
            written.append("\n").append(next);
            pos = next_end + 1;  // read: a definition may follow it
          }
        }
        if (written.find_first_not_of(" \t\r", close + 2) != std::string::npos) {
          link(unquoted.substr(1, close - 1), DEFINED);
          if (link_definition_bytes + written.size() < LinkDefinitions::MAX_BYTES &&
              link_definitions.try_emplace(normalised_link_label(unquoted.substr(1, close - 1)), written).second) {
            link_definition_bytes += written.size();
          }
          definition = true;
        }
      }
    }
    definition_may_start =
        definition || unquoted.find_first_not_of(" \t\r") == std::string_view::npos || unquoted.starts_with('#');
    // References in code spans are text (a character class such as [^0-9]).
    // A line with none is passed at once: most lines have none.
    const std::size_t from = definition ? body.find(']') + 1 : 0;
    if (body.find("[^", from) == std::string_view::npos && body.find("][", from) == std::string_view::npos) continue;
    bool in_code = false;
    for (std::size_t at = from; at < body.size(); ++at) {
      if (body[at] == '`') {
        in_code = !in_code;
      } else if (!in_code && body.compare(at, 2, "[^") == 0) {
        std::size_t close = body.find(']', at + 2);
        if (close == std::string_view::npos) break;
        note(body.substr(at + 2, close - at - 2), REFERENCED);
        at = close;
      } else if (!in_code && body.compare(at, 2, "][") == 0) {
        // "[text][label]", or "[label][]" whose label is the text.
        const std::size_t close = body.find(']', at + 2);
        if (close == std::string_view::npos) break;
        std::string_view label = body.substr(at + 2, close - at - 2);
        if (label.empty()) {
          const std::size_t open = body.rfind('[', at);
          if (open != std::string_view::npos && open >= from) label = body.substr(open + 1, at - open - 1);
        }
        if (!label.starts_with('^')) link(label, REFERENCED);
        at = close - 1;  // the closing bracket may begin the next "]["
      }
    }
  }
}

void SegmentScan::link(std::string_view label, std::uint8_t what) {
  if (label.empty() || label.size() > 999 || label.find_first_of("[]") != std::string_view::npos) return;
  std::string key = normalised_link_label(label);
  if (key.empty()) return;
  if (what == REFERENCED && links_before && links_before->contains(key)) return;
  std::uint8_t& seen = links[std::move(key)];
  const bool was_unmatched = seen == REFERENCED;
  seen |= what;
  const bool unmatched = seen == REFERENCED;
  if (unmatched && !was_unmatched) ++unmatched_links;
  if (was_unmatched && !unmatched) --unmatched_links;
}

std::string normalised_link_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// Whether the parser reads `text` as link definitions and nothing else.
bool only_defines(std::string_view text) {
  ParsedMarkdown doc(text, 0);
  return cmark_node_first_child(doc.root()) == nullptr;
}

}  // namespace

void LinkDefinitions::add(std::string_view segment) {
  if (segment.find("]:") == std::string_view::npos) return;
  CodeScan code(false, true);
  code.read(segment, TextEnd::End);
  SegmentScan scan;
  scan.advance(segment, segment.size(), &code);
  // The first definition of a label counts: those known already (read from
  // the whole text before its segments) are not parsed again.
  std::erase_if(scan.link_definitions, [&](const auto& entry) { return lines.contains(entry.first); });
  if (scan.link_definitions.empty()) return;
  // A line that only looks like a definition is a paragraph: put before a
  // later segment it would show a second time and take the definitions
  // after it into its text. One parse of them all, apart, clears most.
  std::string apart;
  for (const auto& [key, line] : scan.link_definitions) apart.append(line).append("\n\n");
  const bool all_define = only_defines(apart);
  for (auto& [key, line] : scan.link_definitions) {
    if (bytes + line.size() > MAX_BYTES) break;
    if (!all_define && !only_defines(line)) continue;
    bytes += line.size();
    if (!util::is_ascii(key)) {
      unicode_labels.push_back(key);
      unicode_bytes += line.size();
    }
    lines.emplace(key, std::move(line));
  }
}

std::string LinkDefinitions::used_by(std::string_view segment) const {
  std::string out;
  if (lines.empty()) return out;
  std::set<std::string_view> taken;
  bool unicode_taken = false;
  for (std::size_t open = segment.find('['); open != std::string_view::npos; open = segment.find('[', open + 1)) {
    const std::size_t close = segment.find_first_of("[]", open + 1);
    if (close == std::string_view::npos) break;
    if (segment[close] == '[' || close - open > 1000) continue;
    const std::string_view written = segment.substr(open + 1, close - open - 1);
    auto it = lines.find(normalised_link_label(written));
    if (it == lines.end()) {
      if (unicode_taken || unicode_bytes > MAX_UNICODE_BYTES || util::is_ascii(written)) continue;
      unicode_taken = true;
      for (const auto& label : unicode_labels) {
        if (taken.insert(label).second) out.append(lines.find(label)->second).append("\n");
      }
      continue;
    }
    if (!taken.insert(it->first).second) continue;
    out += it->second;
    out += '\n';
  }
  return out;
}

std::optional<std::size_t> next_segment_end(std::string_view text, std::size_t start, std::size_t& blank_scan,
                                            SegmentScan& scan, const CodeScan& code, std::size_t limit) {
  while (true) {
    std::size_t from = std::max(blank_scan, start);
    std::size_t blank = text.find("\n\n", from);
    if (blank == std::string_view::npos) {
      // Resume one byte early: the next piece may bring the second line feed.
      blank_scan = text.empty() ? 0 : std::max(start, text.size() - 1);
      return std::nullopt;
    }
    if (limit != std::string_view::npos && blank + 2 > limit) {
      blank_scan = std::max(from, blank);
      return std::nullopt;
    }
    std::size_t p = blank + 2;
    scan.advance(text, p, &code);
    bool holds = p - start < MAX_SEGMENT_HOLD;
    // The blank line is a code block's when the block goes on past it.
    std::optional<bool> in_block = code.is_code(blank + 1);
    if (!in_block) {
      blank_scan = blank;
      return std::nullopt;
    }
    if ((*in_block || scan.html != SegmentScan::Html::None) && holds) {
      blank_scan = p;
      continue;
    }
    bool notes_open = (scan.unmatched_notes > 0 || scan.unmatched_links > 0) && holds;
    // Every blank line of the run that follows reads as this one does: the
    // run is passed at once, as a cut's tail or by going on past it, since
    // taking it line by line would search the rest of the run on each line.
    auto cut_at = [&](std::size_t line_start) {
      return limit == std::string_view::npos || line_start <= limit ? line_start : text.rfind('\n', limit - 1) + 1;
    };
    std::size_t next = text.find_first_not_of(" \t\n", p);
    // Whether the last line with text before the blank one is indented code;
    // looked for only where it decides, as it reads back over the run.
    auto in_code = [&] {
      std::size_t last = text.find_last_not_of(" \t\n", blank);
      if (last == std::string_view::npos || last < start) return false;
      std::size_t nl = text.rfind('\n', last);
      return starts_indented_code(text, nl == std::string_view::npos || nl < start ? start : nl + 1);
    };
    if (next == std::string_view::npos) {
      // Whether a list goes on after the blank line shows only at the next
      // line with more than white space on it: until that has arrived the cut
      // waits, or a piece that ends at a blank line would split the list; so
      // does indented code, which the next line may go on with.
      if (scan.list || notes_open || in_code()) {
        blank_scan = std::max(blank, text.rfind("\n\n"));  // the run's last blank line decides as its first
        return std::nullopt;
      }
      return cut_at(text.rfind('\n') + 1);  // the line the next piece goes on stays the next segment's
    }
    std::size_t line = text.rfind('\n', next) + 1;
    auto item = starts_list_item(text, line);
    if (!item) {
      blank_scan = blank;  // a piece ended before the line's start shows whether it is an item
      return std::nullopt;
    }
    // Indented code goes on past a blank line to an indented line.
    if (*item || (scan.list && is_indented(text, line)) || (starts_indented_code(text, line) && in_code())) {
      blank_scan = line - 1;  // no blank line before `line` ends a segment then
      continue;
    }
    if (notes_open) {
      blank_scan = p;  // the hold's bound may be passed inside the run
      continue;
    }
    return cut_at(line);
  }
}

void SegmentScan::note(std::string_view label, std::uint8_t what) {
  if (label.empty() || label.size() > 999 || label.find_first_of(" \t\n[]\\") != std::string_view::npos) return;
  Note& entry = notes[ascii_lower(label)];
  bool was_matched = entry.seen == (REFERENCED | DEFINED);
  bool was_new = entry.seen == 0;
  if (was_new) entry.label = std::string(label);
  entry.seen |= what;
  bool matched = entry.seen == (REFERENCED | DEFINED);
  if (was_new && !matched) ++unmatched_notes;
  if (!was_new && !was_matched && matched) --unmatched_notes;
}

std::string with_footnote_stand_ins(std::string_view text, const FootnoteScope* scope) {
  if (text.find("[^") == std::string_view::npos) return std::string(text);
  SegmentScan scan;
  scan.advance(text, text.size());
  if (scan.unmatched_notes == 0) return std::string(text);
  std::string out(text);
  for (const auto& [key, note] : scan.notes) {
    if (note.seen == SegmentScan::REFERENCED) {
      if (scope && scope->last && !(scope->defined_before && scope->defined_before->contains(key))) continue;
      out += "\n\n[^" + note.label + "]: ";
      out += STAND_IN_DEFINITION;
    } else if (note.seen == SegmentScan::DEFINED) {
      out += "\n\n";
      out += STAND_IN_REFERENCE;
      out += "[^" + note.label + "]";
    }
  }
  if (out.size() > text.size()) out += "\n";
  return out;
}

std::vector<cmark_node*> drop_footnote_stand_ins(cmark_node* root) {
  std::vector<cmark_node*> dropped;
  for (cmark_node* node = cmark_node_first_child(root); node;) {
    cmark_node* next = cmark_node_next(node);
    cmark_node_type type = cmark_node_get_type(node);
    if ((type == CMARK_NODE_PARAGRAPH && first_text(node).starts_with(STAND_IN_REFERENCE)) ||
        (type == CMARK_NODE_FOOTNOTE_DEFINITION && cmark_node_first_child(node) &&
         first_text(cmark_node_first_child(node)) == STAND_IN_DEFINITION)) {
      cmark_node_unlink(node);
      dropped.push_back(node);
    }
    node = next;
  }
  return dropped;
}

}  // namespace zarvo::commands::renderer
