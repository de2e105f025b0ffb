// Where the code of markdown lies, whether the text comes whole or in pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "commands/renderer/code_scan.h"

namespace zarvo::commands::renderer {
namespace {

// The code of `text` read in pieces of at most `piece` bytes (0: whole), each
// range written out between brackets.
std::string code_of(std::string_view text, std::size_t piece, unsigned seed = 0) {
  CodeScan scan;
  std::mt19937 gen(seed);
  for (std::size_t at = 0; piece && at < text.size();) {
    at += seed ? std::uniform_int_distribution<std::size_t>(1, piece)(gen) : piece;
    scan.read(text.substr(0, std::min(at, text.size())), TextEnd::More);
  }
  scan.read(text, TextEnd::End);
  std::string out;
  for (const auto& r : scan.ranges()) out += "[" + std::string(text.substr(r.begin, r.end - r.begin)) + "]";
  return out;
}

TEST(CodeScan, FindsCodeWhateverThePieces) {
  struct Case {
    std::string text, code;
  } cases[] = {
      {"a `b` c ``d ` e`` f", "[`b`][``d ` e``]"},
      {"escaped \\` and `x`", "[`x`]"},
      {"an escaped backslash \\\\`then code` and \\\\\\` not", "[`then code`]"},
      {"open ` never closed\n\nnext `y`", "[`y`]"},              // a blank line first: text
      {"one ` and `` two `` three", "[`` two ``]"},              // the lone run is text, the pair a span
      {"span `over\na line` here", "[`over\na line`]"},
      {"p\n    not code\n\n    code\n\n    more\n\ntext", "[    code\n\n    more\n]"},
      {"\tcode at the start\n", "[\tcode at the start\n]"},
      {"~~~ts\n`x`\n  ~~~~\nafter `z`", "[~~~ts\n`x`\n  ~~~~\n][`z`]"},
      {"~~~\nunclosed `q`", "[~~~\nunclosed `q`]"},
      {"~~~~\n~~~\nstill\n~~~~~", "[~~~~\n~~~\nstill\n~~~~~]"},
      {"    \t  \n  \n    x", "[    x]"},
      // Only tildes (and white space) close a tilde block; indented code may
      // follow it at once.
      {"~~~\nx\n~~~ y\n   ~~~~  \n    code\nz", "[~~~\nx\n~~~ y\n   ~~~~  \n][    code\n]"},
      {"a `b\n~~~\n` c\n~~~\n", "[~~~\n` c\n~~~\n]"},  // a span does not cross a fence
      // A fence in a list item (either kind) is the item's and ends with it;
      // indented code in an item is indented past the item's content.
      {"- ~~~\n  a\n\n  b\n  ~~~\nafter `z`", "[~~~\n  a\n\n  b\n  ~~~\n][`z`]"},
      {"1. ```\n   x `y`\n   ```\n`z`", "[```\n   x `y`\n   ```\n][`z`]"},
      {"- ```\n  a\nb `c`\n", "[```\n  a\n][`c`]"},
      {"1. a\n   ```\n   b\n\n   c\n   ```\n", "[```\n   b\n\n   c\n   ```\n]"},
      {"- a\n\n      code\n\n    para `q`", "[      code\n][`q`]"},
      {"- a\nlazy\n  ~~~\n  b\n~~~\n", "[~~~\n  b\n][~~~\n]"},
      {"```\nnot read here\n```", ""},
      // Only a list numbered from 1, with text on its first line, starts in
      // a paragraph: "2)" goes on with the paragraph, and the fence after it
      // is the answer's, not an item's.
      {"text\n2) ~~~\n   ~~~~\n  a\n\n ~~~\n", "[   ~~~~\n  a\n\n ~~~\n]"},
      {"text\n1) ~~~\n   ~~~~\n  a\n\n ~~~\n", "[~~~\n   ~~~~\n][ ~~~\n]"},
      // A quote or a heading ends an item's paragraph and the item; a list
      // after a quote's paragraph does not interrupt it, the quote ends first.
      {"- a\n> q\n  ~~~\n  x\n", "[  ~~~\n  x\n]"},
      {"- a\n# h\n  ~~~\n  x\n", "[  ~~~\n  x\n]"},
      {"> a\n2) ~~~\n   x\n   ~~~\ny `z`", "[~~~\n   x\n   ~~~\n][`z`]"},
      {"> a\nb\n2) ~~~\n   x\n   ~~~\n", "[~~~\n   x\n   ~~~\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(c.text, 0), c.code) << c.text;
    for (std::size_t piece : {1u, 2u, 3u}) EXPECT_EQ(code_of(c.text, piece), c.code) << c.text << " " << piece;
    for (unsigned seed : {1u, 2u, 3u}) EXPECT_EQ(code_of(c.text, 5, seed), c.code) << c.text << " " << seed;
  }
}

// Prose is skipped several bytes at a time up to the next line end,
// backslash or backtick: one at any offset in a line is still seen, and so
// is the first byte past white space that makes a line not blank.
TEST(CodeScan, MarksAtAnyOffsetOfALineAreSeen) {
  for (std::size_t k = 0; k < 20; ++k) {
    const std::string prose(k, 'a'), white(k, ' ');
    EXPECT_EQ(code_of(prose + "`b`", 0), "[`b`]") << k;
    EXPECT_EQ(code_of(prose + "\\`b` c`", 0), "[` c`]") << k;
    EXPECT_EQ(code_of("p\n" + white + "\n    code\n", 0), "[    code\n]") << k;
    EXPECT_EQ(code_of("p\n" + white + "x\n    code\n", 0), "") << k;
    EXPECT_EQ(code_of("p\n" + prose + "\n\n    code\n", 0), "[    code\n]") << k;
  }
}

// Long runs at a line start (white space, tildes) that come in small pieces
// are read once, not again on every piece.
TEST(CodeScan, LongLineStartsInSmallPiecesStayLinear) {
  for (const std::string& text : {std::string(400000, ' ') + "x\n", std::string(400000, '~') + "\n`a`"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(text, 2), code_of(text, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

// A position is known to be code, or not, only once the text settles it.
TEST(CodeScan, AnswersOnlyWhatTheTextSettles) {
  CodeScan scan;
  std::string text = "a `b <t";
  scan.read(text, TextEnd::More);
  EXPECT_EQ(scan.is_code(0), false);
  EXPECT_EQ(scan.is_code(5), std::nullopt);  // the span may close later
  text += "`";
  scan.read(text, TextEnd::More);
  EXPECT_EQ(scan.is_code(5), std::nullopt);  // a second backtick may follow
  text += "` x";
  scan.read(text, TextEnd::More);
  EXPECT_EQ(scan.is_code(5), std::nullopt);  // "``" does not close it; a later "`" may
  text += "\n\n";
  scan.read(text, TextEnd::More);
  EXPECT_EQ(scan.is_code(5), false);
  CodeScan fenced;
  fenced.read("a `b <t", TextEnd::Fence);  // a fence comes first: no span
  EXPECT_EQ(fenced.is_code(5), false);
  CodeScan tilde;
  tilde.read("~~~\n<t", TextEnd::More);
  EXPECT_EQ(tilde.is_code(4), true);
}

}  // namespace
}  // namespace zarvo::commands::renderer
