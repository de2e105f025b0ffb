/*
 * Escapes HTML in one pass shared by the four public functions; a flag decides whether double
 * quotes are replaced too. "&" is replaced whatever follows it, so escaping twice turns "&lt;"
 * into "&amp;lt;".
 */
#include "util/html_escape.h"

namespace zarvo::util {

namespace {

// Copies `text` to `out` with each of the escaped characters as its entity;
// the runs between them go over whole.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"':
        if (!quotes) continue;
        entity = "&quot;";
        break;
      // continue acts on the loop, not the switch, so the byte stays in the run that began at
      // start.
      default: continue;
    }
    // For "a<b" this appends "a", then "&lt;" follows, and the next run starts at "b".
    out.append(text.substr(start, i - start));
    out.append(entity);
    start = i + 1;
  }
  out.append(text.substr(start));
}

}  // namespace

void append_escaped_html(std::string& out, std::string_view text) { append_escaped(out, text, false); }

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

void append_escaped_html_attribute(std::string& out, std::string_view text) { append_escaped(out, text, true); }

std::string escape_html_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, true);
  return out;
}

}  // namespace zarvo::util
