// An answer streamed in pieces renders to what the whole text renders to:
// lists, footnotes and code survive any cut, and code keeps its text.
#include <gtest/gtest.h>

#include <cmark-gfm.h>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/renderer/block_tree.h"
#include "commands/renderer/html_text.h"
#include "commands/renderer/markdown_parse.h"
#include "commands/renderer/one_shot.h"
#include "commands/renderer/tag_escape.h"
#include "commands/renderer/token_stream.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/thread_cpu_time.h"
#include "util/base64.h"
#include "util/html_escape.h"

namespace zarvo::commands::renderer {
namespace {

std::string whole(const std::string& md) { return render_markdown_html({md, false}); }

std::string streamed(const std::vector<std::string>& pieces) {
  static std::atomic<int> n{0};
  TokenStreamCall call{"", "whole-and-streamed-" + std::to_string(++n), std::nullopt};
  std::string html;
  for (const auto& piece : pieces) html += stream_token_html(piece, call);
  return html + flush_thread_streamer(call);
}

std::vector<std::string> cut_every(const std::string& md, std::size_t n) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < md.size(); i += n) pieces.push_back(md.substr(i, n));
  return pieces;
}

std::vector<std::string> cut_randomly(const std::string& md, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < md.size();) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 12)(gen);
    pieces.push_back(md.substr(i, n));
    i += n;
  }
  return pieces;
}

// Colour spans dropped: an unfinished code line may be coloured otherwise
// than the whole line later is, by design; its text and place may not.
std::string without_colour_spans(std::string html) {
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html.compare(i, 20, "<span style=\"color:#") == 0) {
      i = html.find('>', i) + 1;
    } else if (html.compare(i, 7, "</span>") == 0) {
      i += 7;
    } else {
      out += html[i++];
    }
  }
  return out;
}

std::size_t count(const std::string& html, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = html.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

TEST(WholeAndStreamed, ChunkEndingAtABlankLineDoesNotSplitAList) {
  const std::vector<std::string> pieces = {"Steps:\n\n", "1. First step\n\n", "   - detail a\n   - detail b\n\n",
                                           "2. Second step\n\n", "3. Third\n"};
  std::string text;
  for (const auto& p : pieces) text += p;
  std::string expected = whole(text);
  EXPECT_EQ(count(expected, "<ol>"), 1u) << expected;
  EXPECT_EQ(streamed(pieces), expected);
  // A piece that ends early in the next line, before its start shows whether
  // it is an item (a bullet or a number, then a space), cuts nothing either.
  for (const std::string list : {"1. a\n\n2. b\n", "- a\n\n-\tb\n", "12. a\n\n123456789. b\n", "1) a\n\n2) b\n"}) {
    std::string html = whole(list);
    EXPECT_EQ(count(html, "<li>"), 2u) << html;
    EXPECT_EQ(count(html, "<ol") + count(html, "<ul"), 1u) << html;
    for (std::size_t n : {1u, 2u}) EXPECT_EQ(streamed(cut_every(list, n)), html) << list << n;
  }
  // The text before a fence is cut as a stream cuts it, even where a cut
  // changes what the parser makes of it (a fence on an item's line).
  // The fence's own line is looked at as it is before the fence is known: a
  // list's blank lines end there (a raw block keeps them).
  for (const std::string before_fence : {"- ~~~\n\n\nx\n```\ny\n```\n", "- a\n<pre>\nx\n\n\n~~~\n</pre>\n"}) {
    std::string html = whole(before_fence);
    for (std::size_t n : {1u, 2u}) {
      EXPECT_EQ(without_colour_spans(streamed(cut_every(before_fence, n))), without_colour_spans(html)) << before_fence << n;
    }
  }
}

TEST(WholeAndStreamed, FootnotesKeepTheirText) {
  struct Case {
    std::string text, note;
  } cases[] = {
      {"A claim[^1] and another[^b].\n\nMore text.\n\n[^1]: The first note.\n\n[^b]: The second note.\n",
       "The second note."},
      {"[^x]: Defined first.\n\nUsed here[^x].\n", "Defined first."},
  };
  for (const auto& c : cases) {
    std::string expected = whole(c.text);
    EXPECT_EQ(expected.find("[^"), std::string::npos) << expected;
    EXPECT_NE(expected.find(c.note), std::string::npos) << expected;
    EXPECT_EQ(streamed(cut_every(c.text, 1)), expected);
  }
  // Past the hold, a reference and its far definition render in segments of
  // their own, the reference still linked and the note still shown.
  std::string far = "Claim[^far].\n\n";
  while (far.size() < 300 * 1024) far += "Filler paragraph of the answer.\n\n";
  far += "[^far]: The far note.\n";
  std::string expected = whole(far);
  EXPECT_EQ(expected.find("[^far]"), std::string::npos);
  EXPECT_NE(expected.find("The far note."), std::string::npos);
  EXPECT_NE(expected.find("href=\"#footnote-fn-far\""), std::string::npos);
  EXPECT_EQ(streamed(cut_every(far, 4096)), expected);
  // A character class in a code span is not a reference, and holds nothing back.
  EXPECT_EQ(streamed({"Match `[^0-9]` here.\n\n", "Next"}),
            "<p>Match <code>[^0-9]</code> here.</p>\n<p>Next</p>\n");
}

// A reference that nothing in the answer defines is text, as the parser
// shows it in a whole text (a character class in prose, say); one defined
// anywhere in the answer is a link, a far definition before it included.
TEST(WholeAndStreamed, UndefinedFootnoteReferencesStayAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::string> shown, absent;
  } cases[] = {
      {"Match [^a-z]+ here.\n\nMore text.\n", {"<p>Match [^a-z]+ here.</p>", "More text."}, {"fn-", "<sup"}},
      {"A[^a] B[^b]\n\n[^b]: bee\n", {"<p>A[^a] B<sup", "href=\"#footnote-fn-b\"", "bee"}, {"fn-a"}},
  };
  for (const auto& c : cases) {
    std::string expected = whole(c.text);
    for (const auto& s : c.shown) EXPECT_NE(expected.find(s), std::string::npos) << s << "\n" << expected;
    for (const auto& s : c.absent) EXPECT_EQ(expected.find(s), std::string::npos) << s << "\n" << expected;
    for (std::size_t n : {1u, 3u}) EXPECT_EQ(streamed(cut_every(c.text, n)), expected) << c.text << n;
  }
  std::string far = "[^far]: The far note.\n\n";
  while (far.size() < 300 * 1024) far += "Filler paragraph of the answer.\n\n";
  far += "Claim[^far].\n";
  std::string expected = whole(far);
  EXPECT_NE(expected.find("href=\"#footnote-fn-far\""), std::string::npos);
  EXPECT_NE(expected.find("The far note."), std::string::npos);
  EXPECT_EQ(expected.find("[^far]"), std::string::npos);
  EXPECT_EQ(streamed(cut_every(far, 4096)), expected);
}

// The HTML the block tree appends, and its checksum of the whole render.
std::pair<std::string, std::string> block_tree(const std::string& md) {
  RenderOpChannel channel;
  process_markdown_for_stream(md, false, channel);
  channel.close_sender();
  std::string html, checksum;
  while (auto op = channel.receive()) {
    if (auto* append = std::get_if<StreamAppend>(&*op)) html += append->html;
    if (auto* sum = std::get_if<Checksum>(&*op)) checksum = sum->checksum;
  }
  return {html, checksum};
}

// The answer with the header's "still thinking" mark taken out: a header sent
// before its closing tag has come carries it.
std::string without_thinking_mark(std::string html) {
  if (auto at = html.find(" is-thinking\""); at != std::string::npos) html.erase(at, 12);
  return html;
}

TEST(WholeAndStreamed, CodeKeepsAngleBracketsAndItsCopyText) {
  const std::string code = "std::vector<int> v;\nstd::map<Key, Vec<u8>> m;\n";
  std::string html = whole("Use `Vec<u8>` and <custom-tag>:\n\n```cpp\n" + code + "```\n~~~\nlet t: Option<T>;\n~~~\n");
  EXPECT_NE(html.find("<code>Vec&lt;u8&gt;</code>"), std::string::npos) << html;
  EXPECT_EQ(html.find("&amp;lt;"), std::string::npos) << html;
  EXPECT_NE(html.find("data-raw-content=\"" + util::base64_encode(code) + "\""), std::string::npos) << html;
  EXPECT_NE(without_colour_spans(html).find("std::vector&lt;int&gt; v;"), std::string::npos) << html;
  EXPECT_NE(without_colour_spans(html).find("Option&lt;T&gt;;"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;custom-tag&gt;"), std::string::npos) << html;  // prose still escapes unknown tags
  // Indented code too; an indented line inside a list is the item's text,
  // where an unknown tag shows as text either way.
  std::string indented = whole("Code:\n\n    std::vector<int> w;\n\tOption<T> t;\n\n- item\n\n    more <custom> text\n");
  EXPECT_NE(without_colour_spans(indented).find("std::vector&lt;int&gt; w;\nOption&lt;T&gt; t;\n"), std::string::npos)
      << indented;
  EXPECT_NE(indented.find("data-raw=\"" + util::base64_encode("std::vector<int> w;\nOption<T> t;\n") + "\""),
            std::string::npos)
      << indented;
  EXPECT_NE(indented.find("more &lt;custom&gt; text"), std::string::npos) << indented;
  EXPECT_EQ(indented.find("&amp;lt;"), std::string::npos) << indented;
  // A think tag quoted in a code span opens no reasoning block.
  EXPECT_EQ(whole("Write `<think>` first.").find("think-block-main"), std::string::npos);
  // One in prose after a list item's fence, which ends with its item, is
  // prose's: the block tree shows it as text, and the whole text opens the
  // reasoning block the stream opens there, the fence still the item's.
  const std::string after_item = "- ```\n  x\ny <think> z\n";
  const std::string tree = block_tree(after_item).first;
  EXPECT_EQ(tree.find("think-block-main"), std::string::npos) << tree;
  EXPECT_NE(tree.find("y &lt;think&gt; z"), std::string::npos) << tree;
  const std::string item = without_thinking_mark(whole(after_item));
  EXPECT_EQ(item, without_thinking_mark(streamed({after_item}))) << item;
  EXPECT_LT(item.find("</ul>"), item.find("think-block-main")) << item;
}

// Three backticks with a backtick later on their line open no fence (a
// fence's info never holds one): they are a code span, and the words after it
// stay in the paragraph instead of going into a code block's language.
TEST(WholeAndStreamed, BackticksClosedOnTheirLineAreACodeSpan) {
  struct Case {
    std::string md, shown;
  };
  const std::vector<Case> cases = {
      {"Use ```x``` here.\n", "Use <code>x</code> here."},
      {"```x``` at the start.\n", "<code>x</code> at the start."},
      {"Run ```npm i``` then ```npm test```.\n\nDone.\n", "Run <code>npm i</code> then <code>npm test</code>."},
      {"- item with ```code``` inside\n- next\n", "item with <code>code</code> inside"},
      {"Use ```x``` here.", "Use <code>x</code> here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.md);
    const std::string html = whole(c.md);
    EXPECT_NE(html.find(c.shown), std::string::npos) << html;
    EXPECT_EQ(html.find("<pre"), std::string::npos) << html;
    for (std::size_t n : {1, 3}) EXPECT_EQ(streamed(cut_every(c.md, n)), html) << n;
    EXPECT_EQ(streamed(cut_randomly(c.md, 7)), html);
  }
  // A fence still opens where its line holds no other backtick, in a
  // paragraph's line as at a line's start.
  for (const std::string md : {"```py\nx = 1\n```\n", "Code: ```py\nx = 1\n```\n"}) {
    SCOPED_TRACE(md);
    const std::string html = whole(md);
    EXPECT_NE(html.find("<pre"), std::string::npos) << html;
    EXPECT_EQ(streamed(cut_every(md, 1)), html);
  }
  // Past the part of a line held for its end, pieces could not tell: a
  // backtick there leaves the fence open, whole or streamed alike.
  const std::string long_info = "```py " + std::string(600, 'a') + " ` b\nx\n```\n";
  EXPECT_NE(whole(long_info).find("<pre"), std::string::npos);
  EXPECT_NE(streamed(cut_every(long_info, 4)).find("<pre"), std::string::npos);
}

// Raw HTML is shown as its source, once escaped: an unknown tag inside a
// raw HTML block reads as written on every path, never as "&amp;lt;".
TEST(WholeAndStreamed, UnknownTagsInsideRawHtmlShowAsWritten) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"<pre>\n<x>\n</pre>\n", "&lt;x&gt;"},
      {"<details>\n<summary>Vec<u8> and Option<T></summary>\n</details>\n\nAfter.\n",
       "Vec&lt;u8&gt; and Option&lt;T&gt;"},
      {"Intro.\n\n<div>\n<custom-tag attr=\"1\">\n</div>\n", "&lt;custom-tag attr=\"1\"&gt;"},
      {"> <div>\n> <T>\n> </div>\n", "&lt;T&gt;"},
      {"Para <T> text\n<div>\n<U>\n</div>\n", "&lt;U&gt;"},
      {"- item\n\n  <div>\n  <T>\n  </div>\n", "&lt;T&gt;"},
      // Blocks closed by their end condition, on their last line too.
      {"<script>alert(1)</script>\n\nEnd.\n", "&lt;script&gt;alert(1)&lt;/script&gt;\n<p>End.</p>"},
      {"<!-- a <T> note\n<U> -->\n\nEnd.\n", "&lt;!-- a &lt;T&gt; note\n&lt;U&gt; --&gt;"},
  };
  for (const auto& c : cases) {
    const std::string html = whole(c.text);
    EXPECT_EQ(html.find("&amp;lt;"), std::string::npos) << c.text << html;
    EXPECT_NE(html.find(c.shown), std::string::npos) << c.text << html;
    for (std::size_t n : {1u, 3u}) EXPECT_EQ(streamed(cut_every(c.text, n)), html) << c.text << n;
    auto [tree, checksum] = block_tree(c.text);
    EXPECT_EQ(tree.find("&amp;lt;"), std::string::npos) << c.text << tree;
    EXPECT_EQ(checksum, html_checksum(html)) << c.text;
  }
}

// Whether a line opens a raw HTML block depends on the blocks that hold it:
// a list item's indent, a quote, a footnote definition. Such a block is shown
// as its source, once escaped, on every path; where the parser reads the same
// tag as prose (a paragraph goes on, or deeper it is code) it shows as text
// there as well, never as "&amp;lt;".
TEST(WholeAndStreamed, RawHtmlInsideContainersShowsAsWritten) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      // Raw HTML blocks.
      {"- item\n\n    <div>\n    <bar>\n", "&lt;bar&gt;"},
      {"1. item\n\n    <div>\n    <T>\n    </div>\n\nAfter.\n", "&lt;T&gt;"},
      {"- a\n  - b\n\n        <div>\n        <bar>\n", "&lt;bar&gt;"},
      {"- a\n\n  - b\n\n    <div>\n    <bar>\n", "&lt;bar&gt;"},
      {"> <div>\n> <bar>\n\nAfter.\n", "&lt;bar&gt;"},
      {"> quote\n>\n>     x\n>\n> <div>\n> <bar>\n", "&lt;bar&gt;"},
      {"- > <div>\n  > <bar>\n", "&lt;bar&gt;"},
      {"- a\n\n    > <div>\n    > <bar>\n", "&lt;bar&gt;"},
      {"Note[^1].\n\n[^1]: <div>\n    <bar>\n", "&lt;bar&gt;"},
      {"Note[^n].\n\n[^n]: text\n\n    <div>\n    <bar>\n", "&lt;bar&gt;"},
      {"- [ ] <div>\n  <bar>\n", "&lt;bar&gt;"},
      // A raw HTML block that goes on over blank lines to its end condition.
      {"- item\n\n    <pre>\n\n    <bar>\n\n    </pre>\n", "&lt;bar&gt;"},
      // A tag alone on a line does not go on with a paragraph: in the item
      // it is prose, at the margin it ends the quote or list as a block.
      {"- item\n  <bar>\n", "item<br />\n&lt;bar&gt;"},
      {"> quote\n<bar>\n", "</blockquote>\n&lt;bar&gt;"},
      {"- item\n<bar>\n", "</ul>\n&lt;bar&gt;"},
      // A line that may only go on with the paragraph does (a lazy line).
      {"> quote\nmore <bar>\n", "quote<br />\nmore &lt;bar&gt;"},
      // Deep enough, it is the item's indented code.
      {"- item\n\n      <div>\n      <bar>\n", "data-raw=\"" + util::base64_encode("<div>\n<bar>\n") + "\""},
      // Out of the item at the margin, after a blank line: a block of its own.
      {"- item\n\n<div>\n<bar>\n", "&lt;div&gt;\n&lt;bar&gt;"},
      // Prose in the same containers.
      {"- item <bar> x\n\n  more <bar>\n", "item &lt;bar&gt; x"},
      {"> a <bar> b\n", "a &lt;bar&gt; b"},
      {"Note[^1].\n\n[^1]: the <bar> tag\n", "the &lt;bar&gt; tag"},
  };
  for (const auto& c : cases) {
    const std::string html = whole(c.text);
    EXPECT_EQ(html.find("&amp;lt;"), std::string::npos) << c.text << html;
    EXPECT_NE(html.find(c.shown), std::string::npos) << c.text << html;
    EXPECT_EQ(streamed(cut_every(c.text, 1)), html) << c.text;
    EXPECT_EQ(streamed(cut_randomly(c.text, 11)), html) << c.text;
    auto [tree, checksum] = block_tree(c.text);
    EXPECT_EQ(tree.find("&amp;lt;"), std::string::npos) << c.text << tree;
    EXPECT_EQ(checksum, html_checksum(html)) << c.text;
  }
}

// The paragraphs the parser finds in the whole text that show as "<p>" (not
// those of a tight list's items), by their first line: each shows so.
std::vector<std::string> paragraphs_parsed(const std::string& md) {
  ParsedMarkdown doc(md, DEFAULT_PARSER_OPTIONS);
  std::vector<std::string> starts;
  cmark_iter* iter = cmark_iter_new(doc.root());
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_PARAGRAPH) continue;
    cmark_node* item = cmark_node_parent(node);
    if (cmark_node_get_type(item) == CMARK_NODE_ITEM && cmark_node_get_list_tight(cmark_node_parent(item))) continue;
    cmark_node* text = cmark_node_first_child(node);
    const char* literal = text && cmark_node_get_type(text) == CMARK_NODE_TEXT ? cmark_node_get_literal(text) : "";
    starts.push_back("<p>" + util::escape_html_text(literal ? literal : ""));
  }
  cmark_iter_free(iter);
  return starts;
}

int count_of(std::string_view html, std::string_view what) {
  int n = 0;
  for (std::size_t at = html.find(what); at != std::string_view::npos; at = html.find(what, at + 1)) ++n;
  return n;
}

// A raw HTML block that goes on over blank lines to its end condition (a
// comment, "<pre>", "<script>", "<style>", a processing instruction, a
// declaration, CDATA) is one block on every path, as the parser reads the
// whole text: cut at its blank line, its second half would show as prose.
// Blocks that end at a blank line are still cut there.
TEST(WholeAndStreamed, RawHtmlBlocksGoOnOverBlankLinesToTheirEnd) {
  const std::string cases[] = {
      "<!-- a\n\n<bar> b\n\n-->\n\nAfter.\n",
      "Para\n<!--\n\nx\n-->\nAfter.\n",
      "<pre>\n<bar>\n\n  x\n\n</pre>\n\nAfter.\n",
      "<PRE class=\"c\">\n\nx\n\n</Pre>\n\nAfter.\n",
      "<pre>\n\nx\n\n</style>\n\nAfter.\n",
      "<script>\nlet a = 1;\n\nlet b = 2;\n</script>\n\nAfter.\n",
      "<style\n\np { x: y }\n\n</style>\nAfter.\n",
      "<? a\n\nb\n\n?>\n\nAfter.\n",
      "<!DOCTYPE x\n\ny\n\n>\n\nAfter.\n",
      "<![CDATA[\n\n<bar>\n\n]]>\n\nAfter.\n",
      "   <!--\n\nx\n\n-->\n\nAfter.\n",
      // Never closed: it runs to the end of the text.
      "<!--\n\nx\n\ny\n",
      // In a list item or a quote, the block ends with its container.
      "- item\n\n  <!--\n\n  x\n\n  -->\n\nAfter.\n",
      "- <!--\n\n  x\n\n  -->\n- next\n",
      "- <!--\n\nx\n\n-->\n",
      "1. a\n\n   <pre>\n\nx\n\n</pre>\n",
      "> <!--\n>\n> x\n\n-->\n\nAfter.\n",
      "> <!--\n\nx\n\n-->\n",
      "- > <pre>\n\n  > x\n\n  </pre>\n",
      // Not a block of those kinds, or closed on its line, or in code: a
      // blank line ends it.
      "<div>\n<!-- a\n\nx\n\n-->\n",
      "<div>\n\nx\n\n</div>\n",
      "<textarea>\n\nx\n\n</textarea>\n",
      "<!-- a -->\n\nx\n\n-->\n",
      "<pre>x</pre>\n\nx\n\n</pre>\n",
      "<prefix>\n\nx\n\n</pre>\n",
      "    <!--\n\nx\n\n-->\n",
      "~~~\n<!--\n~~~\n\nx\n\n-->\n",
      "Some `<!--`\n\nx\n\n-->\n",
  };
  for (const auto& text : cases) {
    const std::string html = whole(text);
    const auto paragraphs = paragraphs_parsed(text);
    EXPECT_EQ(count_of(html, "<p>"), static_cast<int>(paragraphs.size())) << text << html;
    for (const auto& p : paragraphs) EXPECT_NE(html.find(p), std::string::npos) << text << html << p;
    EXPECT_EQ(html.find("&amp;lt;"), std::string::npos) << text << html;
    // An unfinished code line is coloured piece by piece, by design.
    EXPECT_EQ(without_colour_spans(streamed(cut_every(text, 1))), without_colour_spans(html)) << text;
    EXPECT_EQ(without_colour_spans(streamed(cut_randomly(text, 5))), without_colour_spans(html)) << text;
    EXPECT_EQ(without_colour_spans(streamed(cut_randomly(text, 17))), without_colour_spans(html)) << text;
    auto [tree, checksum] = block_tree(text);
    EXPECT_EQ(checksum, html_checksum(html)) << text << tree;
  }
}

// A block never closed is held only so far: a long text stays linear, and
// what lies past the hold still renders.
TEST(WholeAndStreamed, AnUnclosedRawHtmlBlockStaysLinear) {
  std::string text = "<!--\n";
  const std::string line = "line of text " + std::string(200, 'x') + "\n\n";
  while (text.size() < 10 * 1024 * 1024) text += line;
  auto start = std::chrono::steady_clock::now();
  const std::string html = whole(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_NE(html.find("<p>" + line.substr(0, line.size() - 2) + "</p>"), std::string::npos);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(streamed(cut_every(text, 4096)), html);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The escaping before parsing parses only the segments with a line that may
// open a raw HTML block; every line the parser opens one with must be among
// them, whatever the tag's name and form, or the whole render shows the
// block's tags escaped twice where the token stream (which escapes nothing
// before parsing) shows them once.
TEST(WholeAndStreamed, EveryRawHtmlBlockOpeningIsFoundBeforeParsing) {
  const char* names[] = {
      "address", "article", "aside", "base", "basefont", "blockquote", "body", "caption", "center", "col", "colgroup",
      "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form",
      "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hr", "html", "iframe", "legend",
      "li", "link", "main", "menu", "menuitem", "nav", "noframes", "ol", "optgroup", "option", "p", "param",
      "search", "section", "source", "summary", "table", "tbody", "td", "tfoot", "th", "thead", "title", "tr",
      "track", "ul", "script", "pre", "style", "textarea", "DIV", "Pre", "b", "span", "a", "img", "T", "x-y", "u8"};
  const std::string forms[] = {"<{}>",         "</{}>",        "<{} class=\"c\">",  "<{} a = 'b' c=d hidden />",
                               "<{}>  \t",     "</{} >",       "<{}> text <bar> more", "<{}",
                               "<{}/>",        "<{} a=\"b\"c>", "<{} a=>",             "<{} x> text"};
  const std::string others[] = {"<!-- <bar>", "<?php <bar>", "<!DOCTYPE <bar>", "<![CDATA[ <bar>"};
  std::vector<std::string> lines(std::begin(others), std::end(others));
  for (const char* name : names) {
    for (const auto& form : forms) lines.push_back(fmt::format(fmt::runtime(form), name));
  }
  for (const auto& line : lines) {
    // The line after it holds no opening of its own: the block is found by
    // its first line or not at all.
    const std::string text = "Para\n" + line + "\nthen <bar> x\n\nx\n\n" + line + "\nthen <bar> x\n\n- item\n\n    " +
                             line + "\n    then <bar> x\n\n> " + line + "\n> then <bar> x\n\nNote[^1].\n\n[^1]: " + line +
                             "\n    then <bar> x\n\nEnd.\n";
    const std::string html = whole(text);
    EXPECT_EQ(html.find("&amp;lt;"), std::string::npos) << text << html;
    EXPECT_EQ(streamed({text}), html) << text;
  }
}

// Looking for the lines that may open a raw HTML block reads each line once:
// marks that could be a footnote's label or a quote's, and tags that run on
// over lines, take time that grows with the text, not with its square.
TEST(WholeAndStreamed, FindingRawHtmlBlocksStaysLinear) {
  struct Case {
    std::string line, escaped;
  } cases[] = {
      {"[^a <T>\n", "[^a &lt;T&gt;\n"},
      {"> <T\n", "> <T\n"},
      {"- [ ] <a href='x\n", "- [ ] <a href='x\n"},
  };
  for (const auto& c : cases) {
    std::string text, expected;
    for (int i = 0; i < 300000; ++i) {
      text += c.line;
      expected += c.escaped;
    }
    // The work's own time: on a loaded machine the wall clock also counts
    // the time other processes had the core.
    auto start = zarvo::testing::thread_cpu_time();
    EXPECT_EQ(escape_unknown_html_tags(text), expected) << c.line;
    EXPECT_LT(zarvo::testing::thread_cpu_time() - start, std::chrono::seconds(2)) << c.line;
  }
}

// Tags are found without the tag pattern, and raw HTML blocks are looked
// for only where a tag shown as text may be escaped; what is escaped stays
// what the pattern and a parse of every block would give: a tag runs to the
// first ">", past blank lines, but not into a raw HTML block, even one in a
// segment of its own; bytes that are not well-formed UTF-8 end no tag
// (the pattern reads them as no character), and a colon or an "@" right
// after the name makes no tag (an autolink, or an address in angle brackets,
// which may hold spaces).
TEST(WholeAndStreamed, TagsAreEscapedWhereThePatternFindsThem) {
  struct Case {
    std::string_view text, escaped;
  } cases[] = {
      {"<div>\n<b\n\ntext <x>\n", "<div>\n<b\n\ntext &lt;x&gt;\n"},
      {"<b\n\ntext <x>\n", "<b\n\ntext <x>\n"},
      {"<a \xff <x>", "<a \xff &lt;x&gt;"},
      {"<x\xff> and <y>", "<x\xff> and &lt;y&gt;"},
      {"<x\xc3\xa9> and <y \xc3>", "&lt;x\xc3\xa9&gt; and <y \xc3>"},
      {"<b>bold</b>, <https://example.com>, <a@b.c>", "<b>bold</b>, <https://example.com>, <a@b.c>"},
      {"<x:y> <ab:y> <a@b> <@b.c> <x :y>", "<x:y> <ab:y> <a@b> <@b.c> &lt;x :y&gt;"},
      {"[a](<https://e.test/a b>) <x.y@c d>", "[a](<https://e.test/a b>) &lt;x.y@c d&gt;"},
      {"1 < 2 and <T>", "1 < 2 and &lt;T&gt;"},
      {"\\<x> and \\\\<y\\>", "&lt;x&gt; and \\\\&lt;y&gt;"},
      {"```cpp\nstd::vector<int> v;\n```\n", "```cpp\nstd::vector<int> v;\n```\n"},
      {"a `<T>` b <V>", "a `<T>` b &lt;V&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_unknown_html_tags(c.text), c.escaped) << c.text;
}

// Many "<" that all end at one far ">" are each looked at in a bounded
// time, when the tags are looked for and when they are escaped, whether the
// bytes between are well-formed UTF-8 or not.
TEST(WholeAndStreamed, ManyTagsEndingAtOneAngleBracketStayLinear) {
  struct Case {
    std::string unit, end;
    bool escaped;  // the first tag, over all the text, is shown as text
  } cases[] = {
      {"<b ", ">", false},
      {"<x :y ", ">", true},
      {"<b ", "\xff>", false},
      {"<x ", "\xc3>", false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += c.unit;
    text += c.end;
    const std::string expected = c.escaped ? "&lt;" + text.substr(1, text.size() - 2) + "&gt;" : text;
    auto start = zarvo::testing::thread_cpu_time();
    EXPECT_EQ(escape_unknown_html_tags(text), expected) << c.unit;
    EXPECT_LT(zarvo::testing::thread_cpu_time() - start, std::chrono::seconds(2)) << c.unit;
  }
}

// A "<" escaped with a backslash is a character, not a tag: it shows as
// written once, however the answer comes; an escaped backslash before it
// leaves the tag a tag, shown as text too.
TEST(WholeAndStreamed, AnEscapedAngleBracketShowsAsWritten) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"Use Vec\\<u8> here.\n", "Use Vec&lt;u8&gt; here."},
      {"Use Vec\\<u8\\> here.\n", "Use Vec&lt;u8&gt; here."},
      {"\\<script>alert(1)\\</script>\n", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a \\\\<T> b\n", "a \\&lt;T&gt; b"},
  };
  for (const auto& c : cases) {
    const std::string html = whole(c.text);
    EXPECT_NE(html.find(c.shown), std::string::npos) << c.text << html;
    EXPECT_EQ(html.find("&amp;"), std::string::npos) << c.text << html;
    for (std::size_t n : {1u, 3u}) EXPECT_EQ(streamed(cut_every(c.text, n)), html) << c.text << n;
    EXPECT_EQ(block_tree(c.text).second, html_checksum(html)) << c.text;
  }
}

// A tag written over two lines shows as text with its line break, as the
// prose around it does, whether it is escaped before parsing or after.
TEST(WholeAndStreamed, ATagOverTwoLinesKeepsItsLineBreak) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"a <x\ny> b\n", "a &lt;x<br />\ny&gt; b"},
      {"a <b\nclass=\"c\">bold</b>\n", "a &lt;b<br />\nclass=&quot;c&quot;&gt;bold&lt;/b&gt;"},
      {"[b](<java\nscript:x>)\n", "[b](&lt;java<br />\nscript:x&gt;)"},
      // In a quote the next line's mark is no tag's end.
      {"> a <T\n> b <U\n> > c\n", "a &lt;T<br />\nb &lt;U"},
  };
  for (const auto& c : cases) {
    const std::string html = whole(c.text);
    EXPECT_NE(html.find(c.shown), std::string::npos) << c.text << html;
    for (std::size_t n : {1u, 4u}) EXPECT_EQ(streamed(cut_every(c.text, n)), html) << c.text << n;
    auto [tree, checksum] = block_tree(c.text);
    EXPECT_EQ(checksum, html_checksum(html)) << c.text;
    EXPECT_NE(tree.find("<br/>"), std::string::npos) << c.text << tree;
  }
}

// A long run of blank lines is read once on every path: before, between and
// after blocks and inside a list it renders as a short run does, in time
// that grows with its length, not with its square.
TEST(WholeAndStreamed, LongRunsOfBlankLinesStayLinear) {
  const std::string run(200000, '\n');
  struct Case {
    std::string text, short_form;
  } cases[] = {
      {run + "x\n", "x\n"},
      {"x\n" + run + "y\n", "x\n\ny\n"},
      {"x\n" + run, "x\n"},
      {"- a\n" + run + "- b\n", "- a\n\n- b\n"},
      {"x\n" + std::string(100000, ' ') + run + "   \n\t\n" + "y\n", "x\n\ny\n"},
  };
  for (const auto& c : cases) {
    const std::string expected = whole(c.short_form);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(whole(c.text), expected) << c.short_form;
    for (std::size_t n : {16u, 4096u}) EXPECT_EQ(streamed(cut_every(c.text, n)), expected) << c.short_form << n;
    EXPECT_EQ(block_tree(c.text).second, html_checksum(expected)) << c.short_form;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << c.short_form;
  }
}

// The code blocks the parser finds in the whole text, and the whole text's
// HTML as the parser writes it.
std::vector<std::string> parsed_code_blocks(const std::string& md, std::string& html) {
  ParsedMarkdown doc(md, DEFAULT_PARSER_OPTIONS);
  html = doc.render_html(doc.root());
  std::vector<std::string> blocks;
  cmark_iter* iter = cmark_iter_new(doc.root());
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) {
      blocks.emplace_back(cmark_node_get_literal(node));
    }
  }
  cmark_iter_free(iter);
  return blocks;
}

// The copy text of each code block of rendered HTML, in order: a block the
// parser rendered carries it on its pre, a streamed one after its code.
std::vector<std::string> rendered_code_blocks(const std::string& html) {
  std::vector<std::string> blocks;
  auto value_at = [&](std::size_t at) {
    std::size_t end = html.find('"', at);
    auto text = util::base64_decode(std::string_view(html).substr(at, end - at));
    return text ? *text : "(not base64)";
  };
  for (std::size_t pre = html.find("<pre"); pre != std::string::npos; pre = html.find("<pre", pre + 4)) {
    std::size_t tag_end = html.find('>', pre);
    std::size_t raw = html.find(" data-raw=\"", pre);
    // A streamed block's pre has an empty data-raw; its copy text follows it.
    bool streamed_block = std::string_view(html).substr(pre).starts_with("<pre id=\"streamed-code-");
    if (raw != std::string::npos && raw < tag_end && !streamed_block) {
      blocks.push_back(value_at(raw + 11));
    } else if (std::size_t copy = html.find("data-raw-content=\"", pre); copy != std::string::npos) {
      blocks.push_back(value_at(copy + 18));
    } else {
      blocks.push_back("(no copy text)");
    }
  }
  return blocks;
}

// The block structure of HTML: its code blocks' texts, and how many
// paragraphs, items and lists it holds.
struct Blocks {
  std::vector<std::string> code;
  std::vector<std::size_t> counts;
  bool operator==(const Blocks&) const = default;
  void append(const Blocks& more) {
    code.insert(code.end(), more.code.begin(), more.code.end());
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += more.counts[i];
  }
};

std::vector<std::size_t> block_counts(const std::string& html) {
  std::vector<std::size_t> counts;
  for (std::string_view tag : {"<p>", "<li>", "<ol", "<ul", "<blockquote"}) counts.push_back(count(html, tag));
  return counts;
}

Blocks parsers_blocks(const std::string& text) {
  std::string html;
  auto code = parsed_code_blocks(text, html);
  return {code, block_counts(html)};
}

Blocks rendered_blocks(const std::string& html) { return {rendered_code_blocks(html), block_counts(html)}; }

// The blocks of rendered HTML are the parser's reading of the whole text: its
// code blocks with their text, and as many paragraphs, items, lists and quotes.
void expect_parsers_blocks(const std::string& text, const std::string& html) {
  Blocks parsed = parsers_blocks(text), rendered = rendered_blocks(html);
  EXPECT_EQ(rendered.code, parsed.code) << text << "\n" << html;
  EXPECT_EQ(rendered.counts, parsed.counts) << text << "\n" << html;
}

// A blank line in a tilde-fenced or indented code block is the block's: one
// block with the parser's text, however the answer is cut, beside the
// paragraphs and lists the parser finds. A fence in a list item, on the
// item's line or below it, is the item's, and ends with it; one in a quote is
// the quote's, without its marks, and three backticks anywhere in a quote's
// lines are the quote's text, as they are in a raw HTML block's lines (a
// comment or "<pre>" to its end, other blocks to a blank line). A line
// may open several quotes and items at once, as a reply quoting a reply does.
TEST(WholeAndStreamed, BlankLinesStayInTheirCodeBlock) {
  const std::string cases[] = {
      "~~~\na\n\nb\n~~~\nafter\n",
      "Intro\n\n~~~python\nx = 1\n\n\ny = <think>2\n~~~\n\nafter\n",
      "Code:\n\n    a\n\n    b\n\n\n    c\nafter\n",
      "~~~\n```\nx\n\n```\n~~~\n\n```\nreal\n```\n",
      "  ~~~\n  a\n\n\tb\n   c\n  ~~~\n",
      "~~~\nx\n~~~ y\n\nz\n~~~\n",
      "~~~~ text\na\n~~~\n\nb\n~~~~~  \nafter\n",
      "1. Step\n\n   ~~~\n   x\n\n   y\n   ~~~\n\n2. Next\n",
      "1) Step\n\n   ~~~\n   x\n\n   y\n   ~~~\n\n2) Next\n",
      "- a\n~~~\nb\n\nc\n~~~\n- d\n",
      "Text\n~~~\na\n\nb\n",
      "A `span\n~~~\n` is not one.\n~~~\n",
      "- ~~~\n  a\n\n  b\n  ~~~\n",
      "1. ```\n   a\n\n   b\n   ```\n2. next\n",
      "1. Install:\n   ```bash\n   npm i\n\n   npm run\n   ```\n2. Next\n",
      "- a\n  - ```\n    x\n\n\n    y\n    ```\n- b\n",
      "- ```\n  a\n\nb\n```\nc\n```\n",
      "10. ~~~\n    x\n\n    y\n    ~~~\n\n    ```\n    z\n    ```\n",
      "- ~~~\n\n\nx\n```\ny\n```\n",
      "* a\n\n      indented in the item\n\n      and more\n\n  text\n",
      "text\n2) ~~~\n   ~~~~\n    a\n\n ~~~\nb\n",
      "> a\nb\n2) ~~~\n   x\n\n   y\n   ~~~\n",
      "- a\n> q\n  ~~~\n  x\n\n  y\n",
      "Example:\n\n    ```js\n    x\n\n    ```\n\n```\nreal\n```\n",
      "- a\n\n      ```\n      b\n\n      ```\n",
      "> ```py\n> x = 1\n>\n> y = 2\n> ```\n\nAfter.\n",
      "> Intro:\n> ```\n> a <think> b\n> ```\n> More.\n",
      "> ```\n> unclosed\n\n```\nx\n```\n",
      "> Code: ```py\n> x = 1\n> ```\n",
      "> a\nlazy ``` b\n\nAfter.\n",
      "> ~~~\n> ```\n> ~~~\n",
      "> > ```\n> > x\n> ```\n> y\n",
      "- > ```py\n  > x = 1\n  > ```\n- b\n",
      "> - ```\n>   x\n>\n>   y\n>   ```\n",
      "> para\n```\nx\n```\n",
      ">     ```\n>     x\n",
      "<!--\n```\nx\n```\n-->\n\nAfter.\n",
      "<pre>\n```py\nx = 1\n\n```\n</pre>\n\n```\nreal\n```\n",
      "<!-- note\n~~~\nx\n\n~~~\n-->\nAfter.\n",
      "<div>\n```\nx\n```\n</div>\n\n```\nreal\n```\n",
      "Para\n<!-- ```\nx\n-->\n",
      "<custom-tag>\n```\nx\n```\n\nAfter.\n",
      "Para\n<custom-tag>\n```\nx\n```\n",
      "<!-- a -->\n```\nx\n```\n",
      "<div>\n\n```\nx\n```\n",
      "- a\n<script>\n```\n</script>\n",
      "> ```\n```\n<T>\n```\n",
      "- ```\n  a\n```\n<T>\n```\n",
      "> ```\n  ```\nx\n```\n",
      ">>>>>> ```\n>>>>>> <T>\n>>>>>> ```\n",
      "> > > > > ~~~\n> > > > > <T>\n",
      "- - - - - ```\n          <T>\n          ```\n",
      "> - > - > ```\n> > > > > <T>\n",
  };
  // Past the depth the scan follows (sixteen quotes or items) the code is
  // still the parser's, never escaped twice, and streams as it renders whole.
  const std::string quotes(17, '>'), items = [] {
    std::string s;
    for (int i = 0; i < 17; ++i) s += "- ";
    return s;
  }();
  const std::string indent(items.size(), ' ');
  const std::string deep_cases[] = {
      quotes + " ```\n" + quotes + " <T>\n" + quotes + " ```\n",
      quotes + " ~~~\n" + quotes + " Vec<u8> <think>\n" + quotes + " ~~~\n\nAfter <x-y>.\n",
      quotes + "     <T> indented\n",
      quotes + " `<T>` in a span\n",
      items + "```\n" + indent + "<T>\n" + indent + "```\n",
      items + "~~~\n" + indent + "std::vector<int>\n\n" + indent + "<U>\n" + indent + "~~~\n- next <x-y>\n",
      "> - > - > - > - > - > - > - > - > ```\n> > > > > > > > > > > > > > > > > <T>\n",
      quotes + " text\n\n```\n<T>\n```\n",
  };
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(deep_cases), std::end(deep_cases));
  for (const auto& text : all) {
    std::string html = whole(text);
    expect_parsers_blocks(text, html);
    // Streamed code: an unfinished line is sent as it comes, in spans of its
    // pieces, by design; all else is the same bytes.
    auto same = [&](const std::string& got) {
      return html.find("streamed-code") == std::string::npos ? got == html : without_colour_spans(got) == without_colour_spans(html);
    };
    for (std::size_t n : {1u, 2u, 3u}) EXPECT_TRUE(same(streamed(cut_every(text, n)))) << text << n;
    for (unsigned seed : {1u, 2u, 3u}) EXPECT_TRUE(same(streamed(cut_randomly(text, seed)))) << text << seed;
  }
  // A block in a quote is highlighted as one in a list item is.
  auto code_html = [](const std::string& html) {
    std::size_t pre = html.find("<pre");
    return pre == std::string::npos ? html : html.substr(pre, html.find("</pre>", pre) - pre);
  };
  EXPECT_EQ(code_html(whole("> ```py\n> x = 1\n> ```\n")), code_html(whole("- ```py\n  x = 1\n  ```\n")));
  // An unclosed fence does not hold back what follows: its lines stream.
  static int n = 0;
  TokenStreamCall call{"", "unclosed-fence-" + std::to_string(++n), std::nullopt};
  std::string sent;
  for (const auto& piece : cut_every("~~~\nline one\n\nline two\n\nline three\n", 3)) sent += stream_token_html(piece, call);
  EXPECT_NE(without_colour_spans(sent).find("line two"), std::string::npos) << sent;
  flush_thread_streamer(call);
  // An opening line past its bound: the same language and text, whole or in
  // pieces, its rest skipped.
  std::string long_info = "~~~python " + std::string(600, 'x') + "\nprint(1)\n~~~\n";
  std::string html = whole(long_info);
  EXPECT_EQ(rendered_code_blocks(html), std::vector<std::string>{"print(1)\n"});
  EXPECT_EQ(without_colour_spans(streamed(cut_every(long_info, 7))), without_colour_spans(html));
  // Many blocks in one text: what follows each fence is read once.
  std::string many;
  while (many.size() < 512 * 1024) many += "~~~\nx\n~~~\n";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(count(whole(many), "<pre"), many.size() / 10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The rendered reasoning of an answer that holds one reasoning block.
std::string reasoning_of(const std::string& html) {
  std::string_view header_end = "max-height: 0px;\">\n";
  std::size_t begin = html.find(header_end);
  std::size_t end = html.rfind("</div></div>");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "(no reasoning block)";
  return html.substr(begin + header_end.size(), end - begin - header_end.size());
}

// Reasoning is cut as the answer's markdown is: a blank line in a code block
// (either fence, indented, in a list item) or in a list is the block's, and
// nothing is cut inside a paragraph, whole and in any pieces.
TEST(WholeAndStreamed, ReasoningIsCutAsTheAnswerIs) {
  const std::string cases[] = {
      "~~~\na\n\nb\n~~~\n\nafter the block\n",
      "```python\nx = 1\n\n\ny = 2\n```\ntext\n",
      "Code:\n\n    a\n\n    b\n\n\n    c\nafter\n",
      "1. Step\n\n   detail\n\n2. Next\n   ```\n   z\n\n   w\n   ```\n",
      "2) item\ntext\n\n   more\n    ~~~\n\n\t tab\n    ~~~~\n",
      "- ~~~\n  a\n\n  b\n  ~~~\n",
      "Use ```inline``` here\nand ```more``` there.\n\nNext.\n",
      "```\nunclosed\n\nstill code\n",
  };
  for (const auto& reasoning : cases) {
    const std::string text = "Intro.\n\n<think>" + reasoning + "</think>Answer.\n";
    std::string html = streamed({text});
    EXPECT_NE(html.find("Answer.", html.rfind("</div></div>")), std::string::npos) << html;
    expect_parsers_blocks(reasoning, reasoning_of(html));
    for (std::size_t n : {1u, 2u}) EXPECT_EQ(without_thinking_mark(streamed(cut_every(text, n))), html) << reasoning << n;
    for (unsigned seed : {1u, 2u, 3u}) EXPECT_EQ(without_thinking_mark(streamed(cut_randomly(text, seed))), html) << reasoning << seed;
  }
}

// Random lines of markdown: text, blank lines, list items (bullets, numbers
// with "." or ")", some with a fence on their own line), fences indented 0-3
// below the last item or not, indented code, tabs, quotes. Fences use tildes,
// and backticks too where `backticks` says so.
std::string random_markdown(std::mt19937& gen, int lines, bool fences, bool backticks) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); };
  auto fence = [&](int length) { return std::string(length, backticks && pick(2) ? '`' : '~'); };
  std::string out, item_indent;
  for (int i = 0; i < lines; ++i) {
    std::string n = std::to_string(i);
    std::string base = pick(2) ? item_indent : "";
    switch (pick(fences ? 11 : 8)) {
      case 0: case 1: out += base + "text " + n + "\n"; break;
      case 2: case 3: out += "\n"; break;
      case 4: out += base + "    indented " + n + "\n"; break;
      case 5: out += "> quote " + n + "\n"; break;
      case 6: out += "\t tab " + n + "\n"; break;
      case 7: {
        static const char* markers[] = {"- ", "* ", "+ ", "1. ", "2) ", "10. "};
        std::string marker = markers[pick(6)];
        std::string lead = pick(3) == 0 ? item_indent : std::string(pick(2), ' ');
        out += lead + marker + (fences && pick(3) == 0 ? fence(3) : "item " + n) + "\n";
        item_indent = std::string(lead.size() + marker.size(), ' ');
        break;
      }
      case 8: case 9: out += base + std::string(pick(4), ' ') + fence(3 + pick(2)) + "\n"; break;
      case 10: out += base + "code " + n + "\n"; break;
    }
  }
  return out;
}

// Random mixes read as the parser reads them, whole and in any pieces; a
// reasoning block's text is read as a text of its own, the answer before and
// after it too. Backtick fences are left out of the answer: there three
// backticks anywhere open a streamed block of its own, which the parser
// reads otherwise (reasoning has them: its fences are all the parser's).
TEST(WholeAndStreamed, RandomMixesReadAsTheParserReadsThem) {
  for (unsigned seed = 0; seed < 600; ++seed) {
    std::mt19937 gen(seed);
    std::string text;
    Blocks parsed;
    bool reasoning = seed % 3 == 0;
    if (reasoning) {
      // Before the tag, no fence that could hold it.
      std::string before = seed % 2 ? random_markdown(gen, 4, false, false) + "\n" : "";
      std::string thought = random_markdown(gen, 10, true, true);
      std::string after = random_markdown(gen, 4, true, false);
      text = before + "<think>" + thought + "</think>" + after;
      parsed = parsers_blocks(before);
      parsed.append(parsers_blocks(thought));
      parsed.append(parsers_blocks(after));
    } else {
      text = random_markdown(gen, 14, true, false);
      parsed = parsers_blocks(text);
    }
    std::string html = reasoning ? streamed({text}) : whole(text);
    EXPECT_EQ(rendered_blocks(html), parsed) << text << "\n" << html;
    std::string expected = without_colour_spans(html);
    auto streams_as_whole = [&](const std::vector<std::string>& pieces) {
      return without_colour_spans(without_thinking_mark(streamed(pieces))) == expected;
    };
    for (std::size_t n : {1u, 2u}) EXPECT_TRUE(streams_as_whole(cut_every(text, n))) << text << n;
    EXPECT_TRUE(streams_as_whole(cut_randomly(text, seed))) << text;
  }
}

// A think tag written in code is code: it shows as written on every path and
// opens no reasoning block, however the answer is cut.
TEST(WholeAndStreamed, ThinkTagsInCodeShowAsWritten) {
  struct Case {
    std::string text, shown;
    bool fenced = false;  // a streamed code block: coloured piece by piece, by design
  } cases[] = {
      {"Write `<think>` first.\n", "<code>&lt;think&gt;</code>"},
      {"Use ``a <thought> b`` and `c`.\n", "<code>a &lt;thought&gt; b</code>"},
      {"A span `<think>\nover two lines` ends.\n\nNext.\n", "<code>&lt;think&gt; over two lines</code>"},
      {"Code:\n\n    <think> x\n    y</think>\n\nafter\n", "&lt;think&gt; x\ny&lt;/think&gt;\n"},
      {"~~~\n<think>\n</think>\n~~~\nafter\n", "&lt;think&gt;\n&lt;/think&gt;\n", true},
      {"```\n<think>\n```\n", "&lt;think&gt;\n", true},
  };
  for (const auto& c : cases) {
    std::string html = whole(c.text);
    EXPECT_EQ(html.find("think-block-main"), std::string::npos) << html;
    EXPECT_EQ(html.find("&amp;lt;"), std::string::npos) << html;
    EXPECT_NE(without_colour_spans(html).find(c.shown), std::string::npos) << html;
    auto same = [&](const std::string& got) { return c.fenced ? without_colour_spans(got) == without_colour_spans(html) : got == html; };
    for (std::size_t n : {1u, 2u, 5u}) EXPECT_TRUE(same(streamed(cut_every(c.text, n)))) << c.text << n;
    for (unsigned seed : {1u, 2u}) EXPECT_TRUE(same(streamed(cut_randomly(c.text, seed)))) << c.text << seed;
    auto [tree, checksum] = block_tree(c.text);
    EXPECT_EQ(tree.find("&amp;lt;"), std::string::npos) << tree;
    EXPECT_NE(tree.find("&lt;t"), std::string::npos) << tree;
    EXPECT_EQ(checksum, html_checksum(html)) << c.text;
  }
}

// A think tag on a quote's line or in raw HTML begun before it (a comment,
// "<pre>", a block-level tag's lines) is one written about: it opens no
// reasoning block, which would hide the rest of the answer collapsed, and the
// answer after it shows, however it is cut. At the top level, after such
// blocks, it still opens one.
TEST(WholeAndStreamed, ThinkTagsQuotedOrInMarkupHideNothing) {
  struct Case {
    std::string text;
    bool opens = false;
  } cases[] = {
      {"> <think>\n> quoted reasoning\n\nThe rest of the answer.\n"},
      {"> Intro\n>\n> <think> b\n\nThe rest of the answer.\n"},
      {"- item\n\n  > <thought>\n\nThe rest of the answer.\n"},
      {"<!-- draft <think> -->\n\nThe rest of the answer.\n"},
      {"<!-- draft\n\n<think>\n-->\n\nThe rest of the answer.\n"},
      {"<pre>\n<think>\n</pre>\n\nThe rest of the answer.\n"},
      {"<div>\n<think>\n</div>\n\nThe rest of the answer.\n"},
      {"<div>x</div>\n\n> q\n\n<think>\nreasoning\n</think>\nThe rest of the answer.\n", true},
      {"<!-- a -->\n\n<think>\nreasoning\n</think>\nThe rest of the answer.\n", true},
  };
  for (const auto& c : cases) {
    std::string html = without_thinking_mark(whole(c.text));
    EXPECT_EQ(html.find("think-block-main") != std::string::npos, c.opens) << c.text << html;
    std::size_t rest = html.find("The rest of the answer.");
    EXPECT_NE(rest, std::string::npos) << html;
    if (c.opens) {
      EXPECT_GT(rest, html.rfind("</div></div>")) << html;
    }
    for (std::size_t n : {1u, 2u, 5u}) EXPECT_EQ(without_thinking_mark(streamed(cut_every(c.text, n))), html) << c.text << n;
    for (unsigned seed : {1u, 2u}) EXPECT_EQ(without_thinking_mark(streamed(cut_randomly(c.text, seed))), html) << c.text << seed;
  }
}

// A think tag the stream opens reasoning at opens it in the whole text too,
// and its closing tag ends it there, wherever they stand on their lines: an
// answer shown again whole looks as it did while it streamed, never with its
// tags written out or the answer after them held in the reasoning.
TEST(WholeAndStreamed, ReasoningOpensWhereTheStreamOpensIt) {
  const std::string cases[] = {
      "<think>Okay, the user wants `Vec<u8>`.\n</think>\n\nThe answer.\n",
      "Intro line\n<think>\nOkay.\n</think>\nThe answer.\n",
      "<think>\nOkay.\n\n- a\n- b</think>\n\nThe answer.\n",
      "<thought>Let me see <custom> here.\n\n```py\nx = [1] # <b>\n```\n</thought> The answer.\n",
      "Sure.\n\n- item\n\n<think>\n| a |\n|---|\n| <i>1</i> |\n</think>\nThe answer `Option<T>`.\n",
  };
  for (const auto& text : cases) {
    std::string html = whole(text);
    ASSERT_NE(html.find("think-block-main"), std::string::npos) << text << html;
    EXPECT_EQ(html.find("&lt;think&gt;"), std::string::npos) << html;
    EXPECT_EQ(html.find("&lt;/thought&gt;"), std::string::npos) << html;
    EXPECT_NE(html.find("The answer", html.rfind("</div></div>")), std::string::npos) << html;
    for (std::size_t n : {1u, 2u, 5u}) EXPECT_EQ(without_thinking_mark(streamed(cut_every(text, n))), html) << text << n;
    for (unsigned seed : {1u, 2u}) EXPECT_EQ(without_thinking_mark(streamed(cut_randomly(text, seed))), html) << text << seed;
    EXPECT_EQ(block_tree(text).second, html_checksum(html)) << text;
  }
  // Each block is read as a text of its own: countless blocks before a fence
  // cost time that grows with the text, not with its square.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "<think>a</think>\n";
  const auto start = std::chrono::steady_clock::now();
  const std::string html = whole(many + "```py\nx = 1\n```\nThe answer.\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(html.find("The answer."), std::string::npos);
}

// The closing tag ends the reasoning wherever it stands, in a code span or a
// fence too: it is the model's delimiter, not markdown, and the text after it
// is the answer, shown.
TEST(WholeAndStreamed, ClosingThinkTagEndsTheReasoningInCodeToo) {
  for (const std::string text : {"<think>quote `</think>` here\n\nAnswer `x`.\n",
                                 "<think>```\n</think>\n```\nAnswer.\n"}) {
    std::string html = streamed({text});
    std::size_t end = html.find("</div></div>");
    ASSERT_NE(end, std::string::npos) << html;
    EXPECT_NE(html.find("Answer", end), std::string::npos) << html;
    for (std::size_t n : {1u, 2u}) {
      std::string split = streamed(cut_every(text, n));
      // Sent before its closing tag has come, the header says it is thinking.
      if (auto at = split.find(" is-thinking\""); at != std::string::npos) split.erase(at, 12);
      EXPECT_EQ(without_colour_spans(split), without_colour_spans(html)) << text << n;
    }
  }
}

// Answers rendered at once, whole and streamed, by threads that all meet the
// same grammars' patterns first (each is compiled when first searched, by
// whichever thread gets there), give what one at a time gives.
TEST(WholeAndStreamed, AnswersRenderedAtOnceRenderAsOneAtATime) {
  const std::string answers[] = {
      "```ts\nfunction f<T>(x: Array<T>): Map<string, T> { return new Map([[`k${x}`, x[0]]]); }\n```\n",
      "```cpp\ntemplate <class T> std::vector<T> v{}; auto m = std::map<int, std::string>{{1, \"a\"}};\n```\n",
      "```css\n.a > .b:hover { color: #336699; margin: 0 auto; } @media (max-width: 6px) { .c { x: y } }\n```\n",
      "```html\n<div class=\"a\" onclick=\"go()\"><script>let x = 1 < 2;</script><style>a{color:red}</style></div>\n```\n",
      "```python\ndef f(xs: list[int]) -> dict[str, int]:\n    return {f\"k{x}\": x for x in xs if x > 0}  # c\n```\n",
      "```rust\nfn main() { let v: Vec<Option<u8>> = vec![Some(1)]; println!(\"{:?}\", v); }\n```\n",
  };
  constexpr int threads = 8;
  std::vector<std::vector<std::string>> got(threads);
  std::latch start(threads);
  std::vector<std::thread> renderers;
  for (int t = 0; t < threads; ++t) {
    renderers.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread takes the answers in another order.
      for (std::size_t i = 0; i < std::size(answers); ++i) {
        const std::string& text = answers[(i + static_cast<std::size_t>(t)) % std::size(answers)];
        got[t].push_back(whole(text) + streamed(cut_every(text, 3)));
      }
    });
  }
  for (auto& r : renderers) r.join();
  for (int t = 0; t < threads; ++t) {
    for (std::size_t i = 0; i < std::size(answers); ++i) {
      const std::string& text = answers[(i + static_cast<std::size_t>(t)) % std::size(answers)];
      EXPECT_EQ(got[t][i], whole(text) + streamed(cut_every(text, 3))) << text;
    }
  }
  EXPECT_NE(got[0][0].find("<span style=\"color:#"), std::string::npos) << got[0][0];
}

TEST(WholeAndStreamed, MixedAnswerStreamsToTheWholeRender) {
  std::string long_line = "const table = [";
  for (int i = 0; i < 60; ++i) long_line += "{ id: " + std::to_string(i) + ", name: 'n" + std::to_string(i) + "' }, ";
  long_line += "];\n";
  // Long ordinary lines of the kind a grammar may give up on.
  std::string css, sql, cpp, ts;
  for (int i = 0; i < 60; ++i) css += ".c" + std::to_string(i) + " { margin: " + std::to_string(i) + "px; color: #0a0b0c; } ";
  for (int i = 0; i < 60; ++i) sql += (i ? ", SUM(t" : "SELECT SUM(t") + std::to_string(i) + ".v) AS s" + std::to_string(i);
  for (int i = 0; i < 80; ++i) cpp += "std::vector<int> v" + std::to_string(i) + "{" + std::to_string(i) + ", 2}; ";
  while (ts.size() < 20000) ts += "const x" + std::to_string(ts.size()) + ": Array<number> = [1, 2]; ";
  const std::string text =
      "Here is the plan[^plan]:\n\n"
      "1. Parse `Vec<u8>` input\n\n"
      "   - check `Option<T>`\n"
      "   - keep <b>bold</b>\n\n"
      "2. Render\n\n"
      "```ts\n" + long_line + "function f<T>(x: Array<T>): T { return x[0]; }\n```\n"
      "```cpp\nstd::vector<int> v{1, 2};\n```\n\n"
      "```css\n" + css + "\n```\n```sql\n" + sql + " FROM t;\n```\n```cpp\n" + cpp + "\n```\n```ts\n" + ts + "\n```\n\n"
      "> quoted *text*\n\n"
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n"
      "[^plan]: The plan's note.\n";
  std::string rendered = whole(text);
  EXPECT_EQ(rendered.find("class=\"error\""), std::string::npos);
  std::string expected = without_colour_spans(rendered);
  // One list whose first item holds the nested one, and the note's text.
  EXPECT_NE(expected.find("</ul>\n</li>\n<li>\n<p>Render</p>"), std::string::npos) << expected;
  EXPECT_EQ(expected.find("[^plan]"), std::string::npos) << expected;
  EXPECT_NE(expected.find("The plan's note."), std::string::npos) << expected;
  for (std::size_t n : {1u, 2u, 7u}) EXPECT_EQ(without_colour_spans(streamed(cut_every(text, n))), expected) << n;
  for (unsigned seed : {1u, 2u, 3u}) EXPECT_EQ(without_colour_spans(streamed(cut_randomly(text, seed))), expected) << seed;
}


// The links of some HTML, in order: each one's text with its tags taken out,
// and its address ("" when it has none).
std::vector<std::pair<std::string, std::string>> links_of(const std::string& html) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t at = html.find("<a"); at != std::string::npos; at = html.find("<a", at + 2)) {
    if (at + 2 < html.size() && html[at + 2] != ' ' && html[at + 2] != '>') continue;
    const std::size_t open_end = html.find('>', at);
    const std::size_t close = html.find("</a>", open_end);
    if (open_end == std::string::npos || close == std::string::npos) break;
    const std::string open = html.substr(at, open_end - at);
    std::string href;
    if (auto h = open.find("href=\""); h != std::string::npos) href = open.substr(h + 6, open.find('"', h + 6) - h - 6);
    std::string text;
    for (std::size_t i = open_end + 1; i < close; ++i) {
      if (html[i] == '<') {
        i = html.find('>', i);
      } else {
        text += html[i];
      }
    }
    out.emplace_back(text, href);
  }
  return out;
}

// What the cmark-gfm command line makes of a whole text with the renderer's
// extensions: the reference for what becomes a link or a block.
std::string reference_html(const std::string& md) {
  testing::TempDir dir;
  const auto file = dir.path() / "in.md";
  std::ofstream(file, std::ios::binary) << md;
  return testing::command_output("cmark-gfm --extension footnotes --extension table --extension strikethrough --extension "
                                 "tasklist '" + file.string() + "'");
}

// The links the reference makes, with the addresses the renderer refuses
// (mailto and the like) emptied, as the renderer empties them.
std::vector<std::pair<std::string, std::string>> reference_links(const std::string& md) {
  auto links = links_of(reference_html(md));
  EXPECT_FALSE(links.empty()) << "cmark-gfm gave no links for " << md;
  for (auto& [text, href] : links) {
    if (!href.starts_with("http") && !href.starts_with('#')) href.clear();
  }
  return links;
}

// The link blocks of the block tree, in order: the text appended to each and
// its address (escaped as HTML writes it, to compare with the others).
std::vector<std::pair<std::string, std::string>> block_tree_links(const std::string& md) {
  RenderOpChannel channel;
  process_markdown_for_stream(md, false, channel);
  channel.close_sender();
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::pair<std::string, std::size_t>> open;  // link block ids and their place in `out`
  while (auto op = channel.receive()) {
    if (auto* block = std::get_if<BlockOpen>(&*op); block && block->tag == "a") {
      std::string href = block->attributes.value("href", "");
      if (!href.starts_with("http") && !href.starts_with('#')) href.clear();
      open.emplace_back(block->id, out.size());
      out.emplace_back("", util::escape_html_text(href));
    } else if (auto* append = std::get_if<StreamAppend>(&*op)) {
      for (const auto& [id, at] : open) {
        if (id == append->block_id) out[at].first += append->html;
      }
    }
  }
  return out;
}

// The links of each path: the whole text, a stream cut in small pieces, and
// the block tree.
void expect_links_as_reference(const std::string& md) {
  const auto expected = reference_links(md);
  EXPECT_EQ(links_of(whole(md)), expected) << md << whole(md);
  for (std::size_t n : {1u, 5u}) EXPECT_EQ(links_of(streamed(cut_every(md, n))), expected) << md << n;
  EXPECT_EQ(block_tree_links(md), expected) << md;
}

// An address in angle brackets is a link, not a tag to show as text.
TEST(WholeAndStreamed, AngleBracketAutolinksAreLinks) {
  for (const std::string md : {
           "Sign at <https://cla.example.com/> or write to <someone@lists.example.org>.\n",
           "- see <http://a.example/x?y=1&z=2>\n- and <svn+ssh://host.example/repo>\n",
           "> Quoted <https://q.example/>, with <x-tag> beside it.\n",
       }) {
    expect_links_as_reference(md);
  }
  // A link's address in angle brackets may hold spaces (which the block
  // tree leaves to the page to encode).
  const std::string spaced = "See [x](<https://example.com/a b>) and [y][].\n\n[y]: <https://example.com/c d> \"T\"\n";
  const auto expected = reference_links(spaced);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(links_of(whole(spaced)), expected) << whole(spaced);
  EXPECT_EQ(links_of(streamed(cut_every(spaced, 5))), expected);
  auto tree = block_tree_links(spaced);
  for (auto& [text, href] : tree) {
    for (std::size_t at; (at = href.find(' ')) != std::string::npos;) href.replace(at, 1, "%20");
  }
  EXPECT_EQ(tree, expected);
  // What only looks like one stays text, as the parser shows it.
  EXPECT_NE(whole("a <x-tag> b <no space: here>\n").find("&lt;x-tag&gt; b &lt;no space: here&gt;"), std::string::npos);
}

// A reference link is a link wherever its definition stands in the answer:
// before the reference in an earlier segment, or after it, later on.
TEST(WholeAndStreamed, ReferenceLinksFindDefinitionsInOtherSegments) {
  for (const std::string md : {
           "See [the docs][d] and [x].\n\nMore text.\n\n[d]: https://example.com/docs\n[x]: https://example.com/x\n",
           "[d]: https://example.com/d\n\nIntro.\n\nUse [d], [this][D] and [d][].\n\n- and [the  D][d] in a list\n",
           "[The  Docs]: https://example.com/t \"Title\"\n\n# Head\n\nSee [the docs] and [THE DOCS][].\n",
           "Use [a][first].\n\n[first]: https://example.com/1\n\n[first]: https://example.com/2\n\nAgain [first].\n",
           // In a quote, or with the address on the next line.
           "> Quoted.\n>\n> [a]: https://example.com/a\n\nUse [a] and [x][a].\n",
           "Text.\n> [a]: https://example.com/a\n\nUse [a].\n",
           "[a]:\n  https://example.com/a\n[b]: https://example.com/b\n\nUse [a] and [b].\n",
       }) {
    expect_links_as_reference(md);
  }
  // Past a code block or a reasoning block, which end the stretch of
  // markdown the stream holds open for a definition, the whole text still
  // finds it. (The stream has shown the reference as text by then.)
  for (const std::string md : {
           "See [the docs][d].\n\n```sql\nSELECT 1;\n```\n\n- [x] done\n\n[d]: https://example.com/docs\n",
           "Use [a] and [b][].\n\n~~~\ncode\n~~~\n\n<think>\nmulling\n</think>\n\n[a]: https://example.com/a\n[B]: https://example.com/b\n",
           // A label alone, which the stream takes for words in brackets.
           "Middle.\n\nUse [b].\n\n[b]: https://example.com/v\n",
           "Use [a] and [b].\n\n> [a]: https://example.com/a\n\n[b]:\nhttps://example.com/b\n",
       }) {
    const auto expected = reference_links(md);
    ASSERT_FALSE(expected.empty()) << md;
    EXPECT_EQ(links_of(whole(md)), expected) << md << whole(md);
    EXPECT_EQ(block_tree_links(md), expected) << md;
  }
  // A long answer's segments are rendered on other threads, each with the
  // definitions it uses.
  std::string filler;
  for (int i = 0; i < 600; ++i) filler += "Paragraph " + std::to_string(i) + " of the answer.\n\n";
  const std::string long_md = "[d]: https://example.com/d\n\n" + filler + "Use [d].\n\n```\ncode\n```\n\nThen [late][].\n\n" +
                              filler + "[late]: https://example.com/late\n";
  const auto expected = reference_links(long_md);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(links_of(whole(long_md)), expected);
  // Case outside ASCII is folded as the parser folds it, however far the
  // definition stands.
  const std::string unicode_before = "[Ärger]: https://example.com/a\n\n" + filler + "See [ärger] and [x][ärger].\n";
  const std::string unicode_after = "Use [ÜBER][].\n\n```\nx\n```\n\n" + filler + "[über]: https://example.com/u\n";
  EXPECT_EQ(links_of(whole(unicode_before)), reference_links(unicode_before));
  EXPECT_EQ(links_of(streamed(cut_every(unicode_before, 64))), reference_links(unicode_before));
  EXPECT_EQ(links_of(whole(unicode_after)), reference_links(unicode_after));
  // A definition in code defines nothing.
  const std::string in_code = "```\n[d]: https://example.com/code\n```\n\nSee [d] and [x][d].\n";
  EXPECT_EQ(links_of(whole(in_code)), links_of(reference_html(in_code)));
  EXPECT_TRUE(links_of(whole(in_code)).empty());
  // A line that only looks like a definition is a paragraph, shown once
  // where it stands: it is carried to no other segment.
  for (const std::string md : {
           "Use [a].\n\n```\nx\n```\n\n[a]: vbscript:run \"t\" trailing words\n",
           "[a]: /u \"t\" trailing words\n\nMiddle.\n\nUse [a] and [b].\n\n[b]: /v\n",
           "[a]: <open trailing words\n\nUse [a].\n",
       }) {
    ASSERT_EQ(count(reference_html(md), "trailing words"), 1u) << reference_html(md);
    EXPECT_EQ(count(whole(md), "trailing words"), 1u) << md << whole(md);
    EXPECT_EQ(count(streamed(cut_every(md, 3)), "trailing words"), 1u) << md;
    EXPECT_EQ(links_of(whole(md)), links_of(reference_html(md))) << md;
  }
  // Words in brackets with no definition yet do not hold back the stream.
  TokenStreamCall call{"", "reference-links-hold", std::nullopt};
  EXPECT_EQ(stream_token_html("A [note] here.\n\nNext", call), "<p>A [note] here.</p>\n");
  flush_thread_streamer(call);
}

// A block of plain text in a list item (steps with their output) is code,
// not mathematics; a LaTeX block there is mathematics.
TEST(WholeAndStreamed, PlainTextBlocksInListsStayCode) {
  const std::string md =
      "1. Run it:\n\n   ```text\n   a_b $HOME x_y\n   ```\n\n2. Or:\n\n   ```latex\n   a_b^2\n   ```\n";
  for (const std::string& html : {whole(md), streamed(cut_every(md, 4))}) {
    EXPECT_EQ(count(html, "<pre"), 1u) << html;
    EXPECT_EQ(count(html, "latex-display"), 1u) << html;
    EXPECT_NE(without_colour_spans(html).find("a_b $HOME x_y"), std::string::npos) << html;
  }
}

// Dollar signs in a code span or an indented block are code, shown as
// written; the same outside code make a formula.
TEST(WholeAndStreamed, CodeKeepsItsDollarSigns) {
  const std::string md = "Set `PATH=$HOME/bin:$PATH` and `$x^2$`, not $y^2$.\n\n    cp $SRC/a $DST/b\n\n- in `a_$b$_c` too\n";
  for (const std::string& html : {whole(md), streamed(cut_every(md, 3))}) {
    EXPECT_EQ(count(html, "latex-inline"), 1u) << html;
    for (const char* code : {"<code>PATH=$HOME/bin:$PATH</code>", "<code>$x^2$</code>", "cp $SRC/a $DST/b", "<code>a_$b$_c</code>"}) {
      EXPECT_NE(without_colour_spans(html).find(code), std::string::npos) << code << "\n" << html;
    }
  }
  // A tilde fence in a list item is the parser's block: its copy text and
  // its lines keep their dollar signs.
  const std::string tilde = "- item\n\n  ~~~\n  echo $a_1 $b\n  ~~~\n";
  for (const std::string& html : {whole(tilde), streamed(cut_every(tilde, 3))}) {
    EXPECT_EQ(count(html, "latex-inline"), 0u) << html;
    EXPECT_NE(without_colour_spans(html).find("echo $a_1 $b"), std::string::npos) << html;
    EXPECT_NE(html.find("data-raw=\"" + util::base64_encode("echo $a_1 $b\n") + "\""), std::string::npos) << html;
  }
  // Backticks with one more later on their line open a code span, not a
  // block, in a list item too.
  for (const std::string span : {"``` $x^2$ ```$y^2$\n", "- ``` $x^2$ ```$y^2$\n- next\n"}) {
    for (const std::string& html : {whole(span), streamed(cut_every(span, 1)), streamed(cut_every(span, 4))}) {
      EXPECT_EQ(count(html, "latex-inline"), 1u) << span << html;
      EXPECT_EQ(count(html, "<pre"), 0u) << span << html;
      EXPECT_NE(html.find("<code>$x^2$</code>"), std::string::npos) << span << html;
    }
  }
}

// What the parser puts in an attribute (a link's or an image's address or
// title, an image's description) stays as written, since no element can
// stand there: a Wikipedia address with escaped parentheses keeps them. The
// same in a link's text, or outside, is still a formula.
TEST(WholeAndStreamed, AttributesKeepWhatLooksLikeLatex) {
  const std::string md =
      "See [V8](https://en.wikipedia.org/wiki/V8_\\(JavaScript_engine\\)) and [the engine][e],\n"
      "![the $x^2$ curve](https://e.x/c.png \"t $y^2$\"), [$z^2$](https://e.x/z \"$w^2$\") and \\(v^2\\).\n\n"
      "[e]: https://en.wikipedia.org/wiki/V8_\\(JavaScript_engine\\)\n";
  const std::string address = "https://en.wikipedia.org/wiki/V8_(JavaScript_engine)";
  const std::string html = whole(md);
  EXPECT_EQ(count(html, "href=\"" + address + "\""), 2u) << html;
  for (const char* attribute : {"alt=\"the $x^2$ curve\"", "title=\"t $y^2$\"", "title=\"$w^2$\""}) {
    EXPECT_NE(html.find(attribute), std::string::npos) << attribute << "\n" << html;
  }
  EXPECT_EQ(count(html, "latex-inline"), 2u) << html;  // the link's text and the last
  for (std::size_t n : {1u, 7u}) EXPECT_EQ(streamed(cut_every(md, n)), html) << n;

  RenderOpChannel channel;
  process_markdown_for_stream(md, false, channel);
  channel.close_sender();
  std::vector<std::string> hrefs;
  std::string appended;
  while (auto op = channel.receive()) {
    if (auto* open = std::get_if<BlockOpen>(&*op); open && open->attributes.contains("href")) {
      hrefs.push_back(open->attributes["href"].get<std::string>());
    }
    if (auto* append = std::get_if<StreamAppend>(&*op)) appended += append->html;
  }
  EXPECT_EQ(hrefs, (std::vector<std::string>{address, address, "https://e.x/z"}));
  EXPECT_EQ(count(appended, "latex-inline"), 2u) << appended;
}

// Angle brackets in LaTeX are escaped once, by the LaTeX renderer: the whole
// text shows what the stream shows.
TEST(WholeAndStreamed, LatexIsEscapedOnce) {
  for (const std::string md : {"Inline \\(<b>x</b>\\) here.\n", "$$a <unknown> b$$\n", "\\[x <y> z\\]\n",
                               "Both \\(<tag>\\) and <tag> outside.\n"}) {
    const std::string html = whole(md);
    EXPECT_EQ(html.find("&amp;lt;"), std::string::npos) << md << "\n" << html;
    EXPECT_EQ(html, streamed(cut_every(md, 1))) << md;
  }
}

// A fence of four backticks shows a fence of three as its text: a block ends
// at a fence of its own character at least as long as its opening one.
TEST(WholeAndStreamed, LongerFencesHoldShorterOnes) {
  struct Case {
    std::string md;
    std::vector<std::string> inside;
  } cases[] = {
      {"````md\n```python\nprint(1)\n```\n````\n\nAfter.\n", {"```python\nprint(1)\n```\n"}},
      {"Intro.\n\n`````\n````\n```\nx\n```\n````\n`````\nAfter.\n", {"````\n```\nx\n```\n````\n"}},
      {"~~~~\n~~~\ninner\n~~~\n~~~~\n\nAfter.\n", {"~~~\ninner\n~~~\n"}},
      // Its lines lose as many spaces as stand before the opening fence.
      {"  ````\n  ```\n   x\n  ```\n  ````\n\nAfter.\n", {"```\n x\n```\n"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(count(reference_html(c.md), "<pre"), 1u) << reference_html(c.md);
    const std::string html = whole(c.md);
    EXPECT_EQ(count(html, "<pre"), 1u) << c.md << "\n" << html;
    EXPECT_NE(html.find("<p>After.</p>"), std::string::npos) << html;
    for (const auto& text : c.inside) {
      const std::string copy = "=\"" + util::base64_encode(text) + "\"";  // a block's copy text, parsed or streamed
      EXPECT_TRUE(html.find("data-raw" + copy) != std::string::npos || html.find("data-raw-content" + copy) != std::string::npos)
          << c.md << "\n" << html;
    }
    for (std::size_t n : {1u, 5u}) {
      EXPECT_EQ(without_colour_spans(streamed(cut_every(c.md, n))), without_colour_spans(html)) << c.md << n;
    }
  }
}

// A task's box shows whether it is done, on every path alike.
TEST(WholeAndStreamed, TaskListsKeepTheirState) {
  const std::string md = "- [x] done\n- [ ] todo\n  - [X] nested done\n";
  const std::string html = whole(md);
  for (const std::string item : {"<li><input type=\"checkbox\" checked disabled /> done</li>",
                                 "<li><input type=\"checkbox\" disabled /> todo",
                                 "<li><input type=\"checkbox\" checked disabled /> nested done</li>"}) {
    EXPECT_NE(html.find(item), std::string::npos) << item << "\n" << html;
  }
  for (std::size_t n : {1u, 4u}) EXPECT_EQ(streamed(cut_every(md, n)), html) << n;
  const std::string tree = block_tree(md).first;
  EXPECT_NE(tree.find("<input type=\"checkbox\" checked disabled />"), std::string::npos) << tree;
  EXPECT_NE(tree.find("<input type=\"checkbox\" disabled />"), std::string::npos) << tree;
}

// The ids and in-page links of some HTML.
std::pair<std::set<std::string>, std::set<std::string>> anchors_of(const std::string& html) {
  std::set<std::string> ids, targets;
  for (auto [needle, into] : {std::pair{std::string_view(" id=\""), &ids}, std::pair{std::string_view(" href=\"#"), &targets}}) {
    for (std::size_t at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1)) {
      const std::size_t from = at + needle.size();
      into->insert(html.substr(from, html.find('"', from) - from));
    }
  }
  return {ids, targets};
}

// A footnote's reference leads to its note and the note back to each place it
// is referenced, on every path, under ids of their own that no block of the
// page takes.
TEST(WholeAndStreamed, FootnoteLinksReachTheirNotes) {
  const std::string md = "Text[^a] and more[^b] again[^a].\n\nMiddle.\n\n[^a]: Note A.\n[^b]: Note B.\n";
  const auto [reference_ids, reference_targets] = anchors_of(reference_html(md));
  ASSERT_EQ(reference_ids.size(), 5u) << reference_html(md);
  const std::string html = whole(md);
  // (The block tree shows a reference as its number, with no link.)
  for (const auto& path : {html, streamed(cut_every(md, 3))}) {
    const auto [ids, targets] = anchors_of(path);
    EXPECT_EQ(ids.size(), reference_ids.size()) << path;
    EXPECT_EQ(targets, ids) << path;
    for (const auto& id : ids) EXPECT_TRUE(id.starts_with("footnote-fn")) << id;
  }
}

}  // namespace
}  // namespace zarvo::commands::renderer
