// LaTeX set aside before parsing and put back after.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/renderer/latex.h"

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
      {"\\$x^2$", "\\<span class=\"latex-inline\">$x^2$</span>"},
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
  for (auto yes : {"latex", "TeX", "math", "mathematica", "text", "context"}) EXPECT_TRUE(is_latex_language(yes)) << yes;
  for (auto no : {"json", "", "python"}) EXPECT_FALSE(is_latex_language(no)) << no;
}

}  // namespace
}  // namespace zarvo::commands::renderer
