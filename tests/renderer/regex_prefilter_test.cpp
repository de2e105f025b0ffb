// The start filter of highlighting patterns: what it refuses to answer for,
// and, over every pattern of the shipped grammars, that a search trying the
// pattern only where the filter lets a match begin finds what Oniguruma's own
// search finds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/renderer/regex_prefilter.h"
#include "json/json.h"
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

TEST(StartFilter, FilteredSearchFindsWhatTheSearchFindsForEveryGrammarPattern) {
  auto doc = json::Json::parse(read_file(ZARVO_TM_GRAMMARS_FILE), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  std::set<std::string> sources;
  collect_patterns(doc, sources);
  const auto lines = test_lines();
  std::size_t filtered = 0, narrowed = 0, empty_filtered = 0, compared = 0, matched = 0;
  for (const auto& source : sources) {
    PatternSearches searches(source);
    if (!searches.compiled() || !searches.start()) continue;
    ++filtered;
    narrowed += searches.start()->narrowed_forms() > 0;
    empty_filtered += searches.start()->filter().matches_empty();
    for (const auto& line : lines) {
      std::size_t middle = line.size() / 2;
      while (middle > 0 && (static_cast<unsigned char>(line[middle]) & 0xC0) == 0x80) --middle;
      // From the start, from the middle (a character start), with the end
      // of a capture's text as the limit, and at the end itself (where an
      // empty match can still be found).
      for (auto [from, limit] : {std::pair{std::size_t{0}, line.size()}, std::pair{middle, line.size()},
                                 std::pair{std::size_t{0}, middle}, std::pair{middle, middle},
                                 std::pair{line.size(), line.size()}}) {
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
  std::printf("%zu of %zu patterns filtered (%zu that can match the empty text), %zu narrowed; %zu searches compared, "
              "%zu matched\n", filtered, sources.size(), empty_filtered, narrowed, compared, matched);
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

}  // namespace
}  // namespace zarvo::commands::renderer
