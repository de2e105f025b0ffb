// HTML to markdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "commands/renderer/html_to_markdown.h"
#include "commands/renderer/one_shot.h"
#include "support/thread_cpu_time.h"

namespace zarvo::commands::renderer {
namespace {

// `html` converts to `markdown`, whose render holds `shown`.
void expect_written_and_shown(const std::string& html, const std::string& markdown, const std::string& shown) {
  const std::string written = convert_html_to_markdown(html);
  EXPECT_EQ(written, markdown) << html;
  const std::string rendered = render_markdown_html({written, false});
  EXPECT_NE(rendered.find(shown), std::string::npos) << html << "\n" << written << "\n" << rendered;
}

TEST(HtmlToMarkdown, CommonElements) {
  struct Case {
    std::string html, markdown;
  } cases[] = {
      {"", ""},
      {"<h1>Title</h1><p>Some <strong>bold</strong> and <em>it</em>.</p>", "# Title\n\nSome **bold** and *it*."},
      {"<p>a<br>b</p>", "a  \nb"},
      {"<p>x_y * [z]</p>", "x\\_y \\* &#91;z&#93;"},
      {"<a href=\"https://x.test/\" title=\"T\">link</a>", "[link](https://x.test/ \"T\")"},
      {"<img src=\"i.png\" alt=\"pic\">", "![pic](i.png)"},
      // The renderer's own remote image, and addresses left empty.
      {"<img alt=\"a\" data-remote-src=\"https://e.com/i.png\">", "![a](https://e.com/i.png)"},
      {"<img alt=\"img\" title=\"t\">", "![img](<> \"t\")"},
      {"<ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul>", "- one\n- two\n  - inner"},
      {"<ol start=\"3\"><li>c</li><li>d</li></ol>", "3. c\n4. d"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2"},
      {"<pre><code>if (a &lt; b)\n  x();\n</code></pre>", "```\nif (a < b)\n  x();\n```"},
      {"<p>use <code>f()</code></p>", "use `f()`"},
      {"<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2|3</td></tr></table>",
       "| a | b |\n| --- | --- |\n| 1 | 2\\|3 |"},
      {"<p>keep</p><script>alert(1)</script><style>p{}</style>", "keep"},
      {"<hr>", "---"},
      // Text that markdown would read as something else stays text.
      {"<p># not a heading</p>", "\\# not a heading"},
      {"<p>1. not a list</p><p>2) nor this</p>", "1\\. not a list\n\n2\\) nor this"},
      {"<p>- not an item</p><p>+ nor this</p><p>> nor a quote</p>", "\\- not an item\n\n\\+ nor this\n\n\\> nor a quote"},
      {"<p>a<br>- b</p>", "a  \n\\- b"},
      {"<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp;lt;</p>", "\\<script>alert(1)\\</script> \\&lt;"},
      {"<p>-1 and 3.5</p>", "-1 and 3.5"},
      {"<p>a</p><p>---</p><p>~~~</p>", "a\n\n\\---\n\n\\~\\~\\~"},
      {"<p>~~not struck~~</p>", "\\~\\~not struck\\~\\~"},
      {"<pre><code class=\"language-rust\">fn main() {}</code></pre>", "```rust\nfn main() {}\n```"},
      {"<pre class=\"lang-py\">x = 1</pre>", "```py\nx = 1\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_html_to_markdown(c.html), c.markdown) << c.html;
}

// What the markdown renders to shows the text the HTML showed: brackets,
// backslashes and parentheses of prose never read back as math, a link or
// a footnote.
TEST(HtmlToMarkdown, TextReadsBackAsTheSameText) {
  struct Case {
    std::string html, shown;
  } cases[] = {
      {"<p>see [1] and [x](y)</p>", "<p>see [1] and [x](y)</p>"},
      {"<p>a [^1] note</p>", "<p>a [^1] note</p>"},
      {"<p>\\(x\\) and \\[y\\]</p>", "<p>\\(x\\) and \\[y\\]</p>"},
      {"<p>C:\\Users\\me</p>", "<p>C:\\Users\\me</p>"},
      {"<p>$$x$$ costs $5</p>", "<p>$$x$$ costs $5</p>"},
      {"<h2>Issue #</h2>", "<h2>Issue #</h2>"},
      {"<h3>Steps ##</h3><h4>C#</h4><h5>#</h5>", "<h3>Steps ##</h3>\n<h4>C#</h4>\n<h5>#</h5>"},
      {"<p>\\$x\\$</p>", "<p>\\$x\\$</p>"},
      // Dollar signs in text apart: around a link, in a span.
      {"<p>$accent names the <a href=\"https://x.test/\">mark</a>. The flag $abbrev</p>",
       "<p>$accent names the <a href=\"https://x.test/\" rel=\"noopener noreferrer\">mark</a>. The flag $abbrev</p>"},
      {"<p>$a_1 or <span>$b_2</span></p>", "<p>$a_1 or $b_2</p>"},
      {"<a href=\"https://x.test/\">a]b [c]</a>", "<a href=\"https://x.test/\" rel=\"noopener noreferrer\">a]b [c]</a>"},
      // A "!" before a link, in the same text or another element's, keeps it a link.
      {"<p>Wow!<a href=\"https://x.test/\">now</a></p>", "<p>Wow!<a href=\"https://x.test/\" rel=\"noopener noreferrer\">now</a></p>"},
      {"<p><span>Hi!</span><a href=\"https://x.test/\">x</a></p>",
       "<p>Hi!<a href=\"https://x.test/\" rel=\"noopener noreferrer\">x</a></p>"},
      // A backslash before a link's bracket, and one ending its text: no formula between.
      {"<p>a \\<a href=\"https://x.test/\">l \\</a></p>",
       "<p>a \\<a href=\"https://x.test/\" rel=\"noopener noreferrer\">l \\</a></p>"},
  };
  for (const auto& c : cases) {
    const std::string markdown = convert_html_to_markdown(c.html);
    const std::string html = render_markdown_html({markdown, false});
    EXPECT_NE(html.find(c.shown), std::string::npos) << c.html << "\n" << markdown << "\n" << html;
    EXPECT_EQ(html.find("latex"), std::string::npos) << c.html << "\n" << markdown << "\n" << html;
  }
}

// Pages put line breaks between their elements: they shift no line of the
// markdown, so items stay in their lists at the depth they had.
TEST(HtmlToMarkdown, WhiteSpaceBetweenElementsStartsNoLine) {
  struct Case {
    std::string html, markdown;
  } cases[] = {
      {"<ol>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n<ul>\n<li>Target</li>\n<li>Title</li>\n</ul>\n</li>\n<li>\n<p>c</p>\n</li>\n</ol>\n",
       "1. a\n2. b\n   - Target\n   - Title\n3. c"},
      {"<ul>\n  <li>one</li>\n  <li>two\n    <ul>\n      <li>inner</li>\n    </ul>\n  </li>\n</ul>", "- one\n- two\n  - inner"},
      {"<p>a<br>\nb</p>\n<p>c</p>", "a  \nb\n\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_html_to_markdown(c.html), c.markdown) << c.html;
}

// A code span's text is written as it stands (markdown escapes nothing
// there), inside a run of backticks longer than any it holds.
TEST(HtmlToMarkdown, CodeSpansKeepTheirText) {
  struct Case {
    std::string html, markdown, shown;
  } cases[] = {
      {"<p><code>[v1 backport] &lt;title&gt; *a* _b_</code></p>", "`[v1 backport] <title> *a* _b_`",
       "<code>[v1 backport] &lt;title&gt; *a* _b_</code>"},
      {"<p><code>a `b` c</code></p>", "``a `b` c``", "<code>a `b` c</code>"},
      {"<p><code>`x`</code></p>", "`` `x` ``", "<code>`x`</code>"},
      {"<p><code>``y``</code></p>", "``` ``y`` ```", "<code>``y``</code>"},
      {"<p><code><b>bold</b>\nnext</code></p>", "`bold next`", "<code>bold next</code>"},
      // Code side by side is one span: two would read as one run of backticks between texts.
      {"<p><code>-</code><code>[c]</code> and <code>a</code><code>b`</code></p>", "`-[c]` and `` ab` ``",
       "<code>-[c]</code> and <code>ab`</code>"},
  };
  for (const auto& c : cases) expect_written_and_shown(c.html, c.markdown, c.shown);
}

// Addresses with spaces or unpaired parentheses, titles with quotes and
// descriptions with brackets read back as the same link or image.
TEST(HtmlToMarkdown, LinksAndImagesReadBackWhole) {
  struct Case {
    std::string html, shown;
  } cases[] = {
      {"<a href=\"https://x.test/a b\">sp</a>", "<a href=\"https://x.test/a%20b\" rel=\"noopener noreferrer\">sp</a>"},
      {"<a href=\"https://x.test/a)b\">un</a>", "<a href=\"https://x.test/a)b\" rel=\"noopener noreferrer\">un</a>"},
      {"<a href=\"https://x.test/V8_(engine)\">v8</a>", "<a href=\"https://x.test/V8_(engine)\" rel=\"noopener noreferrer\">v8</a>"},
      {"<a href=\"https://x.test/a\\(b\">bs</a>", "<a href=\"https://x.test/a%5C(b\" rel=\"noopener noreferrer\">bs</a>"},
      {"<a href=\"https://x.test/\" title=\"say &quot;hi&quot;\">q</a>",
       "<a href=\"https://x.test/\" rel=\"noopener noreferrer\" title=\"say &quot;hi&quot;\">q</a>"},
      {"<img src=\"https://x.test/a b.png\" alt=\"a [b] *c*\">", "alt=\"a [b] *c*\" data-remote-src=\"https://x.test/a%20b.png\""},
      // What the renderer wrote for a remote image reads back as that image.
      {"<img alt=\"a\" data-remote-src=\"https://e.com/i.png\">", "<img alt=\"a\" data-remote-src=\"https://e.com/i.png\">"},
      {"<img alt=\"img\" title=\"t\">", "<img src=\"\" alt=\"img\" title=\"t\">"},
  };
  for (const auto& c : cases) {
    const std::string markdown = convert_html_to_markdown(c.html);
    const std::string html = render_markdown_html({markdown, false});
    EXPECT_NE(html.find(c.shown), std::string::npos) << c.html << "\n" << markdown << "\n" << html;
  }
}

// White space at the ends of bold, italic or struck text parts words still;
// a link's text stays on one line, blocks inside it (a card's heading and
// paragraph) as their text, so the link is still one.
TEST(HtmlToMarkdown, InlineMarkupKeepsItsSpacesAndLinksTheirLine) {
  struct Case {
    std::string html, markdown;
  } cases[] = {
      {"<p><b>Note: </b>text and a<i> lead</i> and <s>x </s>y</p>", "**Note:** text and a *lead* and ~~x~~ y"},
      {"<p>c<em> </em>d and e<strong></strong>f</p>", "c d and ef"},
      {"<a href=\"https://x.test/\"><h3>Title</h3><p>desc</p></a>", "[Title desc](https://x.test/)"},
      {"<p><a href=\"https://x.test/\">two<br>lines</a></p>", "[two lines](https://x.test/)"},
      {"<h3><a name=\"m\">Macro </a>NAME</h3>", "### Macro NAME"},
      // One of a kind inside another adds no markers.
      {"<p><b>a <strong>b</strong></b> <i><em>c</em> d</i> <s><del>e</del></s></p>", "**a b** *c d* ~~e~~"},
      {"<p>see<a href=\"/u\"> the page </a>now</p>", "see [the page](/u) now"},
  };
  for (const auto& c : cases) {
    const std::string markdown = convert_html_to_markdown(c.html);
    EXPECT_EQ(markdown, c.markdown) << c.html;
  }
  const std::string html = render_markdown_html({convert_html_to_markdown(cases[2].html), false});
  EXPECT_NE(html.find("<a href=\"https://x.test/\" rel=\"noopener noreferrer\">Title desc</a>"), std::string::npos) << html;
}

// Bold, italic and struck markers are written only where the reader pairs
// them, judged by the characters beside them in the whole text (those of the
// elements around too, markers included): a run that cannot open or close
// with "**" or "*" takes "__" or "_", else it is its text alone. Touching
// runs of one kind are one run. What renders shows the page's text, no marker.
TEST(HtmlToMarkdown, EmphasisMarkersPairWhereTheyStand) {
  struct Case {
    std::string html, markdown, shown;
  } cases[] = {
      // Punctuation inside, a letter outside: no marker opens or closes there.
      {"<p>x<strong>(p)</strong>y</p>", "x(p)y", "<p>x(p)y</p>"},
      {"<p>x<del>(p)</del>y</p>", "x(p)y", "<p>x(p)y</p>"},
      // The characters beside come from the elements around.
      {"<p><b>a.</b><span>b</span> and <span>c</span><em>(d)</em></p>", "a.b and c(d)", "<p>a.b and c(d)</p>"},
      // The italic's asterisk would join the bold's into one run that cannot open.
      {"<p><i>a</i><b>(p)</b></p>", "*a*__(p)__", "<p><em>a</em><strong>(p)</strong></p>"},
      // The reader looks past the tildes: the bold would follow a letter.
      {"<p>x<s>y</s><b>(p)</b></p>", "x~~y~~(p)", "<p>x<del>y</del>(p)</p>"},
      // Touching runs of one kind.
      {"<p><em>a</em><em>b</em></p>", "*ab*", "<p><em>ab</em></p>"},
      {"<p><b>a</b><strong>b</strong> <s>c</s><del>d</del></p>", "**ab** ~~cd~~", "<p><strong>ab</strong> <del>cd</del></p>"},
      // Inside a word the bold's "**" could close the italic around it.
      {"<p><em><strong>a</strong> b<strong>c</strong></em></p>", "***a** bc*", "<p><em><strong>a</strong> bc</em></p>"},
      // One asterisk and a run of five, both inside words, do not pair.
      {"<p>a<i>x<b>y</b></i><b>z</b></p>", "axy**z**", "<p>axy<strong>z</strong></p>"},
      // A heading that ends in "#" once its markers are gone keeps the "#".
      {"<h2>a<b>(b #</b></h2>", "## a(b \\#", "<h2>a(b #</h2>"},
      // Blocks inside: markers on lines of their own, or before a heading's "#", show as text.
      {"<b>a<p>b</p>c</b>", "a\n\nb\n\nc", "<p>a</p>\n<p>b</p>\n<p>c</p>"},
      {"<i><h2>x</h2></i>", "## x", "<h2>x</h2>"},
      // One paragraph inside keeps them around its text.
      {"<b><p>x y</p></b>", "**x y**", "<p><strong>x y</strong></p>"},
  };
  for (const auto& c : cases) expect_written_and_shown(c.html, c.markdown, c.shown);
}

// A checkbox leading an item keeps its state as a task marker, as pages and
// renderers (ours among them) write a task list; elsewhere it has no text.
TEST(HtmlToMarkdown, TaskListsKeepTheirState) {
  struct Case {
    std::string html, markdown;
  } cases[] = {
      {"<ul><li><input type=\"checkbox\" checked disabled /> done</li><li><input type=\"CHECKBOX\" disabled> todo</li></ul>",
       "- [x] done\n- [ ] todo"},
      {"<ul><li><p><input type=\"checkbox\" checked=\"\"> loose</p></li></ul>", "- [x] loose"},
      {"<ul><li>a <input type=\"checkbox\"> b</li></ul><p><input type=\"text\" value=\"v\">c</p>", "- a b\n\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_html_to_markdown(c.html), c.markdown) << c.html;
  const std::string html = render_markdown_html({convert_html_to_markdown(cases[0].html), false});
  EXPECT_NE(html.find("<input type=\"checkbox\" checked disabled /> done"), std::string::npos) << html;
  EXPECT_NE(html.find("<input type=\"checkbox\" disabled /> todo"), std::string::npos) << html;
}

// A row wider than the first keeps its cells (the parser drops those past
// the head's columns), a caption is a paragraph of its own, not part of
// the first cell, and a cell's blocks are written as the one line it holds.
TEST(HtmlToMarkdown, TablesKeepEveryCellAndTheirCaption) {
  struct Case {
    std::string html, markdown;
  } cases[] = {
      {"<table><tr><td>x</td></tr><tr><td>y</td><td>z</td></tr></table>", "| x |  |\n| --- | --- |\n| y | z |"},
      {"<table><caption>Cap</caption><tr><th>a</th></tr><tr><td>1</td></tr></table>", "Cap\n\n| a |\n| --- |\n| 1 |"},
      // A cell's text is one line: code in it is a span, a heading its text.
      {"<table><tr><th>x</th><th>y</th></tr><tr><td><pre>a | b\n  c</pre></td><td><h3>T</h3></td></tr></table>",
       "| x | y |\n| --- | --- |\n| `a \\| b   c` | T |"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_html_to_markdown(c.html), c.markdown) << c.html;
  const std::string html = render_markdown_html({convert_html_to_markdown(cases[0].html), false});
  EXPECT_NE(html.find("<td>z</td>"), std::string::npos) << html;
  const std::string code = render_markdown_html({convert_html_to_markdown(cases[2].html), false});
  EXPECT_NE(code.find("<td><code>a | b   c</code></td>"), std::string::npos) << code;
  EXPECT_EQ(code.find("<pre"), std::string::npos) << code;
}

// Code keeps every line as it stands, blank ones and end spaces included,
// wherever it is. A list stays tight, but the blocks after a quote, a list or
// a table inside an item keep their place, rather than go on inside that
// quote, that list's last item or that table.
TEST(HtmlToMarkdown, BlocksKeepTheirLinesAndPlace) {
  struct Case {
    std::string html, markdown, shown;
  } cases[] = {
      {"<pre>a \n\n\n\nb</pre>", "```\na \n\n\n\nb\n```", "\"YSAKCgoKYgo=\""},
      {"<blockquote><pre>a\n\n\nb</pre></blockquote>", "> ```\n> a\n> \n> \n> b\n> ```", "\"YQoKCmIK\""},
      {"<ul><li><pre>a\n\n\nb</pre></li></ul>", "- ```\n  a\n  \n  \n  b\n  ```", "\"YQoKCmIK\""},
      // After code in an inner item, whose "```" line is the code's, not a fence.
      {"<ul><li><ul><li><pre>a\n```\nb</pre></li></ul></li></ul><pre>x\n\n\ny</pre>",
       "- - ~~~~\n    a\n    ```\n    b\n    ~~~~\n\n```\nx\n\n\ny\n```", "\"eAoKCnkK\""},
      // Code holding both fences: a run of backticks longer than any in it.
      {"<pre>a\n```\n~~~~\n````b</pre>", "`````\na\n```\n~~~~\n````b\n`````", "\"YQpgYGAKfn5+fgpgYGBgYgo=\""},
      {"<ul><li>a<ul><li>b</li></ul><p>c</p></li></ul>", "- a\n  - b\n  \n  c", "<li>b</li>\n</ul>\n<p>c</p>"},
      {"<ul><li><blockquote><p>q</p></blockquote><table><tr><td>a</td></tr><tr><td>c</td></tr></table></li></ul>",
       "- > q\n  \n  | a |\n  | --- |\n  | c |", "</blockquote>\n<div class=\"table-wrapper\">"},
      {"<ul><li><table><tr><td>a</td></tr><tr><td>b</td></tr></table><p>after</p></li></ul>",
       "- | a |\n  | --- |\n  | b |\n  \n  after", "</div>\n<p>after</p>"},
      {"<ul><li><table><tr><td>a</td></tr></table><table><tr><td>c</td></tr><tr><td>d</td></tr></table></li></ul>",
       "- | a |\n  | --- |\n  \n  | c |\n  | --- |\n  | d |", "<th>c</th>"},
  };
  for (const auto& c : cases) expect_written_and_shown(c.html, c.markdown, c.shown);
}

TEST(HtmlToMarkdown, DeepNestingIsCappedAndStaysFast) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "deep text";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(convert_html_to_markdown(html), "deep text");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Many text nodes on one line of the markdown: each is written without
// reading the line again.
TEST(HtmlToMarkdown, ManyTextNodesOnOneLineStayLinear) {
  std::string html = "<p>";
  for (int i = 0; i < 200000; ++i) html += "a<b>x</b>";
  html += "</p>";
  // CPU time of this thread: what a loaded machine does meanwhile does not count.
  const auto start = zarvo::testing::thread_cpu_time();
  const std::string markdown = convert_html_to_markdown(html);
  EXPECT_LT(zarvo::testing::thread_cpu_time() - start, std::chrono::seconds(10));
  EXPECT_EQ(markdown.size(), 200000u * 6);
  EXPECT_TRUE(markdown.starts_with("a**x**a**x**"));
  // Code side by side is joined into one span, written once.
  std::string code = "<p>";
  for (int i = 0; i < 200000; ++i) code += "<code>a`</code>";
  code += "</p>";
  const auto code_start = zarvo::testing::thread_cpu_time();
  const std::string span = convert_html_to_markdown(code);
  EXPECT_LT(zarvo::testing::thread_cpu_time() - code_start, std::chrono::seconds(10));
  EXPECT_EQ(span.size(), 200000u * 2 + 6);
  EXPECT_TRUE(span.starts_with("`` a`a`")) << span.substr(0, 20);
}

// Lists nest as deep as other elements may and no deeper: each level's
// indent is written once, not copied again by every level around it.
TEST(HtmlToMarkdown, DeeplyNestedListsAreCapped) {
  for (const std::string_view open : {"<ul><li>", "<ol><li>"}) {
    std::string html;
    for (int i = 0; i < 16000; ++i) html += open;
    html += "deep";
    const std::string md = convert_html_to_markdown(html);
    EXPECT_TRUE(md.ends_with("deep")) << open;
    std::size_t items = 0;
    for (std::size_t at = 0; at < md.size();) {
      std::size_t nl = md.find('\n', at);
      if (nl == std::string::npos) nl = md.size();
      const std::string_view line(md.data() + at, nl - at);
      if (line.find_first_not_of(' ') != std::string_view::npos) ++items;
      at = nl + 1;
    }
    EXPECT_LE(items, 512u) << open;
    EXPECT_LT(md.size(), 2u * 1024 * 1024) << open;
  }
}

// Quotes mark every line inside them once per level: past the cap a quote is
// a plain block, so 400 levels around 2,000 lines give 64 marks a line, not 400.
TEST(HtmlToMarkdown, DeeplyNestedQuotesAreCapped) {
  std::string html;
  for (int i = 0; i < 400; ++i) html += "<blockquote>";
  for (int i = 0; i < 2000; ++i) html += "line<br>";
  const std::string md = convert_html_to_markdown(html);
  const std::string marks = [] {
    std::string m;
    for (int i = 0; i < 64; ++i) m += i ? " >" : ">";
    return m;
  }();
  const std::size_t last = md.rfind('\n') + 1;
  EXPECT_EQ(md.substr(last), marks + " line") << md.substr(last, 300);
  EXPECT_LT(md.size(), 2000u * (marks.size() + 8) + 4096);
}

TEST(HtmlToMarkdown, DeepNestingDoesNotExhaustTheStack) {
  std::string html;
  for (int i = 0; i < 10000; ++i) html += "<blockquote>";
  html += "deep";
  std::string md = convert_html_to_markdown(html);
  EXPECT_TRUE(md.ends_with("deep"));
  std::string spans;
  for (int i = 0; i < 10000; ++i) spans += "<span><em>";
  EXPECT_NE(convert_html_to_markdown(spans + "x").find('x'), std::string::npos);
}

}  // namespace
}  // namespace zarvo::commands::renderer
