// One complete segment to sanitised HTML: the post-processor's code, custom,
// LaTeX and table blocks, the raw-HTML filter and the sanitiser.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "commands/renderer/highlighter.h"
#include "commands/renderer/markdown_parse.h"
#include "commands/renderer/sanitizer.h"
#include "commands/renderer/segment_render.h"
#include "util/base64.h"

namespace zarvo::commands::renderer {
namespace {

// One Owner stands behind one render: ctx() passes out pointers to its cache and counter, so it
// has to stay alive until the render returns. segment() makes a new one for each call, which
// starts block numbering afresh and lets a case expect "note-1" whatever ran before it. Most tests
// push Markdown through segment() and search or compare the returned string, the threaded and
// option tests build their own Owner, and the last test hands HTML straight to the sanitiser.
struct Owner {
  LatexCache cache;
  std::uint32_t counter = 0;
  RenderContext ctx() { return {find_theme("InspiredGitHub"), DEFAULT_PARSER_OPTIONS, &cache, &counter}; }
};

std::string segment(std::string_view md, bool wrap = true) {
  Owner owner;
  auto html = render_markdown_segment(md, owner.ctx(), wrap);
  // A failed render is reported here without stopping, since gtest's ASSERT macros cannot be used
  // in a function that returns a value. The empty string returned next then lets the caller's
  // checks run on.
  EXPECT_TRUE(html.has_value());
  return html ? *html : "";
}

// An empty needle is found in any string, so a caller with nothing to look for has to skip the
// check itself.
bool has(const std::string& html, std::string_view needle) { return html.find(needle) != std::string::npos; }

// The info string is split at its bars. In "block:note|a|b|c" the id takes everything after the
// second bar, "b|c", while a blank third field falls back to type and counter, "note-1". A status
// field is matched loosely: "Error in step 2" gives data-status "error". Some types read their
// state elsewhere: a tool-response is Completed even when labelled Running, and an image-prompt is
// thinking until it has content.
TEST(SegmentRender, CustomBlockFences) {
  struct Case {
    std::string info, content;
    std::string must_have;
    // Left empty when the case has nothing to exclude.
    std::string must_not_have;
  } cases[] = {
      {"block:tool-request", "x", "data-block-id=\"tool-request-1\"", "spinner-icon"},
      {"block:tool-request", "x", "<span class=\"block-status\">Running...</span>", "Completed"},
      {"block:tool-request", "x", "block-container tool-request is-thinking is-collapsed", ""},
      {"block:note|a|b|c", "x", "data-block-id=\"b|c\"", ""},
      {"block:note|a|   ", "x", "data-block-id=\"note-1\"", ""},
      {"block:tool-response|Running", "x", "Completed", "is-thinking"},
      {"block:tool-orchestration|Waiting: Confirmation Required|x", "y", "data-status=\"awaiting-confirmation\"",
       ""},
      {"block:tool-orchestration|Error in step 2|x", "y", "data-status=\"error\"", "is-thinking"},
      {"block:image-prompt|Portrait", "", "is-thinking", ""},
      {"block:image-prompt|Portrait", "a cat", "Completed", "is-thinking"},
      {"block:reasoning|Running now", "x", "spinner-icon", ""},
      {"block:memory-saved|Saved", "x", "memory-icon", ""},
      {"block:snippet|Mine", "body <!-- thinking:active -->", "is-thinking", "thinking:active"},
      {"block:snippet|Mine", "body", "<div class=\"block-title\">Skill: Mine</div>", ""},
      {"block:assistant|Ann", "hi", "block-install-btn", ""},
  };
  for (const auto& c : cases) {
    // Empty content still leaves one blank line between the fences, and the image-prompt case
    // shows that such a line counts as no content.
    std::string html = segment("```" + c.info + "\n" + c.content + "\n```\n");
    EXPECT_TRUE(has(html, c.must_have)) << c.info << "\n" << html;
    if (!c.must_not_have.empty()) {
      EXPECT_FALSE(has(html, c.must_not_have)) << c.info << "\n" << html;
    }
  }
  // The raw content of a skill travels base64-encoded, without the marker.
  std::string html = segment("```block:snippet|S\nbody <!-- thinking:active -->\n```\n");
  // Only the marker is taken out, so the space before it and the newline after it are still part
  // of the encoded text.
  EXPECT_TRUE(has(html, "data-raw-content=\"" + util::base64_encode("body \n") + "\"")) << html;
}

TEST(SegmentRender, EmptyTypeIsAnOrdinaryCodeBlock) {
  // The type is missing in the first string and only a space in the second. Neither may become a
  // container, even though the second has a further field.
  for (std::string info : {"block:", "block: |x"}) {
    std::string html = segment("```" + info + "\nx\n```\n");
    EXPECT_TRUE(has(html, "code-block-wrapper")) << html;
    EXPECT_FALSE(has(html, "block-container")) << html;
  }
}

TEST(SegmentRender, NestedCustomBlocksShareTheCounter) {
  // The outer fence has four backticks so that the three-backtick fences inside it are content and
  // do not close it.
  std::string html = segment("````block:outer\n```block:inner\nx\n```\n````\n");
  EXPECT_TRUE(has(html, "data-block-id=\"inner-1\"")) << html;
  // The inner block is rendered while the outer one's content is being made, so it takes number 1
  // and the outer takes 2, although the outer tag comes first in the HTML.
  EXPECT_TRUE(has(html, "data-block-id=\"outer-2\"")) << html;
  EXPECT_LT(html.find("outer-2"), html.find("inner-1"));
}

TEST(SegmentRender, HighlightedCodeBlockCarriesItsRawText) {
  // This language gives one span in one colour, so the whole expected line can be written out
  // below.
  std::string html = segment("```zzz\na < b\n```\n");
  EXPECT_TRUE(has(html, "<div class=\"code-block-wrapper\">")) << html;
  // The attribute encodes the source as typed, with a bare "<" and the final newline, while the
  // visible code has it escaped as "&lt;".
  EXPECT_TRUE(has(html, "<pre data-raw=\"" + util::base64_encode("a < b\n") +
                            "\" style=\"/*background-color:*/#ffffff;\">"))
      << html;
  EXPECT_TRUE(has(html, "<code><span style=\"color:#323232;\">a &lt; b\n</span></code></pre>")) << html;
  std::string empty = segment("```zzz\n```\n");
  EXPECT_TRUE(has(empty, "<pre data-raw=\"\"")) << empty;
}

TEST(SegmentRender, LatexCodeBlocks) {
  // The delimiters choose the form and the spaces inside them are trimmed: "$$ x $$" becomes
  // display "$$x$$", and "\( y \)" becomes inline "$y$".
  EXPECT_TRUE(has(segment("```\n$$ x $$\n```\n"), "<div class=\"latex-display\">$$x$$</div>"));
  EXPECT_TRUE(has(segment("```\n\\( y \\)\n```\n"), "<span class=\"latex-inline\">$y$</span>"));
  // Two dollars alone cannot be both an opening and a closing pair, so the block comes out in the
  // inline class, not the display one.
  EXPECT_TRUE(has(segment("```\n$$\n```\n"), "<span class=\"latex-inline\">$$$$</span>"));
  // The latex language needs no delimiters in its content and gives the display form.
  EXPECT_TRUE(has(segment("```latex\nx^2\n```\n"), "<div class=\"latex-display\">$$x^2$$</div>"));
}

TEST(SegmentRender, RawHtmlIsTextUnlessLineBreakOrKatex) {
  EXPECT_TRUE(has(segment("a<br>b"), "a<br>b"));
  // The line break is let through only in lower case; the same tag in capitals is shown as text.
  EXPECT_TRUE(has(segment("a <BR> b"), "&lt;BR&gt;"));
  EXPECT_TRUE(has(segment("<b>bold</b>"), "&lt;b&gt;bold&lt;/b&gt;"));
  EXPECT_TRUE(has(segment("<div>\nblock\n</div>\n"), "&lt;div&gt;"));
  // The class gets the span past the raw-HTML filter, but its other attributes must still go
  // through the sanitiser.
  std::string katex = segment("x <span class=\"katex\" style=\"position:fixed;inset:0\">k</span> y");
  EXPECT_TRUE(has(katex, "<span class=\"katex\">k")) << katex;
  EXPECT_FALSE(has(katex, "position")) << katex;  // free-form style stripped
}

TEST(SegmentRender, TablesAreWrappedOnlyInTheMainText) {
  const std::string table = "| a | b |\n|---|---|\n| 1 | 2 |\n";
  std::string wrapped = segment(table, true);
  EXPECT_TRUE(has(wrapped, "<div class=\"table-wrapper\">")) << wrapped;
  EXPECT_TRUE(has(wrapped, "<table data-raw=\"")) << wrapped;
  std::string plain = segment(table, false);
  EXPECT_FALSE(has(plain, "table-wrapper"));
  // The bracket directly after the name shows that an unwrapped table carries no data-raw either.
  EXPECT_TRUE(has(plain, "<table>"));
}

// A table's copy text shows its formulas as the table does, not the words
// that stood for them while it was parsed.
TEST(SegmentRender, TableCopyTextKeepsItsFormulas) {
  // Each cell uses a different notation, and both must reach the copy text as a single-dollar
  // inline span.
  std::string html = segment("| a | b |\n|---|---|\n| $x^2$ | \\(y\\) |\n", true);
  const std::string marker = "<table data-raw=\"";
  const std::size_t from = html.find(marker);
  // Stops the test here, because adding the marker's length to npos would wrap round to a small,
  // wrong offset.
  ASSERT_NE(from, std::string::npos) << html;
  const std::size_t start = from + marker.size();
  // Base64 has no quote character, so the next quote ends the attribute. Text that does not decode
  // becomes an empty string, which fails the two checks for formulas.
  const std::string copy = util::base64_decode(html.substr(start, html.find('"', start) - start)).value_or("");
  EXPECT_TRUE(has(copy, "<td><span class=\"latex-inline\">$x^2$</span></td>")) << copy;
  EXPECT_TRUE(has(copy, "<td><span class=\"latex-inline\">$y$</span></td>")) << copy;
  EXPECT_FALSE(has(copy, "PLACEHOLDER")) << copy;
}

// Markdown links in segments that skip the sanitiser get what it would give them.
TEST(SegmentRender, MarkdownLinksOpenSafely) {
  struct Case {
    std::string md, html;
  } cases[] = {
      {"[x](https://x.test/a?b=1&c=2)", "<p><a href=\"https://x.test/a?b=1&amp;c=2\" rel=\"noopener noreferrer\">x</a></p>\n"},
      {"[x](https://x.test/ \"T\")", "<p><a href=\"https://x.test/\" rel=\"noopener noreferrer\" title=\"T\">x</a></p>\n"},
      {"[x](javascript:alert(1))", "<p><a rel=\"noopener noreferrer\">x</a></p>\n"},
      {"[x]()", "<p><a rel=\"noopener noreferrer\">x</a></p>\n"},
      {"see <https://x.test/>", "<p>see <a href=\"https://x.test/\" rel=\"noopener noreferrer\">https://x.test/</a></p>\n"},
  };
  // Whole paragraphs are compared, so attribute order counts: href, rel, title. A refused or empty
  // address loses its href but keeps the link text and rel.
  for (const auto& c : cases) EXPECT_EQ(segment(c.md), c.html) << c.md;
  // A segment that goes through the sanitiser (here for its image) drops a
  // refused address the same way.
  std::string sanitised = segment("![i](data:image/png;base64,AA) [x](javascript:alert(1)) [y]()");
  EXPECT_TRUE(has(sanitised, "<a rel=\"noopener noreferrer\">x</a> <a rel=\"noopener noreferrer\">y</a>")) << sanitised;
  // Links inside a custom block's markdown get one rel, not two.
  std::string nested = segment("```block:note|N\n[x](https://x.test/)\n```\n");
  // The full opening tag is matched, so a second rel before its closing bracket would fail the
  // check.
  EXPECT_TRUE(has(nested, "<a href=\"https://x.test/\" rel=\"noopener noreferrer\">x</a>")) << nested;
}

TEST(SegmentRender, SoftBreaksBecomeHardBreaks) { EXPECT_EQ(segment("a\nb"), "<p>a<br />\nb</p>\n"); }

// Segments parsed on several threads at once read as they do one at a time:
// the parser keeps which characters may start an extension's inline (the
// tildes of a strikethrough, a table's bars) in one table for the process.
TEST(SegmentRender, ParsesOnThreadsAtOnceReadAsAlone) {
  const std::string text = "~~gone~~ and ~kept~ here\n\n| a | b |\n|---|---|\n| ~~x~~ | y |\n";
  const std::string alone = segment(text);
  // The baseline itself must show both extensions at work; otherwise the threads could all agree
  // with a wrong result.
  ASSERT_TRUE(has(alone, "<del>gone</del>")) << alone;
  ASSERT_TRUE(has(alone, "<td><del>x</del></td>")) << alone;
  // The threads only count mismatches, and the one check on the total is made after they have
  // finished.
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // A separate Owner for each render keeps the cache and counter out of the comparison,
        // leaving the parser's own table as the state the threads share.
        Owner owner;
        auto html = render_markdown_segment(text, owner.ctx(), true);
        if (!html || *html != alone) ++differing;
      }
    });
  }
  // The lambdas hold references to locals of this test, and destroying a thread that was not
  // joined would end the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(differing.load(), 0);
}

// The characters an extension's inline starts with stay marked once a parse
// with the extensions has run: a parse without them still reads them as text.
TEST(SegmentRender, AParseWithoutTheExtensionsAfterOneWithThemReadsTheirMarksAsText) {
  const std::string text = "~~gone~~ and a | b\n\n| a | b |\n|---|---|\n| x | y |\n";
  // This render has to come first: it is the one that marks the tildes and bars for the process.
  ASSERT_TRUE(has(segment(text), "<del>gone</del>"));
  Owner owner;
  RenderContext plain = owner.ctx();
  // Changes only this copy of the context; it still points at the cache and counter of the Owner
  // above.
  plain.parser_options = 0;
  auto html = render_markdown_segment(text, plain, true);
  ASSERT_TRUE(html.has_value());
  // The tildes and bars survive as text and the table's rows become one paragraph. Its line breaks
  // are still hard ones, so they do not depend on these options.
  EXPECT_EQ(*html, "<p>~~gone~~ and a | b</p>\n<p>| a | b |<br />\n|---|---|<br />\n| x | y |</p>\n");
}

// Links keep https, zarvo and relative addresses; other schemes and blank addresses lose the href
// but not the element. A tab inside "java script:" does not hide the scheme. Images keep a
// data:image source, while an https one moves to data-remote-src, so the browser does not fetch
// it. Script, style, iframe and form go with their content, whereas an svg text element loses its
// tag and leaves its words. A style is kept for "display:none;" and dropped for positioning.
TEST(Sanitizer, AllowListAndAddresses) {
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<a href=\"https://x.test/\">x</a>", "<a href=\"https://x.test/\" rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"mailto:a@b\">m</a>", "<a rel=\"noopener noreferrer\">m</a>"},
      {"<a href=\" java\tscript:alert(1)\">j</a>", "<a rel=\"noopener noreferrer\">j</a>"},
      {"<a href=\"data:text/html,x\">d</a>", "<a rel=\"noopener noreferrer\">d</a>"},
      {"<a href=\"zarvo://open\">z</a>", "<a href=\"zarvo://open\" rel=\"noopener noreferrer\">z</a>"},
      {"<a href=\"docs/page\">r</a>", "<a href=\"docs/page\" rel=\"noopener noreferrer\">r</a>"},
      {"<a href=\"\">e</a><a href=\" \">s</a>", "<a rel=\"noopener noreferrer\">e</a><a rel=\"noopener noreferrer\">s</a>"},
      {"<img src=\"data:image/png;base64,AA\">", "<img src=\"data:image/png;base64,AA\">"},
      {"<img src=\"https://x.test/a.png\" alt=\"a\">", "<img alt=\"a\" data-remote-src=\"https://x.test/a.png\">"},
      {"<img src=\"vbscript:x\" onerror=\"alert(1)\">", "<img>"},
      {"<p data-anything=\"1\" onclick=\"x\">t</p>", "<p data-anything=\"1\">t</p>"},
      {"<script>alert(1)</script>ok<style>p{}</style>", "ok"},
      {"<iframe src=\"https://x\">in</iframe><form><input></form>", ""},
      {"<span class=\"latex-inline\">$x$</span>", "<span class=\"latex-inline\">$x$</span>"},
      {"<svg viewBox=\"0 0 24 24\"><animateTransform attributeName=\"transform\" repeatCount=\"indefinite\">"
       "</animateTransform></svg>",
       "<svg viewBox=\"0 0 24 24\"><animateTransform attributeName=\"transform\" repeatCount=\"indefinite\">"
       "</animateTransform></svg>"},
      {"<svg><a href=\"javascript:1\"><text>x</text></a><set attributeName=\"href\" to=\"javascript:1\"></set></svg>",
       "<svg><a rel=\"noopener noreferrer\">x</a></svg>"},
      {"<math><mi href=\"javascript:1\">x</mi></math>", "<math><mi>x</mi></math>"},
      {"<div style=\"position:fixed;top:0\">d</div>", "<div>d</div>"},
      {"<span style=\"display:none;\">d</span>", "<span style=\"display:none;\">d</span>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_rendered_html(c.html), c.expected) << c.html;
}

}  // namespace
}  // namespace zarvo::commands::renderer
