#include "commands/renderer/segment_scan.h"

#include "commands/renderer/html_text.h"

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

}  // namespace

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
    if (text[d] != '.') return false;
    after = d + 1;
  }
  if (after >= text.size()) return std::nullopt;
  return is_space_or_tab(text[after]);
}

bool continues_list(std::string_view text, std::size_t p) { return starts_list_item(text, p).value_or(false); }

bool is_indented(std::string_view text, std::size_t p) {
  return p < text.size() && (text[p] == '\t' || (text.compare(p, 2, "  ") == 0));
}

void SegmentScan::advance(std::string_view text, std::size_t to) {
  while (pos < to) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos || nl >= to ? to : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t indent = 0;
    while (indent < line.size() && indent < 3 && line[indent] == ' ') ++indent;
    std::string_view body = line.substr(indent);
    if (continues_list(line, 0)) list = true;
    bool definition = false;
    if (body.starts_with("[^")) {
      std::size_t close = body.find(']');
      if (close != std::string_view::npos && close + 1 < body.size() && body[close + 1] == ':') {
        note(body.substr(2, close - 2), DEFINED);
        definition = true;
      }
    }
    // References in code spans are text (a character class such as [^0-9]).
    bool in_code = false;
    for (std::size_t at = definition ? body.find(']') + 1 : 0; at < body.size(); ++at) {
      if (body[at] == '`') {
        in_code = !in_code;
      } else if (!in_code && body.compare(at, 2, "[^") == 0) {
        std::size_t close = body.find(']', at + 2);
        if (close == std::string_view::npos) break;
        note(body.substr(at + 2, close - at - 2), REFERENCED);
        at = close;
      }
    }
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
