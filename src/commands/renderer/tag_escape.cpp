#include "commands/renderer/tag_escape.h"

#include <re2/re2.h>

#include <unordered_set>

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

}  // namespace

std::string escape_unknown_html_tags(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[5];
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  bool any = false;
  while (pos < text.size() && tag_pattern().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 5)) {
    if (!any) {
      out.reserve(text.size() + 16);
      any = true;
    }
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    pos = end;
    if (is_known_tag(ascii_lower(std::string_view(groups[2].data(), groups[2].size())))) continue;
    out.append(text.substr(copied, start - copied));
    out += "&lt;";
    out.append(text.substr(start + 1, end - start - 2));
    out += "&gt;";
    copied = end;
  }
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace zarvo::commands::renderer
