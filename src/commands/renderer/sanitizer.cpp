/*
 * Parses rendered HTML with Gumbo and writes it anew from the tree, so that only listed elements
 * and attributes reach the output. `sanitize_rendered_html` walks the nodes in document order with
 * its own stack: text is escaped again, some elements vanish with their content, unlisted ones
 * leave only their children, and the rest go through `open_tag`. That function filters attributes
 * by the static tables, the style forms and the two address checks, which other code can call too.
 * The tables are built on first use and not changed afterwards.
 */
#include "commands/renderer/sanitizer.h"

#include <gumbo.h>

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/renderer/gumbo_document.h"
#include "commands/renderer/html_text.h"

#ifndef ZARVO_APP_IDENTIFIER
// Compared below with a lower-cased scheme, so a value defined by the build must be lower case or
// it will never match.
#define ZARVO_APP_IDENTIFIER "app.zarvo.desktop"
#endif

namespace zarvo::commands::renderer {

namespace {

using NameSet = std::unordered_set<std::string_view>;

// Put before footnote ids and, after the '#', in the links to them; both must use the same prefix
// or the links lead nowhere.
constexpr std::string_view FOOTNOTE_ID_PREFIX = "footnote-";

// The sets hold views, not strings, so their entries must be literals or other text that lives as
// long as the program. Names are compared exactly, which is why SVG names such as
// "animateTransform" stand here in mixed case.
const NameSet& allowed_elements() {
  static const NameSet set = {
      "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br", "caption",
      "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details", "dfn", "div", "dl", "dt", "em",
      "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "i", "img",
      "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "rtc", "ruby", "s", "samp",
      "small", "span", "strike", "strong", "sub", "summary", "sup", "table", "tbody", "td", "th", "thead", "time",
      "tr", "tt", "u", "ul", "var", "wbr",
      // the renderer's own additions
      "button", "svg", "polygon", "polyline", "circle", "rect", "path", "animateTransform", "math", "mrow", "mi",
      "mo", "mn", "mfrac", "msup", "msub", "msubsup", "msqrt", "mroot", "mtext", "mspace", "mpadded", "mphantom",
      "mfenced", "menclose", "mstyle", "mtable", "mtr", "mtd", "mlabeledtr", "munder", "mover", "munderover",
      "mmultiscripts", "mprescripts", "none", "semantics", "annotation", "annotation-xml"};
  return set;
}

// Serves only to give these elements their shared attributes. A name added here must also be in
// `allowed_elements`, or its tag is still dropped.
const NameSet& mathml_elements() {
  static const NameSet set = {"math", "mrow", "mi", "mo", "mn", "mfrac", "msup", "msub", "msubsup", "msqrt",
                              "mroot", "mtext", "mspace", "mpadded", "mphantom", "mfenced", "menclose", "mstyle",
                              "mtable", "mtr", "mtd", "mlabeledtr", "munder", "mover", "munderover",
                              "mmultiscripts", "mprescripts", "none", "semantics", "annotation", "annotation-xml"};
  return set;
}

// Attributes by element, beyond those `open_tag` accepts on every allowed element. An element with
// no entry, such as "p", keeps only those common ones.
const std::unordered_map<std::string_view, NameSet>& allowed_attributes() {
  static const std::unordered_map<std::string_view, NameSet> map = [] {
    std::unordered_map<std::string_view, NameSet> m = {
        {"a", {"href", "hreflang"}},
        {"bdo", {"dir"}},
        {"blockquote", {"cite"}},
        {"q", {"cite"}},
        {"col", {"align", "char", "charoff", "span"}},
        {"colgroup", {"align", "char", "charoff", "span"}},
        {"del", {"cite", "datetime"}},
        {"ins", {"cite", "datetime"}},
        {"hr", {"align", "size", "width"}},
        {"img", {"align", "alt", "height", "src", "width", "class"}},
        {"ol", {"start", "reversed", "type"}},
        {"table", {"align", "char", "charoff", "summary", "data-raw"}},
        {"tbody", {"align", "char", "charoff"}},
        {"tfoot", {"align", "char", "charoff"}},
        {"thead", {"align", "char", "charoff"}},
        {"tr", {"align", "char", "charoff"}},
        {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
        {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
        {"span", {"style", "class", "aria-hidden", "data-block-id", "data-katex"}},
        {"div",
         {"style", "class", "data-type", "data-block-type", "data-block-id", "data-raw-content", "aria-hidden",
          "data-katex"}},
        {"pre", {"style", "class", "data-raw", "id"}},
        {"code", {"style", "class"}},
        {"button", {"class", "aria-expanded", "data-action", "type", "disabled"}},
        {"svg", {"viewBox", "class", "fill", "stroke", "stroke-width", "aria-hidden", "width", "height"}},
        {"polygon", {"points"}},
        {"polyline", {"points"}},
        {"circle", {"class", "cx", "cy", "r", "stroke", "stroke-width", "fill", "stroke-opacity"}},
        {"rect", {"x", "y", "width", "height", "rx", "ry", "stroke", "stroke-width", "fill", "class"}},
        {"path",
         {"class", "fill", "d", "stroke", "stroke-width", "stroke-dasharray", "stroke-dashoffset", "stroke-opacity",
          "stroke-linecap", "stroke-linejoin", "stroke-none"}},
        {"animateTransform", {"attributeName", "attributeType", "type", "from", "to", "dur", "repeatCount"}},
        {"li", {"value"}},
    };
    // Assigning replaces a whole entry, so a MathML name given its own row above would lose that
    // row here.
    for (auto name : mathml_elements()) {
      m[name] = {"style", "class", "xmlns", "mathcolor", "mathsize", "mathvariant", "dir", "displaystyle",
                 "scriptlevel", "mathbackground", "height", "width", "top", "margin-right", "margin-left"};
    }
    return m;
  }();
  return map;
}

// HTML parsing lower-cases attribute names; SVG wants these in their own case.
std::string_view svg_attribute_case(std::string_view name) {
  static const std::unordered_map<std::string_view, std::string_view> map = {
      {"viewbox", "viewBox"}, {"attributename", "attributeName"}, {"attributetype", "attributeType"},
      {"repeatcount", "repeatCount"}};
  auto it = map.find(name);
  return it == map.end() ? name : it->second;
}

// These get no closing tag: an HTML parser reads a stray "</br>" as a second line break.
bool is_void_element(std::string_view name) {
  static const NameSet set = {"area", "br", "col", "hr", "img", "wbr"};
  return set.contains(name);
}

// The style attributes the renderer writes itself; anything else (raw HTML that
// reached the sanitiser, a KaTeX look-alike) loses its style.
bool is_generated_style(std::string_view value) {
  // Compared byte for byte: when the renderer's style text changes, even by one space, the string
  // here must change with it or the style is dropped.
  static const NameSet exact = {
      "white-space: pre-wrap;",
      "display:none;",
      "max-height: 0px;",
      "margin: 0; padding: 0.75rem; background: transparent; border: none; white-space: pre-wrap; word-wrap: "
      "break-word; font-family: 'SF Mono', Monaco, 'Roboto Mono', monospace; font-size: 0.875rem; line-height: 1.5; "
      "color: inherit;"};
  if (exact.contains(value)) return true;
  // The colour comes first, in lower-case hex, then bold, italic and underline in that order, each
  // optional. "color:#a1b2c3;font-weight:bold;" passes; "color:red", "font-weight:bold;" alone, or
  // italic before bold do not. FullMatch allows no text before or after.
  static const RE2 colour(
      R"((?:/\*background-color:\*/#[0-9a-f]{6};)|(?:color:#[0-9a-f]{6};?(?:font-weight:bold;)?(?:font-style:italic;)?(?:text-decoration:underline;)?))");
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), colour);
}

// Nothing but white space and control characters, which browsers strip from
// an address: what is left is the page itself.
bool is_blank_url(std::string_view url) {
  // An empty address counts as blank too, since `all_of` is true for an empty range.
  return std::all_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

// Attribute names are written to the output unescaped, so only letters, digits, '-' and '_' may
// pass. A name with a colon, such as "xlink:href", is refused as well.
bool valid_attribute_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The name the tables are searched by: lower case for HTML, the standard mixed case for SVG.
// Without that step "foreignobject" would miss the test that drops it with its content, and
// "animatetransform" would not be found in the allowed list.
std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) {
    std::string name = gumbo_normalized_tagname(element.tag);
    if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
      GumboStringPiece piece{name.data(), name.size()};
      if (const char* fixed = gumbo_normalize_svg_tagname(&piece)) return fixed;
    }
    return name;
  }
  // Gumbo has no name of its own for an unknown tag, so it is cut from the source text. The call
  // narrows the piece from the whole tag, as "<Foo a=1>", to "Foo", which is then lower-cased.
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  // With no source text the name is empty, which is in no list: the caller drops the tag and keeps
  // the children.
  if (!piece.data) return {};
  std::string name = ascii_lower(std::string_view(piece.data, piece.length));
  if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
    GumboStringPiece lower{name.data(), name.size()};
    if (const char* fixed = gumbo_normalize_svg_tagname(&lower)) return fixed;
  }
  return name;
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  util::append_escaped_html_attribute(out, value);
  out += '"';
}

// Writes the opening tag of an allowed element with its allowed attributes.
void open_tag(std::string& out, std::string_view name, const GumboElement& element) {
  out += '<';
  out += name;
  const auto& per_element = allowed_attributes();
  auto allowed = per_element.find(name);
  const GumboVector& attrs = element.attributes;
  std::string remote_src;
  // The tests run from special cases to general ones, and `continue` drops an attribute or marks
  // it as already written. An attribute reaches the last line of the loop only when no test has
  // claimed or refused it.
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    std::string_view attr_name = svg_attribute_case(attr->name);
    std::string_view value = attr->value;
    if (!valid_attribute_name(attr_name)) continue;
    // The parser's footnote anchors: a reference's id, its note's id and the
    // links between them, under a prefix of their own so that they name no
    // element of the page.
    if (attr_name == "id" && ((name == "a" && value.starts_with("fnref-")) || (name == "li" && value.starts_with("fn-")))) {
      // An li with id "fn-1" becomes "footnote-fn-1". This comes before the general test, which
      // would drop the id of either element, as "id" is not in their lists.
      append_attribute(out, "id", std::string(FOOTNOTE_ID_PREFIX) + std::string(value));
      continue;
    }
    if (name == "a" && attr_name == "href" && (value.starts_with("#fn-") || value.starts_with("#fnref-"))) {
      // `substr(1)` takes the '#' off so that the prefix goes after it: "#fn-1" becomes
      // "#footnote-fn-1", matching the rewritten id.
      append_attribute(out, "href", "#" + std::string(FOOTNOTE_ID_PREFIX) + std::string(value.substr(1)));
      continue;
    }
    // The language, the title and data attributes are accepted whatever the element; other names
    // must be in its own list.
    bool ok = attr_name == "lang" || attr_name == "title" || attr_name.starts_with("data-") ||
              (allowed != per_element.end() && allowed->second.contains(attr_name));
    if (!ok) continue;
    if (attr_name == "style" && !is_generated_style(value)) continue;
    // An empty address (a refused one was emptied before) reloads the page
    // when clicked: the link keeps no href at all.
    if (name == "a" && attr_name == "href" && (is_blank_url(value) || !is_allowed_url(value, UrlUse::Link))) continue;
    if (name == "img" && attr_name == "src") {
      if (!is_allowed_url(value, UrlUse::Image)) continue;
      // A remote address is held back until the loop ends and then written as data-remote-src, so
      // no src goes out for it. Images in data or blob addresses and relative paths fall through
      // and keep their src. The scheme test comes first, so a refused address is not carried over
      // either.
      if (is_remote_url(value)) {
        remote_src = value;
        continue;
      }
    }
    if (name == "img" && attr_name == "data-remote-src") continue;  // only the sanitiser writes it
    if ((name == "blockquote" || name == "q" || name == "del" || name == "ins") && attr_name == "cite" &&
        !is_allowed_url(value, UrlUse::Link)) {
      continue;
    }
    append_attribute(out, attr_name, value);
  }
  if (!remote_src.empty()) append_attribute(out, "data-remote-src", remote_src);
  // The list for "a" has no "rel", so one from the input has been dropped and this is the only one
  // on the tag.
  if (name == "a") out += " rel=\"noopener noreferrer\"";
  out += '>';
}

// A task list item's box: shown ticked or not, never one to tick, and
// nothing else an input could be (a field, a button that sends a form).
void append_task_box(std::string& out, const GumboElement& element) {
  // Only the type and the presence of "checked" are read, and fixed text is written. The value of
  // "checked" does not count, as in HTML: checked="false" still shows a ticked box. An input
  // without a type is dropped.
  const GumboAttribute* type = gumbo_get_attribute(&element.attributes, "type");
  if (!type || ascii_lower(type->value) != "checkbox") return;
  out += gumbo_get_attribute(&element.attributes, "checked") ? "<input type=\"checkbox\" checked disabled />"
                                                              : "<input type=\"checkbox\" disabled />";
}

}  // namespace

bool is_remote_url(std::string_view url) {
  std::string kept;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    kept += c;
    // The longest prefix looked for has six characters, so nine kept ones are plenty, and a long
    // inline image is not copied whole.
    if (kept.size() > 8) break;
  }
  std::string lower = ascii_lower(kept);
  return lower.starts_with("http:") || lower.starts_with("https:") || lower.starts_with("//");
}

bool is_allowed_url(std::string_view url, UrlUse use) {
  // Browsers drop ASCII white space and control characters inside a scheme
  // ("java\tscript:"), so the check does too before it reads the scheme.
  std::string cleaned;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    cleaned += c;
  }
  std::size_t colon = cleaned.find(':');
  std::size_t stop = cleaned.find_first_of("/?#");
  // A colon after the first '/', '?' or '#' belongs to the path, query or fragment and not to a
  // scheme: in "docs/a:b" the stop is at 4 and the colon at 6, so it is relative. An address with
  // no colon at all, even an empty one, is also let through here.
  if (colon == std::string::npos || (stop != std::string::npos && stop < colon)) return true;  // relative
  std::string scheme = ascii_lower(std::string_view(cleaned).substr(0, colon));
  if (scheme == "http" || scheme == "https" || scheme == "blob" || scheme == "zarvo" || scheme == "zarvo-app" ||
      scheme == ZARVO_APP_IDENTIFIER) {
    return true;
  }
  if (scheme == "data") {
    // Inline data may be shown as an image, never opened as a document.
    if (use != UrlUse::Image) return false;
    // For "data:image/png;base64,..." the colon is at 4 and the six characters from 5 on are
    // "image/". For a bare "data:" the piece is empty and the address is refused.
    return ascii_lower(std::string_view(cleaned).substr(colon + 1, 6)) == "image/";
  }
  return false;
}

std::string sanitize_rendered_html(std::string_view html) {
  // The frames point into this document's tree, so it must outlive the loop.
  GumboDocument doc(html, true);
  std::string out;
  out.reserve(html.size());

  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    std::string close;  // closing tag written when the frame ends; empty when the element was dropped
  };
  const auto& elements = allowed_elements();
  std::vector<Frame> stack;
  stack.push_back({doc.root(), 0, {}});
  while (!stack.empty()) {
    // This reference is good only until the next `push_back`, which may move the frames. The child
    // index is therefore advanced before any push, and `frame` is not used after one.
    Frame& frame = stack.back();
    const GumboNode* node = frame.node;
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) children = &node->v.element.children;
    else if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
    if (!children || frame.next_child >= children->length) {
      // All children are done, so the closing tag lands after their output.
      out += frame.close;
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[frame.next_child++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        // The parser has decoded entities, so "&lt;b&gt;" arrives here as "<b>" and must be
        // escaped again or it would turn into markup.
        append_escaped_html(out, child->v.text.text);
        break;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& element = child->v.element;
        std::string name = element_name(element);
        // Script and style go with their content; so does anything whose
        // content is not text for the reader (template, noscript, frames).
        if (name == "script" || name == "style" || name == "template" || name == "noscript" ||
            name == "iframe" || name == "object" || name == "embed" || name == "textarea" || name == "title" ||
            name == "noembed" || name == "noframes" || name == "xmp" || name == "plaintext" ||
            name == "foreignObject" || name == "select") {
          break;
        }
        // "input" is not in the allowed list, so it has to be handled before that test.
        if (name == "input") {
          append_task_box(out, element);
          break;
        }
        if (!elements.contains(name)) {
          // The tag is dropped but its children are still visited: "<font>a <b>c</b></font>" gives
          // "a <b>c</b>". The html, head and body elements that the parser adds disappear the same
          // way.
          stack.push_back({child, 0, {}});
          break;
        }
        open_tag(out, name, element);
        std::string close = is_void_element(name) ? std::string() : "</" + name + ">";
        stack.push_back({child, 0, std::move(close)});
        break;
      }
    }
  }
  return out;
}

}  // namespace zarvo::commands::renderer
