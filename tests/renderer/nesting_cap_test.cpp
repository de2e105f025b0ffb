// The nesting cap in front of gumbo: no shape of markup builds a tree deeper
// than the cap, and ordinary markup, however long, is left whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/renderer/gumbo_document.h"
#include "commands/renderer/nesting_cap.h"

namespace zarvo::commands::renderer {
namespace {

// The deepest chain of elements below the root of a parse.
std::size_t tree_depth(const GumboNode* root) {
  // The walk keeps its own stack instead of recursing, so a tree thousands of levels deep gives a
  // failed number here and not an exhausted call stack. The root counts as 1 and each child as its
  // parent plus 1.
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    const GumboVector* children = nullptr;
    // Gumbo keeps a node's data in a union, so the type decides which member may be read. Text and
    // comment nodes match neither test and have no children to follow, but their own depth is
    // already counted above.
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) children = &node->v.element.children;
    if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
    if (!children) continue;
    for (unsigned i = 0; i < children->length; ++i) {
      stack.emplace_back(static_cast<const GumboNode*>(children->data[i]), depth + 1);
    }
  }
  return deepest;
}

// One family of markup: `head` is written once, then `unit` is called with the index of each
// repetition, so a shape can make every repetition different.
struct Shape {
  const char* label;
  std::string head;
  std::function<std::string(int)> unit;
};

// Ignores the index. The string is captured by value because the parameter is gone by the time the
// returned function is called.
std::function<std::string(int)> repeat(std::string unit) {
  return [unit](int) { return unit; };
}

TEST(NestingCap, NoShapeOfMarkupNestsTheParserPastTheCap) {
  // 600 open elements already exceed the depth of 530 checked below, so the shape that uses this
  // as its head meets the cap from its first unit. Leaving out the inner tag of "<<div>div>" must
  // not let the rest close up into a new "<div>".
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<div>";
  // The `<b id=...>` shape needs its index: HTML parsing keeps at most three identical formatting
  // elements to reopen, so equal tags would stop piling up, while ids 0, 1, 2 and so on keep them
  // distinct.
  const std::vector<Shape> shapes = {
      {"plain elements", "", repeat("<div>")},
      {"a slash that HTML ignores", "", repeat("<div/>")},
      {"end tags of elements that are not open", "", repeat("<div></i>")},
      {"after an abruptly closed comment", "<!-->", repeat("<div>")},
      {"after a comment closed by --!>", "<!-- --!>", repeat("<div>")},
      {"ruby parts outside ruby", "", repeat("<rb>")},
      {"option groups outside select", "", repeat("<optgroup>")},
      {"list items inside definitions", "", repeat("<li><dd>")},
      {"void names in SVG", "<svg>", repeat("<input>")},
      {"cell names in SVG", "<svg>", repeat("<td>")},
      {"an end tag stopped by a special element", "", repeat("<span><div></span>")},
      {"an end tag inside a quoted value", "", repeat("<div title=\"> </div>\">")},
      {"an end tag among attributes", "", repeat("<div a=\">\" </div>>")},
      {"an end tag inside a comment", "", repeat("<div><!--</div>-->")},
      {"an end tag inside a script", "", repeat("<div><script></div></script>")},
      {"an end tag inside a textarea", "", repeat("<div><textarea></div></textarea>")},
      {"a script comment hiding nothing", "", repeat("<script><!--</script><div>")},
      {"a bogus comment", "", repeat("<div><!x </div>")},
      {"formatting reopened by text", "", [](int i) { return "<div><b id=" + std::to_string(i) + "></div>x"; }},
      {"a paragraph closed by another", "", repeat("<p><span><p></p><x-y></span>")},
      {"font leaving SVG", "", repeat("<svg><font color=x></svg>")},
      {"an element name that only starts like another", "", repeat("<span_x></span>")},
      {"a left-out tag joining its neighbours", deep, repeat("<<div>div>")},
  };
  for (const auto& shape : shapes) {
    std::string html = shape.head;
    // A shape that gains even one level per unit would end near 20000 levels, far from the bound
    // of 530, so a miscount cannot hide in the margin.
    for (int i = 0; i < 20000; ++i) html += shape.unit(i);
    // Text makes the parser reopen formatting elements still pending, so levels that appear only
    // once text arrives are measured too.
    html += "deep text";
    for (bool fragment : {false, true}) {
      GumboDocument doc(html, fragment);
      // The cap, the document's own html and body, and a few elements the
      // parser adds by itself.
      EXPECT_LE(tree_depth(doc.root()), 530u) << shape.label << (fragment ? " (fragment)" : "");
    }
  }
}

// An empty result from cap_html_nesting means that nothing had to be left out, which is what each
// document here expects.
TEST(NestingCap, OrdinaryMarkupIsLeftWhole) {
  auto times = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  // With 2000 repetitions against a cap of 512, counting start tags alone would fail. "<li>item"
  // repeated leaves 2000 tags without an end tag, yet each one closes the item before it, so the
  // real depth stays small.
  const std::vector<std::pair<const char*, std::string>> documents = {
      {"closed elements", times("<div><span>a</span> <em>b</em></div>", 2000)},
      {"unclosed list items", "<ul>" + times("<li>item", 2000) + "</ul>"},
      {"unclosed paragraphs", times("<p>text", 2000)},
      {"paragraphs closed with formatting left open", times("<p><b>bold</p>", 2000)},
      {"unclosed cells and rows", "<table>" + times("<tr><td>a<td>b", 2000) + "</table>"},
      {"cells closed by their row", "<table>" + times("<tr><td>a<td>b</tr>", 2000) + "</table>"},
      {"unclosed options", "<select>" + times("<option>o", 2000) + "</select>"},
      {"unclosed definitions", "<dl>" + times("<dt>t<dd>d", 2000) + "</dl>"},
      {"self-closed SVG elements", "<svg>" + times("<path d=\"M0 0L1 1\" />", 2000) + "</svg>"},
      {"void elements", times("<br><img src=\"x.png\"><hr/>", 2000)},
      {"markup in comments and scripts", times("<!-- <div> --><script>if (a<b) x='<div>';</script>", 2000)},
      {"quoted values holding '>'", times("<a href=\"x\" title=\"a > b\">link</a>", 2000)},
  };
  for (const auto& [label, html] : documents) {
    // Printed only as its length: these documents are long.
    EXPECT_EQ(cap_html_nesting(html, 512, 128).size(), 0u) << label;
  }
}

// The first element of a tag name in a parse.
const GumboElement* first_element(const GumboNode* node, GumboTag tag) {
  // Anything but an element ends the search, a document node included, so the caller has to pass
  // an element as the root.
  if (node->type != GUMBO_NODE_ELEMENT) return nullptr;
  if (node->v.element.tag == tag) return &node->v.element;
  for (unsigned i = 0; i < node->v.element.children.length; ++i) {
    // Depth first, children in order, so the match returned is the first in document order.
    if (auto* found = first_element(static_cast<const GumboNode*>(node->v.element.children.data[i]), tag)) return found;
  }
  return nullptr;
}

TEST(NestingCap, AttributesPastTheLimitAreLeftOut) {
  // The names are numbered because an HTML parser drops an attribute whose name the tag already
  // has; equal names would hide how many were let through. For n = 3 and an empty value this gives
  // " a0 a1 a2".
  auto attributes = [](int n, const std::string& value) {
    std::string out;
    for (int i = 0; i < n; ++i) out += " a" + std::to_string(i) + value;
    return out;
  };
  // `attributes` is the number expected on the parsed element, not the number written in `html`.
  struct Case {
    const char* label;
    std::string html;
    GumboTag tag;
    unsigned attributes;
  };
  const Case cases[] = {
      {"names alone", "<div" + attributes(20000, "") + ">x</div>", GUMBO_TAG_DIV, 128},
      {"values holding '>'", "<div" + attributes(20000, "=\">\"") + ">x</div>", GUMBO_TAG_DIV, 128},
      {"unquoted values", "<p" + attributes(20000, "=v") + ">x</p>", GUMBO_TAG_P, 128},
      {"at the limit", "<div" + attributes(128, "='1'") + ">x</div>", GUMBO_TAG_DIV, 128},
      {"below it", "<div" + attributes(3, "") + ">x</div>", GUMBO_TAG_DIV, 3},
  };
  for (const auto& c : cases) {
    GumboDocument doc(c.html, true);
    const GumboElement* element = first_element(doc.root(), c.tag);
    ASSERT_NE(element, nullptr) << c.label;
    EXPECT_EQ(element->attributes.length, c.attributes) << c.label;
    EXPECT_EQ(element->children.length, 1u) << c.label;  // the text, nothing of the tag
  }
  // A tag the text ends inside is dropped by the parser, after comparing its attributes.
  const std::string unfinished = cap_html_nesting("<div" + attributes(20000, ""), 512, 128);
  // The whole input is over 100,000 bytes. "<div" with its first 128 attributes, " a0" to " a127",
  // takes 534, so the bound of 1000 leaves some slack but would show a tag that was passed on
  // whole.
  EXPECT_FALSE(unfinished.empty());
  EXPECT_LT(unfinished.size(), 1000u);
  // A self-closed foreign element stays closed: its sibling does not nest in it.
  GumboDocument svg("<svg><path" + attributes(500, "='0'") + "/><circle/></svg>", true);
  // Gumbo has no tag constant for path and reports it as unknown, while svg has one of its own, so
  // the first unknown element is the path.
  const GumboElement* path = first_element(svg.root(), GUMBO_TAG_UNKNOWN);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->attributes.length, 128u);
  // If the closing slash went missing along with the surplus attributes, the circle would be
  // parsed as a child of the path.
  EXPECT_EQ(path->children.length, 0u);
}

TEST(NestingCap, WhatIsLeftOutCannotJoinIntoATag) {
  std::string html;
  for (int i = 0; i < 600; ++i) html += "<div>";
  // By now the depth is past 512, so the inner "<div>" is left out. Simply deleting it would bring
  // the "<" before it up against "img" and make a live tag.
  html += "<<div>img src=x onerror=alert(1)>";
  std::string capped = cap_html_nesting(html, 512, 128);
  // Must come first: an empty string contains no "<img" either, so the next check would pass
  // without showing anything.
  ASSERT_FALSE(capped.empty());
  EXPECT_EQ(capped.find("<img"), std::string::npos);
  // The text after the tag has to survive, so dropping the whole run is no way to pass.
  EXPECT_NE(capped.find("img src=x"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::commands::renderer
