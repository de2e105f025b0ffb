#include <gtest/gtest.h>

#include "util/regex.h"

namespace zarvo::util {
namespace {

TEST(Regex, FindsWithInlineFlagsWordBoundariesAndUnicode) {
  auto word = Regex::compile("\\bcat\\b");
  ASSERT_TRUE(word);
  EXPECT_TRUE(*word->find("the cat sat"));
  EXPECT_FALSE(*word->find("concatenate"));

  auto flags = Regex::compile("(?im)^done$");
  ASSERT_TRUE(flags);
  auto at = flags->find("x\nDONE\ny");
  ASSERT_TRUE(at && *at);
  EXPECT_EQ((*at)->start, 2u);
  EXPECT_EQ((*at)->end, 6u);

  // Unicode case folding and classes: "É" is a word character.
  auto caseless = Regex::compile("écrit", {.caseless = true});
  ASSERT_TRUE(caseless);
  EXPECT_TRUE(*caseless->find("ÉCRIT"));
  auto letters = Regex::compile("^\\w+$");
  EXPECT_TRUE(*letters->find("Éa"));

  // Look-around works.
  auto ahead = Regex::compile("foo(?=bar)");
  auto hit = ahead->find("foobaz foobar");
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->start, 7u);
}

TEST(Regex, CompileErrorsAndRunawayPatternsFailSafely) {
  auto broken = Regex::compile("(ab");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("missing closing parenthesis"), std::string::npos) << broken.error();

  // Catastrophic backtracking stops at the limit and says so, naming the
  // pattern, rather than passing for "no match"; so does a substitution.
  for (const char* pattern : {"(a+)+$", "(a+)+b"}) {
    auto runaway = Regex::compile(pattern);
    ASSERT_TRUE(runaway);
    std::string subject(42, 'a');
    subject += "cb";  // a "b" present: the quick required-letter exit does not apply
    auto stopped = runaway->find(subject);
    ASSERT_FALSE(stopped) << pattern;
    EXPECT_TRUE(stopped.error().starts_with(std::string("Pattern '") + pattern + "' is too costly to match: "))
        << stopped.error();
    auto replaced = runaway->substitute(subject, "x", true);
    ASSERT_FALSE(replaced) << pattern;
    EXPECT_TRUE(replaced.error().starts_with(std::string("Pattern '") + pattern + "'")) << replaced.error();
  }
  // Invalid UTF-8 matches nothing rather than failing.
  auto invalid = Regex::compile("a")->find("\xff" "a");
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(*invalid);
}

TEST(Regex, SubstituteReadsDollarReferencesAndEscapeIsLiteral) {
  auto re = Regex::compile("(\\w+)@(?<host>\\w+)");
  ASSERT_TRUE(re);
  EXPECT_EQ(*re->substitute("a@b c@d", "$2/${host}/$1 $$", false), "b/b/a $ c@d");
  EXPECT_EQ(*re->substitute("a@b c@d", "<$1>", true), "<a> <c>");
  EXPECT_FALSE(re->substitute("a@b", "$9", false));

  std::string literal = "a.b*(c)[d]{e}|^$\\+?#-~& x";
  auto escaped = Regex::compile(regex_escape(literal));
  ASSERT_TRUE(escaped) << escaped.error();
  auto found = escaped->find("zz" + literal);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->start, 2u);
  EXPECT_FALSE(*Regex::compile(regex_escape("a.b"))->find("axb"));
}

}  // namespace
}  // namespace zarvo::util
