// LaTeX set aside before parsing and put back after.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/renderer/latex.h"
#include "support/thread_cpu_time.h"

namespace zarvo::commands::renderer {
namespace {

// The text with each expression's element in place: what the page receives.
std::string rendered(std::string_view text) {
  LatexCache cache;
  auto seg = find_latex_segments(text, cache);
  return restore_placeholders(seg.text, seg.placeholders);
}

TEST(Latex, DelimitersAndTheSingleDollarTest) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"$$a+b$$", "<div class=\"latex-display\">$$a+b$$</div>"},
      {"\\[ a+b \\]", "<div class=\"latex-display\">$$a+b$$</div>"},
      {"\\( y \\)", "<span class=\"latex-inline\">$y$</span>"},
      {"$x^2$", "<span class=\"latex-inline\">$x^2$</span>"},
      {"costs $1,000.50$ now", "costs $1,000.50$ now"},
      {"$   $", "$   $"},
      {"a $word$ b", "a $word$ b"},
      {"$\\alpha$", "<span class=\"latex-inline\">$\\alpha$</span>"},
      {"$**\\bold**$", "$**\\bold**$"},
      {"$5 + $10", "<span class=\"latex-inline\">$5 +$</span>10"},
      {"$a\nb^2$", "$a\nb^2$"},
      {"$$a\nb$$", "<div class=\"latex-display\">$$a\nb$$</div>"},
      {"$a<b&c=1$", "<span class=\"latex-inline\">$a&lt;b&amp;c=1$</span>"},
      {"```\n$x^2$\n```", "```\n$x^2$\n```"},
      {"```\n$x^2$", "```\n$x^2$"},
      {"\\$x^2$", "\\$x^2$"},  // an escaped dollar opens nothing (see EscapedDollarsAreText)
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(c.text), c.expected) << c.text;
}

// Each expression is checked against the code fences with one cursor over
// them: many fences and many expressions stay linear.
TEST(Latex, ManyFencesAndExpressionsStayLinear) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "```\nc\n```\n$a^2$ ";
  LatexCache cache;
  auto start = std::chrono::steady_clock::now();
  auto seg = find_latex_segments(text, cache);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(seg.placeholders.size(), 40000u);
}

// An opening that nothing closes ("\\(" in prose about a regex) is searched
// past once, not again for each expression after it: a long answer of
// openings and expressions took seconds.
TEST(Latex, UnclosedOpeningsBeforeManyExpressionsStayLinear) {
  for (std::string_view opener : {"\\(", "\\[", "$$"}) {
    std::string text;
    for (int i = 0; i < 32000; ++i) text.append(opener).append(" $a^2$ ");
    // CPU time of this thread: what a loaded machine does meanwhile does not count.
    auto start = zarvo::testing::thread_cpu_time();
    auto found = find_latex_expressions(text);
    EXPECT_LT(zarvo::testing::thread_cpu_time() - start, std::chrono::seconds(2)) << opener;
    // "$$" pairs up with the next one, the "$a^2$" between them its source.
    EXPECT_EQ(found.size(), 32000u) << opener;
  }
}

// The one-pass scan beside the pattern it stands for: the same expressions
// (bytes, source, kind) wherever delimiters overlap, nest, stay unclosed or
// meet a fence; text that is not well-formed UTF-8 keeps the pattern's
// reading, where such a byte is no character and ends no expression's run.
TEST(Latex, ScanAgreesWithThePattern) {
  const std::string_view cases[] = {
      "$$a$$$b$", "$$$x$$", "$$ $$", "$$$$", "$$$", "$$$$$", "\\[\\]", "\\[a\\]\\]", "\\[\\[a\\]", "\\(a\\)",
      "\\(\\)x\\)", "$a$b$", "$ $", "$\n$", "$a\\(b\\)$", "\\[ $x^2$ \\]", "``` $x^2$ ```$y^2$",
      "```\\[ ``` \\]", "$$unclosed and $x^2$ and \\(y\\)", "\\[ unclosed $a_1$ \\(b\\)", "\xc3\xa9 $x^2$ \xc3\xa9",
      "$\xc3\xa9^2$", "\\(\xc3\xa9\\)", "$$\n\n$$", "a\\\\(b\\\\)", "$5 + $10", "$x^2", "x$", "\\", "$",
      "\\(a\n\nb\\)", "$a\nb^2$ $c^2$", "```\n$x$\n```\n$y^2$ ```", "$\xe2\x80\x83x^2\xe2\x80\x83$",
      "$a\xff^2$", "\xff $a^2$", "$$\xff$$ $b^2$", "\\[\xc3\\] \\(c\\)"};
  auto listed = [](const std::vector<LatexExpression>& found) {
    std::string out;
    for (const auto& e : found) {
      out += std::to_string(e.start) + "-" + std::to_string(e.end) + (e.display ? " D " : " I ");
      out.append(e.content).append("\n");
    }
    return out;
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(listed(find_latex_expressions(text)), listed(find_latex_expressions_by_pattern(text))) << text;
  }
  EXPECT_EQ(listed(find_latex_expressions("$$a$$$b$ \\(c\\)")), "0-5 D a\n9-14 I c\n");
  EXPECT_EQ(listed(find_latex_expressions("$a\xff^2$\n$b^2$")), "7-12 I b^2\n");
}

// A dollar sign after an odd run of backslashes is the author's plain "$"
// (markdown shows it so): it opens and closes no expression, and the
// formulas around it are still found.
TEST(Latex, EscapedDollarsAreText) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> sources;
  } cases[] = {
      {"It costs \\$5 and \\$10_000 with x_1.", {}},
      {"From \\$5 to $x^2$.", {"x^2"}},
      {"Pay $5 or \\$10 for x^2", {}},
      {"An escaped backslash \\\\$x^2$ then math", {"x^2"}},
      {"\\\\\\$y^2$", {}},
      {"$\\$x$ and $$a \\$ b$$", {"\\$x", "a \\$ b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> sources;
    for (const auto& e : find_latex_expressions(c.text)) sources.push_back(e.content);
    EXPECT_EQ(sources, c.sources) << c.text;
  }
  LatexCache cache;
  const auto segments = find_latex_segments("Both \\$5 and \\$10, and \\(a^2\\).", cache);
  EXPECT_EQ(segments.text, "Both \\$5 and \\$10, and LATEX_PLACEHOLDER_0.");
}

TEST(Latex, SameSourceSharesOneCacheEntryAcrossDelimiters) {
  LatexCache cache;
  auto seg = find_latex_segments("$$x=1$$ and \\[x=1\\] and $x=1$", cache);
  ASSERT_EQ(seg.placeholders.size(), 3u);
  EXPECT_EQ(seg.placeholders[0], seg.placeholders[1]);
  EXPECT_EQ(cache.size(), 2u);  // "D|x=1" and "I|x=1"
  EXPECT_EQ(seg.text, "LATEX_PLACEHOLDER_0 and LATEX_PLACEHOLDER_1 and LATEX_PLACEHOLDER_2");
}

TEST(Latex, ManyPlaceholdersRestoreInTheirOwnPlacesOnce) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 600; ++i) {
    text += "$x_{" + std::to_string(i) + "}$ ";
    expected += "<span class=\"latex-inline\">$x_{" + std::to_string(i) + "}$</span> ";
  }
  // Past the 500th expression each source must not show a second time, and
  // number 10 must not be read as number 1 followed by a zero.
  EXPECT_EQ(rendered(text), expected);
}

TEST(Latex, LanguageTest) {
  for (auto yes : {"latex", "TeX", "math", "mathematica", "textmath"}) EXPECT_TRUE(is_latex_language(yes)) << yes;
  for (auto no : {"json", "", "python", "text", "Text", "plaintext", "context"}) EXPECT_FALSE(is_latex_language(no)) << no;
}

}  // namespace
}  // namespace zarvo::commands::renderer
