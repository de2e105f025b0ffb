// The start filter of highlighting patterns: what it refuses to answer for,
// and, over every pattern of the shipped grammars, that a search trying the
// pattern only where the filter lets a match begin finds what Oniguruma's own
// search finds; and the texts a pattern's matches must hold, which rule out
// only searches that find nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/renderer/jit_pattern.h"
#include "commands/renderer/regex_prefilter.h"
#include "json/json.h"
#include "util/text.h"
#include "prefilter_searches.h"

namespace zarvo::commands::renderer {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void collect_patterns(const json::Json& node, std::set<std::string>& out) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      bool pattern_key = it.key() == "match" || it.key() == "begin" || it.key() == "end" || it.key() == "while";
      if (pattern_key && it->is_string()) {
        out.insert(it->get<std::string>());
      } else {
        collect_patterns(*it, out);
      }
    }
  } else if (node.is_array()) {
    for (const auto& item : node) collect_patterns(item, out);
  }
}

TEST(StartFilter, GivesNoFilterWhereItCannotProveOne) {
  struct Case {
    const char* source;
    bool filtered;
  } cases[] = {
      {R"(\b(?i)(abort|select|from)\b)", true},
      {R"((?i)(?<![-\w])(?:color|margin))", true},
      {R"((?<=[;}])\s*+template)", true},
      {R"(a{0,}b)", true},
      {R"(x*)", false},                     // matches the empty text anywhere
      {R"((?:abc|))", false},
      {R"(a{,3})", false},
      {R"((?!a)b?)", false},                // a negative look-ahead holds almost anywhere
      {R"((?<=[;}])\s*)", true},            // empty, but only after ';' or '}'
      {R"((?:^|(?<=[;}]))\s*+x?)", true},
      {R"(\s*(?=[;{]))", true},
      {R"((?=\W)|(?<=\W)|^|$)", true},        // not inside a word
      {R"((["'])?\1x)", false},             // back-reference before anything is consumed
      {R"((["'])\w+\1)", true},             // ... after: it cannot change the first byte
      {R"(\Gfoo)", false},                  // depends on where the search began
      {R"(foo\Kbar)", false},               // moves the match's start
      {R"((?i)ßtraße)", false},             // folds to ASCII text it does not model
      {R"((?i)[ß-ÿ]x)", false},
      {R"(\p{Alpha}+)", false},             // Unicode properties
      {R"((?x) a b )", false},              // extended syntax
      {R"((?(1)a|b)c)", false},             // conditionals
      {R"(x(*FAIL)|y)", false},             // callouts, which count across a search
      {R"(\g<n>(?<n>a))", false},           // subexpression calls
      {R"([[:alpha:]_][[:alnum:]]*)", true},
      {R"([a-z&&[^aeiou]]+)", false},       // class intersection
      {R"((?<=^|[[:]]|:]]]) )", false},     // a "[:" that is no "[:name:]" (here an inner class)
      {R"(\s*(?=[\w[^\x00-\x7F]])x)", true},  // a look-ahead's body is passed over
  };
  for (const auto& c : cases) EXPECT_EQ(analyse_pattern_start(c.source).has_value(), c.filtered) << c.source;

  // The leading assertions turn places away before the pattern is tried.
  auto keyword = analyse_pattern_start(R"((?i)(?<![-\w])(?:color|margin))");
  ASSERT_TRUE(keyword);
  std::string_view text = "xcolor -color Margin";
  std::vector<bool> starts;
  for (std::size_t at = 0; at < text.size(); ++at) starts.push_back(keyword->may_start(text, at, text.size()));
  EXPECT_FALSE(starts[1]);   // inside a word
  EXPECT_FALSE(starts[8]);   // after '-'
  EXPECT_TRUE(starts[14]);   // 'M' under case folding
  EXPECT_FALSE(starts[6]);   // ' ' begins no word
  auto bounded = analyse_pattern_start(R"(\bas\b)");
  ASSERT_TRUE(bounded);
  EXPECT_TRUE(bounded->may_start("as", 0, 2));
  EXPECT_FALSE(bounded->may_start("has", 1, 3));

  // Patterns that can match the empty text: the places their anchors and
  // look-arounds allow, the end of the text among them.
  struct Places {
    const char* source;
    std::string_view text;
    std::string allowed;  // one mark per place, the end included: '+' tried, '.' passed over
  } places[] = {
      {R"((?:^|(?<=[;}]))\s*)", "a; b}\nc", "+.+..++."},
      {R"((?<=>|\*/)\s*+)", "a>b*/c", "..+..+."},
      {R"((?=\W)|(?<=\W)|\A|\z)", "ab c-d", "+.+++++"},
      {R"(\b)", "ab c", "+.+++"},
      {R"(\B)", "ab c", ".+..."},
      {R"(\s*$)", "a \n b", ".+++.+"},
      {R"((?<![\w])\s*)", "ab c", "+..+."},
      // A negated class inside a class: past ASCII, and under case folding
      // also the letters its characters fold to (the Kelvin sign to k).
      {R"((?=[+[^\x00-\x7F]]))", "+k-\xC3\xA9", "+..++."},
      {R"((?i)(?=[+[^\x00-\x7F]]))", "+k-\xC3\xA9", "++.++."},
      // Branches of many places that share a side, as a statement's end in
      // some grammars spells it: more places than are kept apart, yet only
      // the line's start and the places before ';' and '}'.
      {R"((?=^|[;}]|;|^\s*$|^\s*(?:abstract|async|break)\b))", "a; b}\nc d", "++..+.+..."},
  };
  for (const auto& c : places) {
    auto filter = analyse_pattern_start(c.source);
    ASSERT_TRUE(filter) << c.source;
    EXPECT_TRUE(filter->matches_empty()) << c.source;
    std::string got;
    for (std::size_t at = 0; at <= c.text.size(); ++at) got += filter->may_start(c.text, at, c.text.size()) ? '+' : '.';
    EXPECT_EQ(got, c.allowed) << c.source;
  }
  // The anchors before what a pattern consumes narrow it too, also when one
  // of the alternatives leading it consumes.
  for (const char* source : {R"((?:(?:^|(?<=[;}]))|(?<=>|\*/))\s*+\w+)",
                             R"((?:(?:^|\uFFFF|(?<=[;}]))|(?<=>|\*/))\s*+(?:(?<!\w)t(?!\w)\s*+)?(?:\w+|\s*+x))"}) {
    auto led = analyse_pattern_start(source);
    ASSERT_TRUE(led) << source;
    EXPECT_FALSE(led->matches_empty()) << source;
    std::string_view code = "a;b c>d\xEF\xBF\xBF" "e";
    std::string got;
    for (std::size_t at = 0; at <= code.size(); at += at >= 7 && at < 10 ? 3 : 1)
      got += led->may_start(code, at, code.size()) ? '+' : '.';
    EXPECT_EQ(got, std::string(source).find("uFFFF") == std::string::npos ? "+.+...+..." : "+.+...++..") << source;
  }
}

// A look-behind branch that needs a text (an escape, `\\.`) lets any byte
// stand before a place; on a line without that text the branch cannot hold,
// and the places are those the other branches allow.
TEST(StartFilter, LeavesOutLookBehindBranchesWhoseTextsTheLineLacks) {
  struct Case {
    const char* source;
    std::size_t optional;  // branches left out where a line lacks their texts
    std::string_view text;
    std::string allowed;   // one mark per place, the end included: '+' tried, '.' passed over
  } cases[] = {
      {R"((?<=^|;|\\.)(?=[a-z]))", 1, "a;b c", "+.+..."},
      {R"((?<=^|;|\\.)(?=[a-z]))", 1, "a;b \\c", "+.+..+."},
      {R"((?i)(?<=^|;|\\.)(?=[a-z]))", 1, "a;B c", "+.+..."},
      // Under case folding a letter could be spelled past ASCII: kept.
      {R"((?i)(?<=^|;|x.)(?=[a-z]))", 0, "a;b Xyc", "+.+.+++."},
      // Leaving it out changes nothing the filter tells.
      {R"((?<=;|a;)(?=[a-z]))", 0, "a;b c", "..+..."},
      {R"((?<!;|\\.)(?=[a-z]))", 0, "a;b c", "+.+.+."},
  };
  for (const auto& c : cases) {
    PatternSearches searches(c.source);
    ASSERT_TRUE(searches.compiled()) << c.source;
    ASSERT_NE(searches.start(), nullptr) << c.source;
    EXPECT_EQ(searches.start()->optional_branches(), c.optional) << c.source;
    const StartFilter* filter = searches.start()->filter_for(c.text, c.text.size());
    std::string got;
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      bool tried = !filter || filter->may_start(c.text, at, c.text.size());
      got += tried ? '+' : '.';
      // Every place the pattern matches at is tried.
      auto plain = searches.plain(c.text, at, c.text.size());
      if (plain.code == static_cast<int>(at)) {
        EXPECT_TRUE(tried) << c.source << " at " << at;
      }
    }
    EXPECT_EQ(got, c.allowed) << c.source << " on " << c.text;
  }
}

// A pattern led by a run (a class, then a repeat of a class) whose match at
// a place means one at the place before, where that one is of the run too:
// a search passes over the places inside a run it has already met, but not
// the place it starts from.
TEST(StartFilter, PassesOverPlacesInsideARunItHasMet) {
  struct Case {
    const char* source;
    std::string_view text;
    std::size_t from;
    std::string tried;  // from `from` on: '+' a place the run lets be tried, '.' passed over
  } cases[] = {
      {R"(([a-z_][a-z0-9_]*)(?=\s*=))", "ab c1 = d", 0, "+.++.++++"},
      {R"(([a-z_][a-z0-9_]*)(?=\s*=))", "ab c1 = d", 1, "+++.++++"},
      {R"((?:[a-z][a-z]*+)\s)", "ab1 c", 0, "+.+++"},
      {R"([a-z][0-9a-z]+?=)", "a1b=", 0, "+.++"},  // '1' cannot begin a run: 'b' after it is tried
      // Not so led: a run that may be left out, a bounded repeat, a
      // reference to the run, another branch, a look-behind before it,
      // case folding (a class can match "ss" as one character).
      {R"(([a-z][a-z]*)?x)", "abx", 0, "+++"},
      {R"([a-z][a-z]{0,3}x)", "abx", 0, "+++"},
      {R"(([a-z][a-z]*)=\1)", "ab=ab", 0, "+++++"},
      {R"([a-z][a-z]*x|y)", "abx", 0, "+++"},
      {R"((?<=a)[a-z][a-z]*)", "abx", 0, "+++"},
      {R"((?i)[a-z][a-z]*x)", "abx", 0, "+++"},
  };
  for (const auto& c : cases) {
    PatternSearches searches(c.source);
    ASSERT_TRUE(searches.compiled()) << c.source;
    ASSERT_NE(searches.start(), nullptr) << c.source;
    ASSERT_NE(searches.start()->whole_filter(), nullptr) << c.source;
    std::string got;
    for (std::size_t at = c.from; at < c.text.size(); ++at) {
      got += searches.start()->whole_filter()->continues_a_run(c.text, at, c.from, c.text.size()) ? '.' : '+';
    }
    EXPECT_EQ(got, c.tried) << c.source << " on " << c.text << " from " << c.from;
    for (std::size_t from = 0; from <= c.text.size(); ++from) {
      auto plain = searches.plain(c.text, from, c.text.size());
      auto filtered = searches.filtered(c.text, from, c.text.size());
      EXPECT_EQ(filtered.code, plain.code) << c.source << " on " << c.text << " from " << from;
      EXPECT_EQ(filtered.groups, plain.groups) << c.source << " on " << c.text << " from " << from;
    }
  }
}

TEST(StartFilter, TriesALeadingRepeatOrRunOnlyWhereWhatFollowsCanBegin) {
  struct Case {
    const char* source;
    std::string_view text;
    std::string tried;  // per byte: '+' what follows the repeat or run may begin where it can end, '.' it cannot
  } cases[] = {
      {R"(\s*(<))", "a <b  <", ".++.+++"},
      {R"(\s*+(<)\s*(const))", "x<  <", ".++++"},
      {R"(\s++x)", "x x", ".+."},  // at least one space first
      {R"([ \t]*+(?<!\w)int)", "a int", ".++.."},
      {"\\s*x", " \xC2\xA0x", "++++"},  // past ASCII the class is not known: tried
      // Assertions before the repeat consume nothing: it still begins at the place.
      {R"((?<=[(,=])\s*(<))", "a <b  <", ".++.+++"},
      {R"((?<!\+\+|--)(?<=[=,])\s*(<)(?!\s*$))", "= <b, x", ".++...."},
      {R"((?<![:=]|^of|[^.\w]of)\s*(?=\[))", "of [a, [", "..++..++"},
      {R"(\b(?=\s)\s++x)", "x x", ".+."},
      {R"(^(?!y)\s*x)", " yx", "..+"},
      // Not so led: another branch, the repeat inside a group, a bounded
      // repeat, case folding, a back-reference.
      {R"(\s*x|y)", "a b", "+++"},
      {R"((\s*)x)", "a b", "+++"},
      {R"(\s{0,3}x)", "a b", "+++"},
      {R"((?i)\s*x)", "a b", "+++"},
      {R"(\s*(a)\1)", "b b", "+++"},
      {R"((?<=,)(\s*)x)", "a b", "+++"},
      {R"((?<=,)|\s*x)", "a b", "+++"},
      // Led by a run, in groups that close right after it.
      {R"(([a-z_][a-z0-9_]*)(?=\s*=))", "ab c1 = d", "++.+....."},
      {R"(([$_[:alpha:]][$_[:alnum:]]*)\s*(<))", "ab <c d", "++....."},  // the rest led by a repeat
      {R"([a-z][0-9a-z]+?=)", "a1b=", "+..."},  // the run takes two characters at least
      {"([a-z][a-z]*)=", "a\xC3\xA9=", "+++."},  // past ASCII the classes are not known: tried
      {R"((?:[a-z][a-z]*\.)x)", "ab.x", "++++"},  // the group goes on after the run
  };
  for (const auto& c : cases) {
    PatternSearches searches(c.source);
    ASSERT_TRUE(searches.compiled()) << c.source;
    std::string got;
    for (std::size_t at = 0; at < c.text.size(); ++at) {
      const PatternStart* start = searches.start();
      bool may = !start || (start->filter().rest_may_follow(c.text, at, c.text.size()) &&
                            start->filter().run_may_end_well(c.text, at, c.text.size()));
      got += may ? '+' : '.';
    }
    EXPECT_EQ(got, c.tried) << c.source << " on " << c.text;
    for (std::size_t from = 0; from <= c.text.size(); ++from) {
      // Searches start at characters.
      if (from < c.text.size() && (static_cast<unsigned char>(c.text[from]) & 0xC0) == 0x80) continue;
      auto plain = searches.plain(c.text, from, c.text.size());
      auto filtered = searches.filtered(c.text, from, c.text.size());
      EXPECT_EQ(filtered.code, plain.code) << c.source << " on " << c.text << " from " << from;
      EXPECT_EQ(filtered.groups, plain.groups) << c.source << " on " << c.text << " from " << from;
    }
  }
}

TEST(StartFilter, AnalysisIsBoundedInSizeAndDepth) {
  std::string deep(StartFilter::MAX_DEPTH + 10, '(');
  deep += "a";
  deep += std::string(StartFilter::MAX_DEPTH + 10, ')');
  EXPECT_FALSE(analyse_pattern_start(deep));
  std::string shallow = "((((a))))";
  EXPECT_TRUE(analyse_pattern_start(shallow));
  std::string huge(StartFilter::MAX_SOURCE_BYTES + 1, 'a');
  EXPECT_FALSE(analyse_pattern_start(huge));
}

// Lines of code as answers hold them, the sample files, and random text with
// characters past ASCII (among them ones that fold to ASCII letters).
std::vector<std::string> test_lines() {
  std::vector<std::string> lines;
  for (const char* name : {"sample.c", "sample.py", "sample.sh", "sample.ts", "sample.json"}) {
    std::string text = read_file(std::string(ZARVO_TEXTMATE_CORPUS) + "/" + name);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(at, nl - at) + "\n");
      at = nl + 1;
    }
  }
  std::string css, sql, cpp, ts;
  for (int i = 0; i < 6; ++i) css += fmt::format(".c{} {{ margin: {}px; color: #{:06x}; }} ", i, i, i * 4099);
  for (int i = 0; i < 6; ++i) sql += fmt::format("{}SUM(t{}.v) AS s{}", i ? ", " : "SELECT ", i, i);
  for (int i = 0; i < 6; ++i) cpp += fmt::format("std::vector<int> v{}{{{}, {}}}; ", i, i, i + 1);
  for (int i = 0; i < 6; ++i) ts += fmt::format("const x{}: Array<number> = [{}, {}]; ", i, i, i * 2);
  for (auto* l : {&css, &sql, &cpp, &ts}) lines.push_back(*l + "\n");
  for (const char* l : {"a { background-color: RED !important; font: 12px/1.5 \"Helvetica\" }\n",
                        "@media screen and (max-width: 600px) { div:hover::before { content: '\\201C' } }\n",
                        "select DISTINCT a.id, count(*) from users a left join t on t.x = a.y where a.z like '%q%';\n",
                        "template <typename T> struct S : public B<T> { /* c */ int f() const noexcept; };\n",
                        "export default async function* g<T extends object>(x?: T): Promise<void> { return; }\n",
                        "#!/usr/bin/env bash\n", "  \t  \n", "\n", "ſelect ßtraße KELVIN ﬀ Ǆ İstanbul ΣΑΣ\n"}) {
    lines.emplace_back(l);
  }
  std::mt19937 rng(44);
  const std::vector<std::string> pieces = {"a", "Z", "_", "0", "9", " ", "\t", "-", ".", ":", ";", "{", "}", "(",
                                           ")", "[", "]", "<", ">", "=", "\"", "'", "/", "*", "\\", "@", "#", "$",
                                           "ß", "ſ", "\xE2\x84\xAA", "ﬀ", "é", "Σ", "中", "😀", "\xEF\xBF\xBF",
                                           "select", "color", "SELECT", "int", "const", "function", "margin", "as"};
  for (int n = 0; n < 160; ++n) {
    std::string line;
    int count = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < count; ++k) line += pieces[rng() % pieces.size()];
    lines.push_back(line + "\n");
  }
  // Texts of more than one line, where a line start or end falls inside.
  const std::size_t random_start = lines.size() - 160;
  for (std::size_t n = 0; n < 40; ++n) lines.push_back(lines[random_start + n] + "\r\n" + lines[random_start + n + 1]);
  return lines;
}

// Every pattern of the shipped grammars.
std::set<std::string> grammar_patterns() {
  std::set<std::string> sources;
  auto doc = json::Json::parse(read_file(ZARVO_TM_GRAMMARS_FILE), nullptr, false);
  if (doc.is_object()) collect_patterns(doc, sources);
  return sources;
}

// A character start near the middle of a line.
std::size_t middle_of(const std::string& line) {
  std::size_t middle = line.size() / 2;
  while (middle > 0 && (static_cast<unsigned char>(line[middle]) & 0xC0) == 0x80) --middle;
  return middle;
}

// Where a line is searched from, and up to: from the start, from the middle,
// with the end of a capture's text as the limit, and at the end itself
// (where an empty match can still be found).
std::vector<std::pair<std::size_t, std::size_t>> search_ranges(const std::string& line) {
  const std::size_t middle = middle_of(line);
  return {{0, line.size()}, {middle, line.size()}, {0, middle}, {middle, middle}, {line.size(), line.size()}};
}

TEST(StartFilter, FilteredSearchFindsWhatTheSearchFindsForEveryGrammarPattern) {
  const auto sources = grammar_patterns();
  ASSERT_FALSE(sources.empty());
  const auto lines = test_lines();
  std::size_t filtered = 0, narrowed = 0, empty_filtered = 0, optional = 0, runs = 0, repeats = 0, single = 0,
              compared = 0, matched = 0;
  std::size_t passed_over = 0;
  for (const auto& source : sources) {
    PatternSearches searches(source);
    if (!searches.compiled() || !searches.start()) continue;
    ++filtered;
    narrowed += searches.start()->narrowed_forms() > 0;
    empty_filtered += searches.start()->filter().matches_empty();
    optional += searches.start()->optional_branches() > 0;
    runs += searches.start()->filter().leads_with_a_run();
    repeats += searches.start()->filter().leads_with_a_repeat();
    single += searches.start()->filter().one_character() != 0;
    const StartFilter& filter = searches.start()->filter();
    for (const auto& line : lines) {
      // A byte the search passes over at once is one no place lets through.
      for (std::size_t at = 0; at < line.size(); ++at) {
        if (!filter.never_starts(static_cast<unsigned char>(line[at]))) continue;
        ++passed_over;
        ASSERT_FALSE(filter.may_start(line, at, line.size())) << source << "\non: " << line << "at " << at;
      }
      for (auto [from, limit] : search_ranges(line)) {
        auto plain = searches.plain(line, from, limit);
        if (plain.code < -1) continue;  // the plain search gave up: nothing to agree with
        auto got = searches.filtered(line, from, limit);
        ++compared;
        ASSERT_EQ(got.code, plain.code) << source << "\non: " << line << "from " << from << " limit " << limit;
        ASSERT_EQ(got.groups, plain.groups) << source << "\non: " << line;
        if (plain.code >= 0) ++matched;
      }
    }
  }
  // The grammars' patterns are mostly filtered, and the lines meet them.
  EXPECT_GT(filtered, sources.size() / 2) << filtered << " of " << sources.size();
  EXPECT_GT(matched, compared / 20) << matched << " of " << compared;
  EXPECT_GT(narrowed, 20u);
  EXPECT_GT(empty_filtered, 100u);
  EXPECT_GT(optional, 0u);  // patterns whose look-behind branches are left out on lines lacking their texts
  EXPECT_GT(runs, 0u);      // patterns led by a run
  EXPECT_GT(repeats, 0u);   // patterns led by a repeat, tried only where what follows it can begin
  EXPECT_GT(single, 0u);    // patterns of one punctuation character, found without the library
  EXPECT_GT(passed_over, compared);  // most bytes of a line begin no match of most patterns
  std::printf("%zu of %zu patterns filtered (%zu that can match the empty text), %zu narrowed, %zu with look-behind "
              "branches left out where a line lacks their texts, %zu led by a run, %zu by a repeat, %zu of one character; "
              "%zu searches compared, %zu matched\n", filtered, sources.size(), empty_filtered, narrowed, optional, runs,
              repeats, single, compared, matched);
}

TEST(RequiredTexts, AreTheTextsEveryMatchHolds) {
  using Lists = std::vector<std::vector<std::string>>;
  struct Case {
    const char* source;
    Lists texts;
    bool folded = false;
  } cases[] = {
      {R"((?<=[;}])\s*+template\b)", {{"template"}}},
      {R"(\b(?:return|throw)\s+x)", {{"return", "throw"}, {"x"}}},
      {R"((foo)?bar)", {{"bar"}}},
      {R"(ab?c)", {{"a"}, {"c"}}},
      {R"(ab+c)", {{"ab"}, {"c"}}},
      {R"(a{2}b{,3}c{1,2}d)", {{"a"}, {"d"}}},
      {R"(x(?=\s*\())", {{"x"}, {"("}}},        // a look-ahead sees text after the start
      {R"((?!.*=>)=)", {{"="}}},                 // a negative one holds without its text
      {R"((?<=::)name)", {{"name"}}},            // a look-behind's text lies before the start
      {R"((?:a|b*)c)", {{"c"}}},
      {R"(\s+{0,1}(\[]))", {{"[]"}}},            // an interval after a quantifier is no text
      {R"((<)\g<1>>)", {{"<"}, {">"}}},          // nor a call's name
      {R"([]x]y[[:alpha:]_]z)", {{"y"}, {"z"}}},
      {R"(q[[:]|:]x|y]z)", {}},                 // "[:" there opens an inner class: not read
      {"\xC3\xA9?x", {{"x"}}},                   // a quantifier takes the whole character
      {R"(\.\*\n)", {{".*\n"}}},
      {R"((?<n>ab)|cd)", {{"ab", "cd"}}},
      {R"((?i)(?<![-\w])(?:Color|MARGIN)\s*:)", {{"color", "margin"}, {":"}}, true},
      {R"(a(?i)b)", {}},                         // options elsewhere are not read
      {R"(\w+)", {}},
      {R"(x|\d)", {}},
      {R"((?(1)a|b))", {}},
      {R"(\Qa\E)", {}},
      {R"(a\Kb)", {}},
      {R"((?x) a b)", {}},
  };
  for (const auto& c : cases) {
    auto texts = analyse_required_texts(c.source);
    EXPECT_EQ(texts.lists, c.texts) << c.source;
    EXPECT_EQ(texts.folded, c.folded) << c.source;
  }
}

// A pattern is only left unsearched where it cannot match: over every
// pattern of the shipped grammars, a search that finds a match is one the
// required texts allow, and a cursor kept over a line's searches answers
// as a new one does.
TEST(RequiredTexts, RuleOutOnlySearchesThatFindNothingForEveryGrammarPattern) {
  const auto sources = grammar_patterns();
  ASSERT_FALSE(sources.empty());
  const auto lines = test_lines();
  std::size_t with_texts = 0, compared = 0, ruled_out = 0;
  for (const auto& source : sources) {
    RequiredTexts texts = analyse_required_texts(source);
    if (texts.empty()) continue;
    PatternSearches searches(source);
    if (!searches.compiled()) continue;
    ++with_texts;
    for (const auto& raw : lines) {
      // What the searcher gives a pattern that ignores case: ASCII lowered.
      const std::string line = texts.folded ? util::ascii_lower(raw) : raw;
      const std::size_t middle = middle_of(line);
      for (auto [from, limit] : search_ranges(line)) {
        auto plain = searches.plain(raw, from, limit);
        if (plain.code < -1) continue;
        bool may = RequiredTextCursor().may_match(texts, line, from, limit);
        ++compared;
        ruled_out += !may;
        ASSERT_TRUE(may || plain.code == -1) << source << "\non: " << raw << "from " << from << " limit " << limit;
      }
      RequiredTextCursor kept;
      for (std::size_t limit : {line.size(), middle}) {
        for (std::size_t from : {std::size_t{0}, middle / 2, middle, std::size_t{1}, line.size(), std::size_t{0}}) {
          ASSERT_EQ(kept.may_match(texts, line, from, limit), RequiredTextCursor().may_match(texts, line, from, limit))
              << source << "\non: " << line << "from " << from << " limit " << limit;
        }
      }
    }
  }
  // Many patterns need texts, and the lines lack them often.
  EXPECT_GT(with_texts, sources.size() / 4) << with_texts << " of " << sources.size();
  EXPECT_GT(ruled_out, compared / 4) << ruled_out << " of " << compared;
  std::printf("%zu of %zu patterns need texts; %zu of %zu searches ruled out\n", with_texts, sources.size(), ruled_out,
              compared);
}

// A text is found only where it lies whole between `from` and `limit`,
// wherever its rarest byte is and however often its other bytes turn up.
TEST(RequiredTexts, AreFoundOnlyWhereTheyLieWhole) {
  struct Case {
    std::string text, line;
    std::size_t from, limit;
    bool found;
  } cases[] = {
      {"select", "selec selecT select", 0, 19, true},
      {"select", "selec selecT select", 13, 19, true},
      {"select", "selec selecT select", 14, 19, false},
      {"select", "selec selecT select", 0, 18, false},
      {"qa", "aaaaaaaaqa", 0, 10, true},
      {"qa", "aaaaaaaaq", 0, 9, false},
      {"aq", "qaqaq", 1, 3, true},
      {"aq", "qaqaq", 0, 2, false},
      {"e.x", "e.e.e.e.", 0, 8, false},
      {"e.x", "e.e.e.x", 0, 7, true},
      {"select", "select", 0, 6, true},
      {"aq", "qaqaq", 4, 5, false},
      {"aq", "qaqaq", 6, 5, false},
  };
  for (const auto& c : cases) {
    RequiredTexts texts{{{c.text}}, false};
    EXPECT_EQ(RequiredTextCursor().may_match(texts, c.line, c.from, c.limit), c.found)
        << c.text << " in " << c.line << " from " << c.from << " limit " << c.limit;
  }
}

TEST(UnneededLookaheads, AreTheNegativeOnesThatScanForATextWithNoGroupOfTheirOwn) {
  struct Case {
    const char* source;
    const char* without;  // none when null
    std::vector<std::vector<std::string>> texts;
  } cases[] = {
      {R"((?<![!=])(=)(?!=)(?=\s*\S)(?!\s*.*=>\s*$))", R"((?<![!=])(=)(?!=)(?=\s*\S)(?:))", {{"=>"}}},
      {R"((?!.*;)x(?!(a)*b.*c))", R"((?:)x(?!(a)*b.*c))", {{";"}}},  // taking a group out renumbers the rest
      {R"((?<=(?!.*x)a)b)", nullptr, {}},                              // a look-behind is tried before the start
      {R"((?!a)b)", nullptr, {}},                                       // it looks one character ahead
      {R"((?!\w*)b)", nullptr, {}},                                     // it needs no text
  };
  for (const auto& c : cases) {
    auto got = analyse_unneeded_lookaheads(c.source);
    ASSERT_EQ(got.has_value(), c.without != nullptr) << c.source;
    if (!got) continue;
    EXPECT_EQ(got->without, c.without);
    ASSERT_EQ(got->texts.size(), 1u) << c.source;
    EXPECT_EQ(got->texts[0].lists, c.texts) << c.source;
  }
}

// Over every pattern of the shipped grammars: where a line lacks the texts
// of each of a pattern's unneeded look-aheads, the pattern without them finds
// what the pattern finds.
TEST(UnneededLookaheads, LeaveWhatThePatternFindsForEveryGrammarPattern) {
  const auto sources = grammar_patterns();
  ASSERT_FALSE(sources.empty());
  const auto lines = test_lines();
  std::size_t patterns = 0, compared = 0, matched = 0;
  for (const auto& source : sources) {
    auto unneeded = analyse_unneeded_lookaheads(source);
    if (!unneeded) continue;
    PatternSearches whole(source), without(unneeded->without);
    if (!whole.compiled()) continue;
    ASSERT_TRUE(without.compiled()) << unneeded->without;
    ++patterns;
    for (const auto& line : lines) {
      const std::string lowered = util::ascii_lower(line);
      for (auto [from, limit] : search_ranges(line)) {
        bool lacking = std::all_of(unneeded->texts.begin(), unneeded->texts.end(), [&](const RequiredTexts& texts) {
          return !RequiredTextCursor().may_match(texts, texts.folded ? lowered : line, from, limit);
        });
        if (!lacking) continue;
        auto a = whole.plain(line, from, limit);
        auto b = without.plain(line, from, limit);
        if (a.code < -1 || b.code < -1) continue;
        ++compared;
        matched += a.code >= 0;
        ASSERT_EQ(b.code, a.code) << source << "\non: " << line << "from " << from << " limit " << limit;
        ASSERT_EQ(b.groups, a.groups) << source << "\non: " << line;
      }
    }
  }
  EXPECT_GT(patterns, 10u);
  EXPECT_GT(matched, 100u) << matched << " of " << compared;
  std::printf("%zu patterns with unneeded look-aheads; %zu searches compared, %zu matched\n", patterns, compared,
              matched);
}

TEST(UnreadGroups, BecomeNonCapturingPastTheKeptOnes) {
  struct Case {
    std::string source;
    std::size_t kept;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"(a)(b)(c)", 1, "(a)(?:b)(?:c)"},
      {"(a)(b)(c)", 0, "(?:a)(?:b)(?:c)"},
      {"(a)(b)", 5, "(a)(b)"},
      {R"([(](x)\((y))", 0, R"([(](?:x)\((?:y))"},  // a bracket in a class or escaped is no group
      {"[]()](x)[^]()](y)", 1, "[]()](x)[^]()](?:y)"},
      {"[[:alpha:]](x)", 0, "[[:alpha:]](?:x)"},
      {"([[]]()])", 0, "(?:[[]]()])"},  // a ']' first in an inner class is text too
      {"(?:a)(?=(b))(?<!c)(?<=(d))(e)", 2, "(?:a)(?=(b))(?<!c)(?<=(d))(?:e)"},
      {"(?i:(a))(?i)(b)", 1, "(?i:(a))(?i)(?:b)"},
      {"(a)(b)?(c)*(d)+(e){2}((f))", 0, "(?:a)(b)?(c)*(d)+(e){2}(?:(?:f))"},  // a repeated group keeps its bracket
      {R"(((?<=\W)|\s)?x)", 0, R"(((?<=\W)|\s)?x)"},
      {"(a))(b)", 0, "(a))(b)"},  // not understood: stays whole
      // Patterns that name groups themselves, or that are not understood, stay whole.
      {R"((a)\1(b))", 0, R"((a)\1(b))"},
      {R"((a)\k<1>(b))", 0, R"((a)\k<1>(b))"},
      {R"((a)\g<1>(b))", 0, R"((a)\g<1>(b))"},
      {"(?<n>a)(b)", 0, "(?<n>a)(b)"},
      {"(?(1)a|b)(c)", 0, "(?(1)a|b)(c)"},
      {"(?#(x))(a)", 0, "(?#(x))(a)"},
      {"(?x)(a) # (b)", 0, "(?x)(a) # (b)"},
      {"(?ix:(a))", 0, "(?ix:(a))"},
      {"[(a)", 0, "[(a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_unread_groups(c.source, c.kept), c.expected) << c.source;
}

// Making groups past the kept ones non-capturing leaves every match where
// it was, with the kept groups' ranges.
TEST(UnreadGroups, LeaveTheMatchAndTheKeptGroupsForEveryGrammarPattern) {
  const auto sources = grammar_patterns();
  ASSERT_FALSE(sources.empty());
  const auto lines = test_lines();
  std::size_t changed = 0, matched = 0;
  for (const auto& source : sources) {
    const std::size_t kept = source.size() % 3;  // some patterns keep none, others one or two
    const std::string fewer_source = without_unread_groups(source, kept);
    if (fewer_source == source) continue;
    ++changed;
    PatternSearches whole(source), fewer(fewer_source);
    ASSERT_EQ(fewer.compiled(), whole.compiled()) << fewer_source;
    if (!whole.compiled()) continue;
    if (kept > 0) {
      PatternSearches none_kept(without_unread_groups(source, 0));
      ASSERT_TRUE(none_kept.compiled()) << without_unread_groups(source, 0);
    }
    for (const auto& line : lines) {
      auto expected = whole.plain(line, 0, line.size());
      if (expected.code < -1) continue;  // the search gave up: nothing to agree with
      auto got = fewer.plain(line, 0, line.size());
      ASSERT_EQ(got.code, expected.code) << fewer_source << "\non: " << line;
      if (expected.code < 0) continue;
      ++matched;
      // Groups past the kept ones may still capture (a repeated one), unread.
      expected.groups.resize(std::min(expected.groups.size(), kept + 1));
      got.groups.resize(std::min(got.groups.size(), kept + 1));
      ASSERT_EQ(got.groups, expected.groups) << fewer_source << "\non: " << line;
    }
  }
  EXPECT_GT(changed, sources.size() / 10) << changed << " of " << sources.size();
  EXPECT_GT(matched, 1000u);
}

TEST(FoldingInLookbehinds, IsLeftOutOnlyWhereItCannotChangeTheClass) {
  struct Case {
    const char* source;
    const char* rewritten;  // null: left as it is
  } cases[] = {
      {R"((?i)(?<![-\w])(?:color|margin))", R"((?i)(?-i:(?<![-\w]))(?:color|margin))"},
      {R"((?i)a(?<=[.])|(?<![-:@\w])b)", R"((?i)a(?-i:(?<=[.]))|(?-i:(?<![-:@\w]))b)"},
      {R"((?<![-\w])x)", nullptr},          // no folding
      {R"((?i)(?<=[a-z])x)", nullptr},       // letters fold
      {R"((?i)(?<![^-\w])x)", nullptr},     // a negated class holds what folds
      {R"((?i)(?<![+-/])x)", nullptr},       // a range
      {R"((?i)(?<![\h])x)", nullptr},       // an escape of letters
      {R"((?i)(?<![-\w]{2}))", nullptr},    // not one class alone
      {R"((?i)\(?<![-\w])x)", nullptr},     // an escaped parenthesis
      {R"((?i)[(?<![-\w])]x)", nullptr},    // inside a class
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_folding_in_lookbehinds(c.source), c.rewritten ? c.rewritten : c.source) << c.source;
  }
}

// Over every pattern of the shipped grammars that has such look-behinds:
// the pattern kept apart from the folding there finds what it finds, on the
// test lines and after every character there is.
TEST(FoldingInLookbehinds, LeavesWhatThePatternFindsForEveryGrammarPattern) {
  const auto sources = grammar_patterns();
  ASSERT_FALSE(sources.empty());
  const auto lines = test_lines();
  std::size_t patterns = 0, compared = 0, matched = 0;
  std::set<std::string> lookbehinds;
  for (const auto& source : sources) {
    const std::string rewritten = without_folding_in_lookbehinds(source);
    if (rewritten == source) continue;
    PatternSearches whole(source), kept_apart(rewritten);
    if (!whole.compiled()) continue;
    ASSERT_TRUE(kept_apart.compiled()) << rewritten;
    ++patterns;
    for (const auto& line : lines) {
      for (auto [from, limit] : search_ranges(line)) {
        auto a = whole.plain(line, from, limit);
        auto b = kept_apart.plain(line, from, limit);
        if (a.code < -1 || b.code < -1) continue;
        ++compared;
        matched += a.code >= 0;
        ASSERT_EQ(b.code, a.code) << source << "\non: " << line << "from " << from << " limit " << limit;
        ASSERT_EQ(b.groups, a.groups) << source << "\non: " << line;
      }
    }
    for (std::size_t at = rewritten.find("(?-i:"); at != std::string::npos; at = rewritten.find("(?-i:", at + 1)) {
      lookbehinds.insert(rewritten.substr(at + 5, rewritten.find("])", at) + 2 - at - 5));
    }
  }
  EXPECT_GT(patterns, 10u);
  EXPECT_GT(matched, 100u) << matched << " of " << compared;
  // Each such look-behind, with and without folding, after every character.
  // ('!' folds to nothing else.)
  for (const auto& lookbehind : lookbehinds) {
    PatternSearches folded("(?i)" + lookbehind + "!"), unfolded(lookbehind + "!");
    ASSERT_TRUE(folded.compiled() && unfolded.compiled()) << lookbehind;
    std::string text;
    for (std::uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      text.clear();
      if (cp < 0x80) {
        text += static_cast<char>(cp);
      } else if (cp < 0x800) {
        text += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
      } else if (cp < 0x10000) {
        text += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
      } else {
        text += {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
                 static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      }
      text += '!';
      const std::size_t at = text.size() - 1;
      ASSERT_EQ(folded.plain(text, at, text.size()).code, unfolded.plain(text, at, text.size()).code)
          << lookbehind << " after U+" << fmt::format("{:04X}", cp);
    }
  }
  EXPECT_GE(lookbehinds.size(), 2u);
  std::printf("%zu patterns with look-behinds kept apart from folding (%zu distinct); %zu searches compared, %zu "
              "matched\n", patterns, lookbehinds.size(), compared, matched);
}

// Every pattern with a JIT form, on the ASCII lines among the test lines and
// a few more (vertical tabs, hex digits, brackets of every kind): the JIT
// finds what Oniguruma finds, with the same groups, wherever neither gave up.
TEST(JitPattern, FindsWhatOnigurumaFindsForEveryGrammarPattern) {
  auto sources = grammar_patterns();
  ASSERT_FALSE(sources.empty());
  const std::size_t from_grammars = sources.size();
  // Each class and escape the forms spell otherwise or keep, alone and
  // repeated, so that every ASCII character is tried against it.
  for (const char* item : {R"(\p{Alnum})", R"(\p{Alpha})", R"(\p{Digit})", R"(\p{Lower})", R"(\p{Space})", R"(\p{Upper})",
                           R"(\p{XDigit})", R"(\P{Alpha})", R"([[:punct:]])", R"([[:word:]])", R"([[:graph:]])",
                           R"([[:print:]])", R"([[:cntrl:]])", R"([[:blank:]])", R"([[:space:]])", R"([[:^alpha:]])",
                           R"([[:ascii:]])", R"(\s)", R"(\S)", R"(\w)", R"(\W)", R"(\d)", R"(\D)", R"(\h)", R"(\H)",
                           R"(\v)", R"([\h\v])", R"([^\H])", R"((?i)[a-z])", R"((?i)[^a-z])", R"((?i)[[:upper:]])",
                           R"((?i)[[:lower:]])", R"((?i)[^[:upper:]])", R"(.)", R"(\b.)", R"(\B.)", R"($)", R"(^.)",
                           R"([-\w[^\x00-\x7F]])", R"([^\w[^\x00-\x7F]])", R"((?i)[^\H])", R"((?i)[[:^alpha:]])"}) {
    sources.insert(item);
    sources.insert(std::string("(") + item + ")+");
  }
  std::vector<std::string> lines;
  for (auto& line : test_lines()) {
    if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      lines.push_back(std::move(line));
    }
  }
  for (const char* l : {"key: [1, 2.5e-3, true, null] # note\t\x0b\f\r tabs, a vertical one\n",
                        "  - item: &anchor !!str 'text' | > {a: b} 0xDEADbeef #abc123\n",
                        "<div class=\"a\" data-x='1'><!-- c --><script>if (a < b && c) {}</script></div>\n",
                        "fn main() -> Result<(), Box<dyn Error>> { let x = r#\"raw\"#; println!(\"{x:?}\"); }\n",
                        "$ echo \"${HOME}/bin\" | grep -E '^[a-z]+$' && exit 0; if [[ -n $x ]]; then :; fi\n",
                        "diff --git a/x b/x\n", "@@ -1,3 +1,4 @@ ctx\n", "+added\n", "FROM debian:12 AS b\n",
                        "all: $(OBJS) ; $(CC) -o $@ $^ -L. -lm\n", "[section.sub] v = 1979-05-27T07:32:00Z\n",
                        "**bold** _em_ `code` [link](http://x.example/a?b=c&d=e) <https://a.example>\n",
                        "}}}]]))) ;;; ,,, ... ::: ??? !!! ||| &&& === !== <=> >>= ->* ~ ^ % @\n",
                        "std::map<std::string, std::vector<int>>::iterator it{m.begin()}; a::b<c<d>>::e f(g);\n",
                        "template <class T> requires C<T> T::U h(const A<B>& x) noexcept { return X<Y>::z<W>(x); }\n",
                        "ns::Tmpl<int, \"s\", '>'>::type v{1}; auto p = new ns::Q<R /* <c> */>{}; operator<<(o);\n",
                        // Letters some characters past ASCII fold to under case folding.
                        "class first{offset:file} .flex-ffi, #stuff>ffl (ss) st ff fi fl SS St FF Fi fL ssx ffx stx\n"}) {
    lines.emplace_back(l);
  }
  std::string every_character;  // each ASCII character but NUL, for the classes
  for (int c = 1; c < 0x80; ++c) every_character += static_cast<char>(c);
  lines.push_back(every_character + "\n");
  std::size_t patterns = 0, compared = 0, matched = 0;
  std::vector<std::pair<int, int>> groups;
  for (const auto& source : sources) {
    auto jit = JitPattern::compile(source);
    if (!jit) continue;
    PatternSearches oniguruma(source);
    ASSERT_TRUE(oniguruma.compiled()) << "only PCRE2 compiles " << source;
    ++patterns;
    for (const auto& line : lines) {
      for (auto [from, limit] : search_ranges(line)) {
        auto theirs = oniguruma.plain(line, from, limit);
        auto ours = jit->search(line, from, limit, groups);
        if (theirs.code < -1 || ours == JitPattern::Result::Failed) continue;
        ++compared;
        ASSERT_EQ(ours == JitPattern::Result::Matched, theirs.code >= 0)
            << source << "\non: " << line << "from " << from << " limit " << limit;
        if (theirs.code < 0) continue;
        ++matched;
        ASSERT_EQ(groups, theirs.groups) << source << "\non: " << line << "from " << from << " limit " << limit;
      }
    }
  }
  // Most patterns have a form: the C++ grammar's declarations among them.
  EXPECT_GT(patterns, from_grammars / 2);
  EXPECT_GT(matched, 10000u) << matched << " of " << compared;
  std::printf("%zu of %zu patterns with a JIT form; %zu searches compared, %zu matched\n", patterns, sources.size(),
              compared, matched);
}

// Under case folding Oniguruma lets a class holding letters past ASCII take
// "ss", "st", "ff", "fi", "fl", "ffi" or "ffl" as one character. Every
// pattern given a JIT form finds what Oniguruma finds on every text of up to
// six of those letters (and a few others), and the forms that would not are
// refused.
TEST(JitPattern, AFoldedClassHoldingLettersPastAsciiFindsWhatOnigurumaFinds) {
  // Text past ASCII inside a class takes "k" and "s" alone under folding
  // (U+212A, U+017F), and the letters of U+00DF and the ligatures together.
  const char* refused[] = {R"((?i)[\w]x)", R"((?i)[-\w]s)", R"((?i)([[:alpha:]])(t))", R"((?i)[\w]{1,2}x)",
                           R"((?i)[\w]?l)", R"((?i)[\H]+i)", R"((?i)(?=[\w]x))",
                           R"((?i)(?=[a-jl-z[^\x00-\x7F]])x)", R"((?i)[a-z[^\x00-\x7F]]x)",
                           R"((?i)(?=[^a[^\x00-\x7F]])x)", R"((?i)(?=(?:[-\w]|y)z)x)", R"((?i)(?=([-\w]))x)",
                           R"((?i)(?=(?:[-\w]|y)+)x)"};
  for (const char* source : refused) EXPECT_EQ(JitPattern::compile(source), nullptr) << source;
  std::vector<std::pair<int, int>> groups;
  // Each kept form, on every text of up to `length` of `alphabet`.
  auto compare = [&](const std::vector<const char*>& kept, std::string_view alphabet, std::size_t length) {
    std::vector<std::string> texts = {""};
    for (std::size_t n = 0, begin = 0; n < length; ++n) {
      const std::size_t end = texts.size();
      for (std::size_t k = begin; k < end; ++k) {
        for (char c : alphabet) texts.push_back(texts[k] + c);
      }
      begin = end;
    }
    for (const char* source : kept) {
      auto jit = JitPattern::compile(source);
      ASSERT_NE(jit, nullptr) << source;
      PatternSearches oniguruma(source);
      ASSERT_TRUE(oniguruma.compiled()) << source;
      for (const auto& text : texts) {
        auto theirs = oniguruma.plain(text, 0, text.size());
        auto ours = jit->search(text, 0, text.size(), groups);
        ASSERT_NE(ours, JitPattern::Result::Failed) << source << " on " << text;
        ASSERT_EQ(ours == JitPattern::Result::Matched, theirs.code >= 0) << source << " on " << text;
        if (theirs.code >= 0) {
          ASSERT_EQ(groups, theirs.groups) << source << " on " << text;
        }
      }
    }
  };
  compare({R"((?i)(?<![-\w])fi(?![-\w]))", R"((?i)([\w]+)(s)x)", R"((?i)([-\w]*?)(f)(l?))", R"((?i)(?=[\w]+x)\w)",
           R"((?i)(?!s|[\w])x|[\w]++)", R"((?i)([[:alnum:]_]+)i)"},
          "sStfiLx-", 6);
  compare({R"((?i)(?=[\&*+>A-\[a-z|~[^\x00-\x7F]])(.))", R"((?i)(?=[#.](?:[-\w]|\\.))(..))",
           R"((?i)(.)(?=#|(?:f|[-a-z[^\x00-\x7F]])))", R"((?<=^|[#;]|\\(?:\h{1,3}|.))(.))"},
          "sSkKfi#.\\-", 5);
}

// A place tried alone gets only a share of the search's retries; one that
// needs more (nested repeats backtracking over a long run) hands the rest of
// the line to the plain search, which must still give the plain answer.
TEST(StartFilter, APlaceNeedingMoreThanItsShareGoesToThePlainSearch) {
  const std::string run(24, 'a');
  const std::vector<std::string> lines = {run + " c " + run + "b", "x " + run + "b", run + " " + run, "ab aab c"};
  for (const std::string source : {R"(\b(a+)+b)", R"(\b(?:a|aa)+(b))", R"((?<![\w-])(a*)*b)"}) {
    for (unsigned long attempt_limit : {1ul, 10ul, 1000000ul / StartFilter::MAX_ATTEMPTS, 100000ul}) {
      PatternSearches searches(source, attempt_limit);
      ASSERT_TRUE(searches.compiled()) << source;
      ASSERT_NE(searches.start(), nullptr) << source << " should get a filter";
      for (const auto& line : lines) {
        auto plain = searches.plain(line, 0, line.size());
        auto got = searches.filtered(line, 0, line.size());
        EXPECT_EQ(got.code, plain.code) << source << " on " << line << " at limit " << attempt_limit;
        EXPECT_EQ(got.groups, plain.groups) << source << " on " << line << " at limit " << attempt_limit;
      }
    }
  }
}

// Once a second place close behind a failed first one is let through, the
// rest of the line goes to one search under one place's retries: its answer
// must be the place-by-place walk's, where the search runs out of retries
// (nested repeats over a long run), where it could stop at a place the walk
// does not try, behind look-behinds, for empty matches up to the end, with
// narrowed forms, past multi-byte characters, and under every share of
// retries a place may get.
TEST(StartFilter, OneSearchFromClosePlacesAnswersAsThePlaceByPlaceWalk) {
  const std::string run(24, 'a');
  struct Case {
    std::string source;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {R"(\b(a+)+b)", {"a a a " + run + " c " + run + "b", "a a " + run + "b a ab", "a a a a"}},
      {R"((?<![\w-])(a*)*b)", {"a a a " + run + " " + run, "a a -ab ab", "a a " + run + "b"}},
      {R"((?<=[;{ ])\s*(\w+)(?=\())", {"; ; ;  f(x)", "{ a b c d(", ";;;;"}},
      {R"(\b(?:if|in|int|else|enum|for|do|while|case|char)\b)", {"i i in x int", "e en enu enum", "d o do"}},
      {R"((?=\w)\b(x)?)", {"a b x c", "- - -", "é é x"}},
      {R"(\s*$)", {"a b c   ", "a  b"}},
      {R"((?<!\w)(\w)\w*b)", {"é é é ab", "ü ü ü", "x y éb"}},
  };
  std::size_t compared = 0, matched = 0;
  for (const auto& c : cases) {
    for (unsigned long attempt_limit : {1ul, 10ul, 1000000ul / StartFilter::MAX_ATTEMPTS, 100000ul}) {
      PatternSearches searches(c.source, attempt_limit);
      ASSERT_TRUE(searches.compiled()) << c.source;
      ASSERT_NE(searches.start(), nullptr) << c.source << " should get a filter";
      for (const auto& line : c.lines) {
        for (auto [from, limit] : search_ranges(line)) {
          auto walked = searches.place_by_place(line, from, limit);
          auto got = searches.filtered(line, from, limit);
          ++compared;
          matched += walked.code >= 0;
          EXPECT_EQ(got.code, walked.code) << c.source << " on " << line << " from " << from << " limit " << limit
                                           << " at limit " << attempt_limit;
          EXPECT_EQ(got.groups, walked.groups) << c.source << " on " << line << " at limit " << attempt_limit;
        }
      }
    }
  }
  EXPECT_GT(matched, compared / 4) << matched << " of " << compared;
  // \G holds only where a search begins: such a pattern is never filtered,
  // so never searched from a later place as if it began there.
  PatternSearches anchored(R"(\G\s*(\w+))");
  ASSERT_TRUE(anchored.compiled());
  EXPECT_EQ(anchored.start(), nullptr);

  // Every grammar pattern on the test lines, under the highlighter's share
  // and under the smallest.
  const auto sources = grammar_patterns();
  const auto lines = test_lines();
  std::size_t grammar_compared = 0;
  for (const auto& source : sources) {
    for (unsigned long attempt_limit : {1ul, 1000000ul / StartFilter::MAX_ATTEMPTS}) {
      PatternSearches searches(source, attempt_limit);
      if (!searches.compiled() || !searches.start()) break;
      for (const auto& line : lines) {
        for (auto [from, limit] : search_ranges(line)) {
          auto walked = searches.place_by_place(line, from, limit);
          auto got = searches.filtered(line, from, limit);
          ++grammar_compared;
          ASSERT_EQ(got.code, walked.code) << source << "\non: " << line << "from " << from << " limit " << limit;
          ASSERT_EQ(got.groups, walked.groups) << source << "\non: " << line;
        }
      }
    }
  }
  EXPECT_GT(grammar_compared, compared);
  std::printf("%zu searches of the cases compared (%zu matched), %zu of grammar patterns\n", compared, matched,
              grammar_compared);
}

// A line's patterns share one region, and the searches leave clearing it to
// the library: a pattern of few groups searched in a region a pattern of many
// filled reads its own groups alone, those that took no part unset, whether
// the places tried before its match failed or not.
TEST(StartFilter, ASharedRegionReadsThePatternsOwnGroups) {
  PatternSearches wide(R"(\b(a)(b)(c)(d)(e)(f)(g)(h)(i)(j))");
  ASSERT_TRUE(wide.compiled());
  const std::string letters = "abcdefghij";
  struct Case {
    std::string source, line;
  };
  const std::vector<Case> cases = {
      {R"(\b(x)(w)|\b(y)(z)?)", "xq y"},  // a place tried and failed, then a match leaving groups unset
      {R"(\b(x)(w)|\b(y)(z)?)", "yz"},    // the second branch's groups all set
      {R"(\b(?:(x)|(y))\b)", "w y x"},     // group 1 unset
      {R"(\b(x)(w)|\b(y)(z)?)", "xq"},    // a place tried, and no match
      {";", "a;b"},                       // a match found without the library: the region has its one group
  };
  for (const auto& c : cases) {
    PatternSearches narrow(c.source);
    ASSERT_TRUE(narrow.compiled()) << c.source;
    ASSERT_NE(narrow.start(), nullptr) << c.source << " should get a filter";
    ASSERT_EQ(wide.filtered(letters, 0, letters.size()).groups.size(), 11u);
    auto got = narrow.filtered_in_region_of(wide, c.line, 0, c.line.size());
    auto expected = narrow.plain(c.line, 0, c.line.size());
    EXPECT_EQ(got.code, expected.code) << c.source << " on " << c.line;
    EXPECT_EQ(got.groups, expected.groups) << c.source << " on " << c.line;
  }
}

// The pattern has a filter, and searching through it from every place of
// `text` finds what the plain search finds.
void expect_filter_finds_what_the_search_finds(const char* source, const std::string& text) {
  PatternSearches searches(source);
  ASSERT_TRUE(searches.compiled()) << source;
  ASSERT_NE(searches.start(), nullptr) << source;
  for (std::size_t from = 0; from <= text.size(); ++from) {
    auto plain = searches.plain(text, from, text.size());
    auto filtered = searches.filtered(text, from, text.size());
    EXPECT_EQ(filtered.code, plain.code) << source << " from " << from;
    EXPECT_EQ(filtered.groups, plain.groups) << source << " from " << from;
  }
}

// "\x" with no hex digit is the code 0 to the library, so in a class it
// begins a range ("[a\x-z]" holds "@"); at the pattern's end it is the letter.
TEST(StartFilter, AHexEscapeWithoutDigitsStartsARangeInAClass) {
  std::string text = "-- @b Ab #_x";
  text += '\0';
  text += '!';
  for (const char* source : {R"([a\x-z]b)", R"([A\x-Z_a-z]\w*)", R"(\x!)", R"(#_\x)"}) {
    expect_filter_finds_what_the_search_finds(source, text);
  }
}

// A comment runs to its first ")" not escaped, as Oniguruma reads it: an
// escaped one inside is the comment's own text, not the end of a group.
TEST(StartFilter, AnEscapedParenthesisDoesNotEndAComment) {
  for (const std::string& text : {std::string("ac abc ab)c xb)c\n"), std::string("\0*(<)(%?:sux]*\0const xturn|[yY&| ", 33)}) {
    for (const char* source : {"[{(?Pp\x01lau: #0]]*(?#(?i-(?<![-\\weturn|ZYlet,:=>?^|]|[]]?<![-\\weturn|ZY&(*,:=>?^|}|[]\\)[eimno](--)|W^",
                               R"([{(]]*(?#(\)[e](--)|W^)", R"(a(?#x\)b)c)", R"((?<=a)(?#\)b)c|x)"}) {
      expect_filter_finds_what_the_search_finds(source, text);
    }
  }
}

TEST(StartFilter, TakesAPatternOfOnePunctuationCharacterWhereverTheTextHoldsIt) {
  struct Case {
    const char* source;
    char one;
  } cases[] = {
      {";", ';'}, {R"(\{)", '{'}, {"}", '}'}, {"]", ']'}, {R"(\.)", '.'}, {",", ','},
      // Not so: a letter (case folding), meta characters, an escaped
      // letter, two characters, a comment sign under extended syntax.
      {"a", 0}, {".", 0}, {"$", 0}, {"{", 0}, {R"(\n)", 0}, {";;", 0}, {"#", 0},
  };
  const std::string text = "a;{}.,\n;\xC3\xA9}";
  for (const auto& c : cases) {
    PatternSearches searches(c.source);
    ASSERT_TRUE(searches.compiled()) << c.source;
    EXPECT_EQ(searches.start() ? searches.start()->filter().one_character() : 0, c.one) << c.source;
    for (std::size_t from = 0; from <= text.size(); ++from) {
      if (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) continue;
      for (std::size_t limit : {from, text.size()}) {
        auto plain = searches.plain(text, from, limit);
        auto filtered = searches.filtered(text, from, limit);
        EXPECT_EQ(filtered.code, plain.code) << c.source << " from " << from << " limit " << limit;
        EXPECT_EQ(filtered.groups, plain.groups) << c.source << " from " << from << " limit " << limit;
      }
    }
  }
  // Every punctuation character, as itself and escaped: one taken as a
  // character is what the library finds, from every place of a text of
  // every ASCII character (an escape such as \< or \` is no anchor here).
  std::string ascii;
  for (char c = 1; c < 0x7F; ++c) ascii += c;
  std::size_t taken = 0;
  for (unsigned char c = 1; c < 0x7F; ++c) {
    if (!std::ispunct(c)) continue;
    for (std::string source : {std::string(1, static_cast<char>(c)), "\\" + std::string(1, static_cast<char>(c))}) {
      PatternSearches searches(source);
      if (!searches.compiled() || !searches.start() || !searches.start()->filter().one_character()) continue;
      ++taken;
      for (std::size_t from = 0; from < ascii.size(); ++from) {
        auto plain = searches.plain(ascii, from, ascii.size());
        auto filtered = searches.filtered(ascii, from, ascii.size());
        EXPECT_EQ(filtered.code, plain.code) << source << " from " << from;
        EXPECT_EQ(filtered.groups, plain.groups) << source << " from " << from;
      }
    }
  }
  EXPECT_GT(taken, 40u);  // most of the 32 characters, plain and escaped
}

// Options standing alone reach to the end of their group, over its later
// alternatives: "a(?i)b|c" is "a(?i:b|c)", not "a(?i)b" or "c". The search
// through the filter, and through its narrowed forms, finds what the plain
// search finds from every place.
TEST(StartFilter, OptionsStandingAloneReachToTheEndOfTheirGroup) {
  struct Case {
    std::string source;
    std::string_view text;
  } cases[] = {
      // Found by fuzzing: ": " is a match only as the pattern's class then " ".
      {"[{(?Pp\x01late|mrrfin|r: #0]]*(?i)(?<![-\\w%?:])`coloc| ", "a-b color: as select(x)"},
      {"x(?i)b| ", "a b xB"},
      {"(?:y|x(?i)b| )z", "a z xbz"},
      // A narrowed form leaves an alternative out after it, so the options
      // leading it still reach the ones after.
      {"(?:x1|x2|x3|x4|x5|x6|x7|(?i)ab|cd)", "a qcd abX"},
      {"q(?:x1|x2|x3|x4|x5|x6|x7|(?i)ab|cd)", "a qcd qAB"},
      {"(?:a1|a2|a3|a4|a5|a6|a7|a8|ab(?i)x|cd)", "a cd abX"},
  };
  for (const auto& c : cases) {
    PatternSearches searches(c.source);
    ASSERT_TRUE(searches.compiled()) << c.source;
    ASSERT_NE(searches.start(), nullptr) << c.source;
    for (std::size_t from = 0; from <= c.text.size(); ++from) {
      auto plain = searches.plain(c.text, from, c.text.size());
      auto filtered = searches.filtered(c.text, from, c.text.size());
      EXPECT_EQ(filtered.code, plain.code) << c.source << " from " << from;
      EXPECT_EQ(filtered.groups, plain.groups) << c.source << " from " << from;
    }
  }
}

// From every place of the text, the filtered search finds what the plain one does.
void filtered_finds_what_plain_finds(const std::string& source, std::string_view text) {
  PatternSearches searches(source);
  ASSERT_TRUE(searches.compiled()) << source;
  if (!searches.start()) return;  // no filter is always right
  for (std::size_t from = 0; from <= text.size(); ++from) {
    auto plain = searches.plain(text, from, text.size());
    auto filtered = searches.filtered(text, from, text.size());
    EXPECT_EQ(filtered.code, plain.code) << source << " from " << from;
    EXPECT_EQ(filtered.groups, plain.groups) << source << " from " << from;
  }
}

// Found by fuzzing: under case folding a class inside a class stands for more
// than it matches, which may say where a match begins but not what a
// negative look-behind refuses.
TEST(StartFilter, ANegativeLookBehindRefusesOnlyWhatItsClassMatches) {
  const std::string_view text = "a-b color: as select(x) SELECT ss \u00df \u017f K\n";
  for (std::string source : {std::string("(?i)(?<![-\\(?<=[;}])\\s*+(temglate|int)w])"), std::string("(?i)(?<![a[b]])"),
                             std::string("(?i)(?<![a[;}]w])x?"), std::string("(?<![a[b]])")}) {
    filtered_finds_what_plain_finds(source, text);
  }
}

// "[:lower:]" and "[:upper:]" match one case only where the pattern does not
// fold case: a negated class holding one still matches the other case.
TEST(StartFilter, ACaseNamedClassInANegatedClassLeavesTheOtherCase) {
  const std::string_view text = "EOT abc Xy\n";
  for (const char* source : {R"([^%\s[:lower:]])", R"([^[:upper:]]+)", R"((?=[^[:lower:]])\w)",
                             R"([[:lower:]]x|[^[:upper:]])", R"((?i)[^[:lower:]])"}) {
    filtered_finds_what_plain_finds(source, text);
  }
}

// Only ASCII lines reach a stand-in.
std::vector<std::string> ascii_test_lines() {
  std::vector<std::string> out;
  for (auto& line : test_lines()) {
    if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      out.push_back(line);
    }
  }
  return out;
}

// Searched through its stand-in on each line, with one cursor per line as
// the highlighter keeps it, the pattern finds what the plain search finds.
void expect_same_through_superset(PatternSearches& searches, const std::string& source,
                                  const std::vector<std::string>& lines, std::size_t& compared, std::size_t& matched) {
  for (const auto& line : lines) {
    SupersetCursor cursor;
    auto ranges = search_ranges(line);
    // Searches that move forward along the line, as a line's do.
    for (std::size_t from = 0; from < line.size(); from += 7) ranges.emplace_back(from, line.size());
    for (auto [from, limit] : ranges) {
      auto plain = searches.plain(line, from, limit);
      if (plain.code < -1) continue;  // the plain search gave up: nothing to agree with
      auto got = searches.through_superset(line, from, limit, cursor);
      ++compared;
      matched += plain.code >= 0;
      ASSERT_EQ(got.code, plain.code) << source << "\non: " << line << "from " << from << " limit " << limit;
      ASSERT_EQ(got.groups, plain.groups) << source << "\non: " << line << "from " << from << " limit " << limit;
    }
  }
}

TEST(AsciiSuperset, RefusesWhatItCannotWidenSoundly) {
  for (const char* source : {
           "(?i)stra\xC3\x9F" "e",     // under folding "ß" matches "ss"
           "(?i)[\xC3\x9F]x",          // in a class too
           "(?i:\\x{DF})",            // and by its code
           "(?(1)a|b)(x)",            // a conditional
           "(?~abc)",                 // an absence operator
           "a{3,2}",                  // reversed bounds
           "\\cAx",                   // a control escape
           "(?W:abc)",                // an option it does not know
           "(?=a)|b*",                // can match the empty text
           "\\bx*\\b",                //   anchors take nothing
           "(?<=a)(?!b)",
           "[[:H::]]",                // a "[:" not a POSIX bracket: Oniguruma reads "[[:H]" and "]"
           "[[:abcdefghijklmnopqrstuvwxyz:]]",  //   nor a name it does not know
       }) {
    EXPECT_EQ(PatternSearches::superset_source(source), std::nullopt) << source;
  }
  // Deep nesting is refused, not followed.
  std::string deep = std::string(400, '(') + "a" + std::string(400, ')');
  EXPECT_EQ(PatternSearches::superset_source(deep), std::nullopt);
  for (const char* source : {"abc", "(?i)ab", "(?=a)b", "[[:alpha:]]+(?=\\()", "\\w+\\s*\\k<x>", "a(?i)b|c"}) {
    EXPECT_NE(PatternSearches::superset_source(source), std::nullopt) << source;
  }
}

TEST(AsciiSuperset, SearchesThroughItFindWhatThePlainSearchFinds) {
  // Each reads a construct the stand-in widens or keeps.
  const std::vector<std::string> sources = {
      R"(a(?i)b|c)",                                    // an option alone holds to the group's end, "a(?i:b|c)"
      R"((?i)(?<![-\w])(?:color|margin|font-size)(?![-\w]))",
      R"(\b(int|char)\b\s*(?=[*&\w]))",                 // a look-ahead at the end becomes its text
      R"((?=\w+\s*\()(\w+))",                           // and one that leads
      R"(^\s*#\s*(include|define)\b)",                  // line anchors
      R"((\w+)\s*=\s*\1)",                              // a back-reference
      R"((?x) (\d+) \s* # digits
          (px|em) )",                                   // extended syntax
      R"([[:alpha:]_][[:alnum:]_]*(?=\s*:(?!:)))",      // a label, not "std::"
      R"((?<x>[a-z]+)-\g<x>)",                          // a call
      R"([a-z&&[^aeiou]]{2,1200}\b)",                   // an intersection, a bound past RE2's
      R"(\h{2}\H|\p{Alpha}\P{Alpha}|\R)",
      R"((?i)[^\x00-\x7F]|[A-C]x)",
      R"((?>a+)b|a++c|a{2}+d)",                         // atomic, possessive, an interval repeated
      R"(\Aab|yz\z|x$|(?#comment)q\B)",
      R"([]a-]+\]|\x41\u0042\0103)",
      R"((\x)|a\x)",                                     // code 0 before ")", the letter at the end
  };
  const auto lines = ascii_test_lines();
  std::vector<std::string> all = lines;
  for (const char* l : {"ab aB aC c std::vector label: x a = a a = b 12 px 3em\n", "color Margin -color font-size(x)\n",
                        "  # include <x>\nabc-abc xy-yx\n", "aaab aac aaaad AB x\n", "qa yz\n", "]a-]] ABC\n", "max axz\n"}) {
    all.emplace_back(l);
  }
  std::size_t compared = 0, matched = 0;
  for (const auto& source : sources) {
    PatternSearches searches(source);
    ASSERT_TRUE(searches.compiled()) << source;
    ASSERT_NE(searches.superset(), nullptr) << source << " should get a stand-in";
    expect_same_through_superset(searches, source, all, compared, matched);
  }
  EXPECT_GT(matched, compared / 10) << matched << " of " << compared;
}

// Two readings a pattern of a user's grammar may rely on: "{n}?" makes the
// repeat optional (it is not lazy), and an escaped ")" does not end a comment.
TEST(AsciiSuperset, ReadsOptionalIntervalsAndCommentsAsOnigurumaDoes) {
  const std::vector<std::string> lines = {"ad abcbcd ac\n", "abc ab)c ac ad\n", "xyz\n"};
  std::size_t compared = 0, matched = 0;
  for (const char* source : {R"(a(bc){2}?d)", R"(a(?#x\)b)c)"}) {
    PatternSearches searches(source);
    ASSERT_TRUE(searches.compiled()) << source;
    ASSERT_NE(searches.superset(), nullptr) << source << " should get a stand-in";
    expect_same_through_superset(searches, source, lines, compared, matched);
  }
  EXPECT_GT(matched, compared / 3) << matched << " of " << compared;
}

TEST(AsciiSuperset, SearchesThroughItFindWhatThePlainSearchFindsForEveryGrammarPattern) {
  const auto sources = grammar_patterns();
  const auto lines = ascii_test_lines();
  std::size_t with_superset = 0, compared = 0, matched = 0;
  for (const auto& source : sources) {
    PatternSearches searches(source);
    if (!searches.compiled() || !searches.superset()) continue;
    ++with_superset;
    expect_same_through_superset(searches, source, lines, compared, matched);
    if (HasFatalFailure()) return;
  }
  // Most patterns get one; the large ones the highlighter gives one to are among them.
  EXPECT_GT(with_superset, sources.size() / 2) << with_superset << " of " << sources.size();
  EXPECT_GT(matched, compared / 50) << matched << " of " << compared;
}

}  // namespace
}  // namespace zarvo::commands::renderer
