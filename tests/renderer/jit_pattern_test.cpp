// Grammar patterns in their JIT form: what is rewritten and what is refused.
// (That every bundled pattern with a form finds what Oniguruma finds is
// tested beside the start filter's own comparison.)
#include <gtest/gtest.h>

#include "commands/renderer/jit_pattern.h"

namespace zarvo::commands::renderer {
namespace {

TEST(JitPattern, RewritesWhatPcre2SpellsOtherwiseAndRefusesWhatItReadsOtherwise) {
  struct Case {
    std::string oniguruma;
    std::optional<std::string> pcre2;
  } cases[] = {
      {R"(\h+|\H)", R"([0-9A-Fa-f]+|[^0-9A-Fa-f])"},
      {R"([\h_][^\H])", R"([0-9A-Fa-f_][^[:^xdigit:]])"},
      {R"(a\vb[\v])", R"(a\x0Bb[\x0B])"},
      {R"(x{,3}y{2,}z{1,2}?)", R"(x{0,3}y{2,}z{1,2}?)"},
      {R"((?i)\b(?:if|else)\b|(?-i:X))", R"((?i)\b(?:if|else)\b|(?-i:X))"},
      {R"((?<n>a)\k<n>(\()\1[[:alpha:]-]{)", R"((?<n>a)\k<n>(\()\1[[:alpha:]-]\{)"},
      {R"((<(?:[^<>]|\g<1>)*>))", R"((<(?:[^<>]|\g<1>)*>))"},
      {R"([^\x00-\x7F]\.)", R"([^\x00-\x7F]\.)"},
      {R"([-\w[^\x00-\x7F]]|[]a]|\p{Alpha}\P{upper})", R"([-\w]|[]a]|[[:alpha:]][[:^upper:]])"},
      {R"([[:punct:]x])", R"([!"#%&'()*,\-./:;?@\[\\\]_{}x])"},  // Oniguruma's, without $+<=>^`|~
      // A call from outside its group, as a copy of the group.
      {R"((?:x\g<2>)*y(z)(<(?:[^<>]|\g<2>)*>)?)", R"((?:x(<(?:[^<>]|\g<zg2>)*>))*y(z)(?<zg2><(?:[^<>]|\g<zg2>)*>)?)"},
      // A long list of words as the tree of their beginnings, where the
      // order the words are tried in cannot change what is found: no word
      // begins another, or the list is only asked whether it matches.
      {R"(\b(?:static_cast|struct|switch|sizeof|signed|short|case|const_cast|continue)\b)",
       R"(\b(?:c(?:ase|on(?:st_cast|tinue))|s(?:hort|i(?:gned|zeof)|t(?:atic_cast|ruct)|witch))\b)"},
      {R"((?!(?:if|ifdef|ifndef|else|elif|endif|define|undef|include)\b)\w+)",
       R"((?!(?:define|e(?:l(?:if|se)|ndif)|i(?:f(?:def|ndef)?|nclude)|undef)\b)\w+)"},
      {R"((?=(?=(?:if|ifdef|ifndef|else|elif|endif|define|undef|include))(b)))",
       R"((?=(?=(?:define|e(?:l(?:if|se)|ndif)|i(?:f(?:def|ndef)?|nclude)|undef))(b)))"},
      // ... or what follows refuses a longer word's going on after the shorter.
      {R"(\b(?:if|ifdef|ifndef|else|elif|endif|define|undef|include)\b)",
       R"(\b(?:define|e(?:l(?:if|se)|ndif)|i(?:f(?:def|ndef)?|nclude)|undef)\b)"},
      {R"((?i)(?<![-\w])(?:all|animation|animation-delay|align|appearance|aspect-ratio|border|border-top)(?![-\w]))",
       R"((?i)(?<![-\w])(?:a(?:l(?:ign|l)|nimation(?:-delay)?|ppearance|spect-ratio)|border(?:-top)?)(?![-\w]))"},
      {R"((?:var|void|volatile|vars|val|value|values|vec)(?![$_[:alnum:]])x)",
       R"((?:v(?:a(?:l(?:ue(?:s)?)?|r(?:s)?)|ec|o(?:id|latile)))(?![$_[:alnum:]])x)"},
      {R"(((?:abs|asin|acos|atan|atan2|sin|sinh|cos)(?!\w)))",
       R"(((?:a(?:bs|cos|sin|tan(?:2)?)|cos|sin(?:h)?)(?!\w)))"},
      {R"((abs|asin|acos|atan|atan2|sin|sinh|cos)\b\1)", R"((a(?:bs|cos|sin|tan(?:2)?)|cos|sin(?:h)?)\b\1)"},
      // ... and kept where a search would take another word first.
      {R"(\b(?:if|ifdef|ifndef|else|elif|endif|define|undef|include))",
       R"(\b(?:if|ifdef|ifndef|else|elif|endif|define|undef|include))"},
      {R"((?:a-|a-b|c|d|e|f|g|h)\b)", R"((?:a-|a-b|c|d|e|f|g|h)\b)"},  // `\b` holds between "-" and "b"
      {R"((?:a|ab|c|d|e|f|g|h)(?![ac-z]))", R"((?:a|ab|c|d|e|f|g|h)(?![ac-z]))"},
      {R"((?:a|aB|c|d|e|f|g|h)(?![a-z]))", R"((?:a|aB|c|d|e|f|g|h)(?![a-z]))"},  // "B" goes on
      {R"((?:a|ab|c|d|e|f|g|h)(?![^x]))", R"((?:a|ab|c|d|e|f|g|h)(?![^x]))"},
      {R"((?:a|ab|c|d|e|f|g|h)(?!\w)?)", R"((?:a|ab|c|d|e|f|g|h)(?!\w)?)"},
      {R"((?:a|ab|c|d|e|f|g|h)(?!\wz))", R"((?:a|ab|c|d|e|f|g|h)(?!\wz))"},
      {R"((?:x\g<1>)?(a|ab|c|d|e|f|g|h)\b)", R"((?:x(a|ab|c|d|e|f|g|h))?(?<zg1>a|ab|c|d|e|f|g|h)\b)"},  // a call has its own place
      {R"((?=(?>(?:if|ifdef|ifndef|else|elif|endif|define|undef|include))x))",
       R"((?=(?>(?:if|ifdef|ifndef|else|elif|endif|define|undef|include))x))"},
      {R"((?=(?:(?:if|ifdef|ifndef|else|elif|endif|define|undef|include)x)*+y))",
       R"((?=(?:(?:if|ifdef|ifndef|else|elif|endif|define|undef|include)x)*+y))"},
      {R"((?=(a)(?:if|ifdef|ifndef|else|elif|endif|define|undef|include)))",
       R"((?=(a)(?:if|ifdef|ifndef|else|elif|endif|define|undef|include)))"},
      {R"((?=x\g<1>(?:if|ifdef|ifndef|else|elif|endif|define|undef|include))(y))",
       R"((?=x(y)(?:if|ifdef|ifndef|else|elif|endif|define|undef|include))(?<zg1>y))"},
      {R"((?i)(?:Case|case|struct|switch|sizeof|signed|short|continue))",
       R"((?i)(?:Case|case|struct|switch|sizeof|signed|short|continue))"},
      // PCRE2 wants a look-behind's branches of one length, which a tree may not keep.
      {R"((?<!(?:static_cast|struct|switch|sizeof|signed|short|case|const_cast|continue))x)",
       R"((?<!(?:static_cast|struct|switch|sizeof|signed|short|case|const_cast|continue))x)"},
      // A greedy repeat of one character item before a look-ahead that can
      // only begin with other characters gives nothing back to it: written
      // possessive.
      {R"(([$_[:alpha:]][$_[:alnum:]]*)(?=\s*(?:=|:\s*\())|\w+(?=\s*\())",
       R"(([$_[:alpha:]][$_[:alnum:]]*+)(?=\s*(?:=|:\s*\())|\w++(?=\s*\())"},
      {R"((?i)(?:[a-z]*|x)(?==)|[0-9a-f]*(?=G))", R"((?i)(?:[a-z]*+|x)(?==)|[0-9a-f]*+(?=G))"},
      // ... and kept where the look-ahead may begin with what the repeat
      // matches, may match nothing, or is not read.
      {R"([a-z]*(?=\w*=)|[a-z]+(?=\s*)|[a-z]*(?=$)|[a-z]*(?=.)|[a-z]*?(?==))",
       R"([a-z]*(?=\w*=)|[a-z]+(?=\s*)|[a-z]*(?=$)|[a-z]*(?=.)|[a-z]*?(?==))"},
      {R"(([a-z]*)+(?==)|(?=[a-z]*)(?==))", R"(([a-z]*)+(?==)|(?=[a-z]*)(?==))"},
      {R"((?i)[0-9a-f]*(?=F))", R"((?i)[0-9a-f]*(?=F))"},  // "F" folds to "f"
      // Read otherwise by one of the two libraries.
      {R"(a{2}?)", std::nullopt},       // optional in Oniguruma
      {R"(a{1,2}+)", std::nullopt},     // repeated again in Oniguruma
      {R"([a-z[0-9]])", std::nullopt},  // a nested class
      {R"([a-z&&[^c]])", std::nullopt},
      {R"((?i)[a[^\x00-\x7F]])", std::nullopt},  // U+212A folds to "k"
      {R"([[^\x00-\x7F]])", std::nullopt},
      {R"((?i)\p{upper})", std::nullopt},
      {R"((?i)[[:^lower:]])", std::nullopt},  // takes every letter in Oniguruma
      {R"([[:^punct:]])", std::nullopt},
      {R"((?:x\g<1>)*(<[^>]*>)\1)", std::nullopt},  // the copy would shift the reference
      {R"(((?:x\g<2>)(<>))+)", std::nullopt},        // a repeat around both
      {R"([a-\w])", std::nullopt},
      {R"(a(?i)b|c)", std::nullopt},  // the option spans the alternatives in Oniguruma
      {R"((?x) a b)", std::nullopt},
      {R"((?m).)", std::nullopt},
      {R"(\K\R\X\O)", std::nullopt},
      {R"((a)\g<1>)", std::nullopt},  // a call from outside the group
      {R"(((a?)|\g<1>))", std::nullopt},  // a called group holding a group that needs no text
      {R"(\12)", std::nullopt},
      {R"((?i)\xDF)", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {R"(\uFFFF)", std::nullopt},
      {R"((?#note)a)", std::nullopt},
      {R"((a)", std::nullopt},
      // A user's grammar may hold anything.
      {R"((a)\g<99999999999>)", std::nullopt},
      {std::string(100000, '[') + "a" + std::string(100000, ']'), std::nullopt},
      {std::string(70000, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto form = ascii_pcre2_form(c.oniguruma);
    EXPECT_EQ(form ? std::optional(form->pattern) : std::nullopt, c.pcre2) << c.oniguruma;
  }
}

// PCRE2 wants one length for each branch of a look-behind, Oniguruma for
// each way through it: a look-behind that only asks whether some way
// through it ends here is spread over its ways.
TEST(JitPattern, SpreadsALookBehindThatAsksOnlyWhetherOverItsWays) {
  struct Case {
    std::string pcre2;
    std::optional<std::string> spread;
  } cases[] = {
      {R"((?<!(?:^|[^$._[:alnum:]])const)x)", R"((?<!^const|[^$._[:alnum:]]const)x)"},
      {R"(a(?<=(?:^|\W)(?:Process\.|Line\.))b|c)", R"(a(?<=^Process\.|^Line\.|\WProcess\.|\WLine\.)b|c)"},
      {R"((?<=(?:^|[^\\])\n|\)[|(])y)", R"((?<=^\n|[^\\]\n|\)[|(])y)"},
      {R"((?<=(?:a|b(?:c|d))e)(?=(?:f|g)))", R"((?<=ae|bce|bde)(?=(?:f|g)))"},
      // Bounded repeats, as each of their counts.
      {R"((?<=(?:a|b)?c)x)", R"((?<=c|ac|bc)x)"},
      {R"((?<=^|\\(?:[0-9a-f]{1,3}|.))x)", R"((?<=^|\\[0-9a-f]|\\[0-9a-f]{2}|\\[0-9a-f]{3}|\\.)x)"},
      {R"((?<=a(?:bc)??d|e{0,2}f)x)", R"((?<=ad|abcd|f|ef|e{2}f)x)"},
      {R"((?<=(?:a|bc){2})x)", R"((?<=aa|abc|bca|bcbc)x)"},
      {R"((?<=a(?:){1,2}b|c)x)", R"((?<=ab|ab|c)x)"},  // an empty group, any count of it nothing
      // Left as they are: nothing to spread, a repeated group, a capture, a
      // reference, an option set inside, a possessive or unbounded repeat,
      // a count past the bound.
      {R"((?<=a|bc)x(?:y|z))", std::nullopt},
      {R"((?<=(?:a|b)*c)x)", std::nullopt},
      {R"((?<=(?:a|bc)?+d)x)", std::nullopt},
      {R"((?<=a{1,9}b|c)x)", std::nullopt},
      {R"((?<=(a|b)c)x)", std::nullopt},
      {R"((?<=(?:a|b)\1)(x))", std::nullopt},
      {R"((?<=(?:a|b)(?i)c)x)", std::nullopt},
      {R"((?<=(?:a|b)(?:c|d)(?:e|f)(?:g|h)(?:i|j)(?:k|l)(?:m|n))x)", std::nullopt},  // 128 ways
  };
  for (const auto& c : cases) EXPECT_EQ(spread_lookbehinds(c.pcre2), c.spread) << c.pcre2;
  // A user's grammar may nest groups without end: those past a bound are left.
  std::string nested = "(?<=(?:a|c)";
  for (int k = 0; k < 200; ++k) nested += "(?:";
  nested += "b" + std::string(200, ')') + ")x";
  EXPECT_EQ(spread_lookbehinds(nested), std::nullopt);
  EXPECT_NE(spread_lookbehinds("(?<=(?:a|c)(?:(?:b)))x"), std::nullopt);
  // Such a pattern gets a JIT form, which finds what the look-behind means.
  auto jit = JitPattern::compile(R"((?<!(?:^|[^$._[:alnum:]])const)(?=\s*$))");
  ASSERT_NE(jit, nullptr);
  std::vector<std::pair<int, int>> groups;
  struct Search {
    std::string text;
    int at;  // where the match begins, -1 for none
  } searches[] = {{"const", -1}, {"x const  ", 8}, {"", 0}, {"const x = xconst", 16}, {"a.const", 7}};
  for (const auto& s : searches) {
    const auto result = jit->search(s.text, 0, s.text.size(), groups);
    EXPECT_EQ(result == JitPattern::Result::Matched ? groups[0].first : -1, s.at) << s.text;
  }
}

// A called group holding groups of its own has a form only for lines
// without the texts those groups need: Oniguruma keeps what a call captures
// in them, PCRE2 does not, so elsewhere the pattern stays with Oniguruma.
TEST(JitPattern, ACalledGroupHoldingGroupsHasAFormOnlyWithoutTheirTexts) {
  const std::string source = R"(\w+(<(?:(/\*)(?:[^*]|\*(?!/))*\*/|[^<>/]|\g<1>)*>)?\()";
  auto form = ascii_pcre2_form(source);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->absent_texts, std::vector<std::string>{"/*"});
  auto jit = JitPattern::compile(source);
  ASSERT_NE(jit, nullptr);
  using Groups = std::vector<std::pair<int, int>>;
  Groups groups;
  ASSERT_EQ(jit->search("f<a<b>c>(x)", 0, 11, groups), JitPattern::Result::Matched);
  EXPECT_EQ(groups, (Groups{{0, 9}, {1, 8}, {-1, -1}}));
  const std::string commented = "f<a</*b*/>>(x)";
  EXPECT_EQ(jit->search(commented, 0, commented.size(), groups), JitPattern::Result::Failed);
  // Called from outside, as a copy, under the same rule.
  auto copied = ascii_pcre2_form(R"((?:x\g<2>)*y(z)(<(?:(/\*)[^>]*|[^<>]|\g<2>)*>)?)");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->absent_texts, std::vector<std::string>{"/*"});
  EXPECT_EQ(copied->groups, (std::vector<int>{2, 3, 1, 2, 3}));
}

// A group called from outside it takes what the last of its call and its
// own place matched, as in Oniguruma (whose matches these are).
TEST(JitPattern, AGroupCalledFromOutsideHoldsWhatTookPartLast) {
  auto jit = JitPattern::compile(R"((?:x\g<2>)*y(z)(<(?:[^<>]|\g<2>)*>)?)");
  ASSERT_NE(jit, nullptr);
  using Groups = std::vector<std::pair<int, int>>;
  struct Case {
    std::string text;
    Groups groups;
  } cases[] = {
      {"x<a>x<b<c>>yz", {{0, 13}, {12, 13}, {5, 11}}},
      {"x<a>yz<d>", {{0, 9}, {5, 6}, {6, 9}}},
      {"yz", {{0, 2}, {1, 2}, {-1, -1}}},
  };
  Groups groups;
  for (const auto& c : cases) {
    ASSERT_EQ(jit->search(c.text, 0, c.text.size(), groups), JitPattern::Result::Matched) << c.text;
    EXPECT_EQ(groups, c.groups) << c.text;
  }
}

}  // namespace
}  // namespace zarvo::commands::renderer
