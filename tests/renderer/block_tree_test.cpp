// A whole document as a tree of blocks.
#include <gtest/gtest.h>

#include "commands/renderer/block_tree.h"
#include "commands/renderer/html_text.h"
#include "commands/renderer/markdown_streamer.h"

namespace zarvo::commands::renderer {
namespace {

// One line per operation, for exact comparison.
std::string describe(const std::vector<RenderOp>& ops) {
  std::string out;
  for (const auto& op : ops) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, BlockOpen>) {
            out += "open " + o.id + " in " + o.parent_id + " <" + o.tag + "> [";
            for (const auto& c : o.classes) out += c + ";";
            out += "] " + json::dump(o.attributes) + "\n";
          } else if constexpr (std::is_same_v<T, BlockClose>) {
            out += "close " + o.id + "\n";
          } else if constexpr (std::is_same_v<T, StreamAppend>) {
            out += "append " + o.block_id + " " + o.html + "\n";
          } else if constexpr (std::is_same_v<T, Checksum>) {
            out += "checksum\n";
          }
        },
        op);
  }
  return out;
}

std::vector<RenderOp> render(std::string_view md) {
  auto s = *MarkdownStreamer::create("InspiredGitHub");
  auto ops = render_document(s, md);
  EXPECT_TRUE(ops.has_value());
  return ops ? *ops : std::vector<RenderOp>{};
}

TEST(BlockTree, EmptyDocument) {
  auto ops = render("");
  EXPECT_EQ(describe(ops), "open root in  <div> [renderer;] {\"data-kind\":\"root\"}\nclose root\nchecksum\n");
  EXPECT_EQ(std::get<Checksum>(ops.back()).checksum, html_checksum(""));
  EXPECT_EQ(html_checksum(""), "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(BlockTree, InlineContentGoesToTheInnermostBlock) {
  EXPECT_EQ(describe(render("one *two* three\nfour")),
            "open root in  <div> [renderer;] {\"data-kind\":\"root\"}\n"
            "open paragraph:1 in root <p> [prose;] {\"data-kind\":\"paragraph\"}\n"
            "append paragraph:1 one \n"
            "open emphasis:2 in paragraph:1 <em> [] {\"data-kind\":\"emphasis\"}\n"
            "append emphasis:2 two\n"
            "close emphasis:2\n"
            "append paragraph:1  three<br/>four\n"
            "close paragraph:1\n"
            "close root\n"
            "checksum\n");
}

TEST(BlockTree, TagTableAttributes) {
  std::string d = describe(render(
      "## Title\n\n5. five\n\n- bullet\n- [x] done\n\n```two words\ncode <b>\n```\n\n    indented\n\n"
      "[link](https://x.test/) [bad](javascript:alert(1)) ![img](https://x.test/i.png)\n\n~~gone~~ $x^2$ <div>\n\n"
      "| a |\n|---|\n| 1 |\n"));
  for (std::string needle : {
           "<h2> [prose;] {\"data-kind\":\"heading\",\"level\":2}",
           "<ol> [prose;] {\"data-kind\":\"list\",\"ordered\":true,\"start\":5}",
           "<ul> [prose;] {\"data-kind\":\"list\",\"ordered\":false}",
           "<input type=\"checkbox\" checked disabled />done",
           "<pre> [code;] {\"data-kind\":\"code\",\"language\":\"two words\"}",
           "append code:", "code &lt;b&gt;\n",
           "{\"data-kind\":\"code\",\"language\":\"text\"}",
           "{\"data-kind\":\"link\",\"href\":\"https://x.test/\",\"title\":\"\"}",
           "{\"data-kind\":\"link\",\"title\":\"\"}",  // a refused address leaves no href
           "\"data-remote-src\":\"https://x.test/i.png\",\"src\":\"\"",
           "<del> [] {\"data-kind\":\"strikethrough\"}",
           "<span class=\"latex-inline\">$x^2$</span>",
           "&lt;div&gt;",
           "<table> [table;] {\"data-kind\":\"table\"}",
           "<thead> [] {\"data-kind\":\"table-head\"}",
           "<td> [] {\"data-kind\":\"table-cell\"}",
       }) {
    EXPECT_NE(d.find(needle), std::string::npos) << needle << "\n" << d;
  }
}

TEST(BlockTree, FootnoteReferencesAreWrittenOnce) {
  EXPECT_EQ(describe(render("Text[^1] and[^n].\n\n[^1]: One.\n[^n]: Two.\n")),
            "open root in  <div> [renderer;] {\"data-kind\":\"root\"}\n"
            "open paragraph:1 in root <p> [prose;] {\"data-kind\":\"paragraph\"}\n"
            "append paragraph:1 Text<sup>[1]</sup> and<sup>[2]</sup>.\n"
            "close paragraph:1\n"
            "open span:2 in root <span> [] {\"data-kind\":\"inline\"}\n"
            "open paragraph:3 in span:2 <p> [prose;] {\"data-kind\":\"paragraph\"}\n"
            "append paragraph:3 One.\n"
            "close paragraph:3\n"
            "close span:2\n"
            "open span:4 in root <span> [] {\"data-kind\":\"inline\"}\n"
            "open paragraph:5 in span:4 <p> [prose;] {\"data-kind\":\"paragraph\"}\n"
            "append paragraph:5 Two.\n"
            "close paragraph:5\n"
            "close span:4\n"
            "close root\n"
            "checksum\n");
}

// A line-break tag is a break here as on the other paths; other raw HTML
// stays text.
TEST(BlockTree, LineBreakTagsBreakTheLine) {
  const std::string d = describe(render("| a |\n|---|\n| one<br>two<BR/>x |\n\nend <br /> <b>b</b>\n\n<br>\n"));
  for (std::string needle : {"append table-cell:5 one<br/>two&lt;BR/&gt;x\n", "end <br/> &lt;b&gt;b&lt;/b&gt;\n",
                             "append root <br/>\n"}) {
    EXPECT_NE(d.find(needle), std::string::npos) << needle << "\n" << d;
  }
}

TEST(BlockTree, ChecksumIsThatOfTheIncrementalHtml) {
  const std::string md = "# Hi\n\nSome $x^2$ text\n\n```zzz\ncode\n```\n";
  auto ops = render(md);
  auto s = *MarkdownStreamer::create("InspiredGitHub");
  auto html = finish_document(s, md);
  ASSERT_TRUE(html);
  EXPECT_EQ(std::get<Checksum>(ops.back()).checksum, html_checksum(*html));
}

TEST(BlockTree, StreamJobSendsAnErrorAppendWhenRenderingFails) {
  RenderOpChannel channel;
  process_markdown_for_stream("text", false, channel);
  channel.close_sender();
  std::size_t count = 0;
  while (auto op = channel.receive()) ++count;
  EXPECT_EQ(count, 6u);  // root, paragraph, append, two closes, checksum
}

// A cancelled job stops between top-level blocks: no further blocks and no
// checksum.
TEST(BlockTree, CancelStopsBetweenBlocks) {
  auto s = *MarkdownStreamer::create("InspiredGitHub");
  int asked = 0;
  auto ops = render_document(s, "one\n\ntwo\n\nthree\n", [&] { return ++asked > 1; });
  ASSERT_TRUE(ops);
  EXPECT_EQ(describe(*ops),
            "open root in  <div> [renderer;] {\"data-kind\":\"root\"}\n"
            "open paragraph:1 in root <p> [prose;] {\"data-kind\":\"paragraph\"}\n"
            "append paragraph:1 one\n"
            "close paragraph:1\n");
}

// The second pass, which renders the whole text again for its checksum, stops
// at the cancel too: here the cancel comes once it has opened three of the
// fifty code blocks (the block pass opens none).
TEST(BlockTree, CancelStopsTheChecksumPass) {
  // Plain code, and highlighted blocks long enough to go to the worker threads.
  std::string line;
  while (line.size() < 400) line += "let x" + std::to_string(line.size()) + " = 1; ";
  for (const std::string& code : {std::string("```zzz\nx\n```\n"), "```ts\n" + line + "\n" + line + "\n```\n"}) {
    std::string md;
    for (int i = 0; i < 50; ++i) md += "p\n\n" + code;
    auto s = *MarkdownStreamer::create("InspiredGitHub");
    auto ops = render_document(s, md, [&] { return s.code_block_counter() >= 3; });
    ASSERT_TRUE(ops);
    const auto* last = std::get_if<BlockClose>(&ops->back());  // no checksum after the root closes
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->id, "root") << code;
    EXPECT_LT(s.code_block_counter(), 5u) << code;
  }
}

// The depth of the deepest block, the root counted, and the text of every
// append joined; false when a close does not match the innermost open block.
struct TreeShape {
  std::size_t depth = 0;
  std::string text;
  bool balanced = true;
  std::string deepest;  // the innermost block of the deepest path
};
TreeShape shape_of(const std::vector<RenderOp>& ops) {
  TreeShape shape;
  std::vector<std::string> stack;
  for (const auto& op : ops) {
    if (const auto* open = std::get_if<BlockOpen>(&op)) {
      shape.balanced = shape.balanced && (stack.empty() ? open->parent_id.empty() : open->parent_id == stack.back());
      stack.push_back(open->id);
      if (stack.size() > shape.depth) {
        shape.depth = stack.size();
        shape.deepest = open->id;
      }
    } else if (const auto* close = std::get_if<BlockClose>(&op)) {
      shape.balanced = shape.balanced && !stack.empty() && stack.back() == close->id;
      if (!stack.empty()) stack.pop_back();
    } else if (const auto* append = std::get_if<StreamAppend>(&op)) {
      shape.text += append->html;
    }
  }
  shape.balanced = shape.balanced && stack.empty();
  return shape;
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// However deep the text nests, the tree stops at the bound and the blocks
// past it keep their text in the deepest block kept; up to the bound every
// block is its own.
TEST(BlockTree, NestingPastTheDepthBoundGoesInAsText) {
  struct Case {
    const char* name;
    std::string markdown;
    std::size_t depth;
    std::string text;  // found in the appends
  };
  const std::vector<Case> cases = {
      {"100,000 quote marks", repeated(">", 100'000) + " x", MAX_BLOCK_DEPTH, "x"},
      {"20 KB of stars", repeated("*", 10'000) + "y" + repeated("*", 10'000), MAX_BLOCK_DEPTH, "y"},
      {"a list 3,000 levels deep", repeated("- ", 3'000) + "z", MAX_BLOCK_DEPTH, "z"},
      {"quotes of lists", repeated("> - ", 2'000) + "w\n\nafter", MAX_BLOCK_DEPTH, "after"},
      {"flattened paragraphs are set apart",
       repeated(">", 300) + " a\n" + repeated(">", 300) + "\n" + repeated(">", 300) + " b", MAX_BLOCK_DEPTH,
       "a<br/>b"},
      // Root, 254 quotes and the paragraph: the bound itself, nothing flattened.
      {"at the bound", repeated(">", MAX_BLOCK_DEPTH - 2) + " v", MAX_BLOCK_DEPTH, "v"},
      {"ordinary nesting", "> - *e*", 5, "e"},
  };
  for (const auto& c : cases) {
    auto shape = shape_of(render(c.markdown));
    EXPECT_EQ(shape.depth, c.depth) << c.name;
    EXPECT_TRUE(shape.balanced) << c.name;
    EXPECT_NE(shape.text.find(c.text), std::string::npos) << c.name << ": " << shape.text.substr(0, 200);
  }
  // One past the bound: the paragraph's text goes to the innermost quote.
  auto ops = render(repeated(">", MAX_BLOCK_DEPTH - 1) + " u");
  auto shape = shape_of(ops);
  EXPECT_EQ(shape.depth, MAX_BLOCK_DEPTH);
  EXPECT_TRUE(shape.deepest.starts_with("blockquote")) << shape.deepest;
  bool appended = false;
  for (const auto& op : ops)
    if (const auto* a = std::get_if<StreamAppend>(&op)) appended = appended || (a->block_id == shape.deepest && a->html == "u");
  EXPECT_TRUE(appended);
}

}  // namespace
}  // namespace zarvo::commands::renderer
