// The TextMate engine: grammars by fence token, tokens and scopes of lines,
// and a pattern that backtracks without end failing the line.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "json/json.h"
#include "support/command_output.h"

#include "commands/renderer/highlighter.h"
#include "commands/renderer/markdown_streamer.h"
#include "commands/renderer/textmate.h"
#include "commands/renderer/token_stream.h"

namespace zarvo::commands::renderer {
namespace {

std::string run_reference(const std::string& scope, const std::string& file) {
  std::string cmd = std::string("node '") + ZARVO_TEXTMATE_SCRIPT + "' '" + ZARVO_TEXTMATE_NODE_MODULES + "' '" +
                    ZARVO_TM_GRAMMARS_FILE + "' '" + scope + "' '" + file + "'";
  return testing::command_output(cmd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Our tokens in the reference's form: one JSON list per line.
// A line's tokens as [start, end, scopes...] lists.
std::string tokens_json(const LineTokens& tokens) {
  json::Json list = json::Json::array();
  for (const auto& tok : tokens.tokens) {
    json::Json item = json::Json::array({tok.start, tok.end});
    for (auto s : tok.scopes) item.push_back(std::string(s));
    list.push_back(item);
  }
  return json::dump(list);
}

std::vector<std::string> our_tokens(const Grammar& grammar, const std::string& text) {
  std::vector<std::string> lines;
  auto stack = initial_stack(grammar);
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    auto t = tokenize_line(grammar, stack, line);
    if (!t) return {"error: " + t.error()};
    lines.push_back(tokens_json(*t));
    stack = t->stack;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Oniguruma's library also defines the POSIX regcomp and regexec; they must not
// stand in for the C library's in the rest of the process (a graphics driver
// of the desktop window hung on them).
TEST(TextMate, PosixRegexNamesStayTheCLibrarys) {
  ASSERT_NE(find_grammar("ts"), nullptr);  // Oniguruma is loaded by now
  for (const char* name : {"regcomp", "regexec"}) {
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, name), &info), 0) << name;
    EXPECT_EQ(std::string(info.dli_fname).find("onig"), std::string::npos) << name << " from " << info.dli_fname;
  }
}

TEST(TextMate, GrammarsByFenceTokenAndThemeColours) {
  EXPECT_EQ(find_grammar("TypeScript"), find_grammar("ts"));
  EXPECT_EQ(find_grammar("py"), find_grammar("python"));
  EXPECT_NE(find_grammar("python title=x"), nullptr);
  EXPECT_EQ(find_grammar("nonexistent"), nullptr);
  EXPECT_EQ(find_grammar(""), nullptr);
  // A keyword takes the theme's keyword colour, a comment the comment colour.
  LineHighlighter light(find_grammar("ts"), *find_theme("InspiredGitHub"));
  auto regions = light.highlight("return x; // done\n");
  ASSERT_TRUE(regions);
  ASSERT_GE(regions->size(), 3u);
  EXPECT_EQ((*regions)[0].text, "return");
  EXPECT_EQ((*regions)[0].style.foreground, (Rgb{0xa7, 0x1d, 0x5d}));
  EXPECT_TRUE((*regions)[0].style.bold);
  bool comment_coloured = false;
  for (const auto& r : *regions) {
    if (r.text.find("done") != std::string_view::npos) comment_coloured = r.style.foreground == Rgb{0x96, 0x98, 0x96};
  }
  EXPECT_TRUE(comment_coloured);
  LineHighlighter dark(find_grammar("ts"), *find_theme("base16-ocean.dark"));
  auto dark_regions = dark.highlight("return x;\n");
  ASSERT_TRUE(dark_regions);
  EXPECT_EQ((*dark_regions)[0].style.foreground, (Rgb{0xb4, 0x8e, 0xad}));
}

// Scope lists are the same by their names, whether or not they share the
// names' bytes (a name built from text can equal one the grammar spells).
TEST(TextMate, ScopeListsAreTheSameByTheirNames) {
  const std::string built_a = "source.ts", built_b = "meta.block.ts";
  const std::vector<std::string_view> grammar = {"source.ts", "meta.block.ts"};
  const std::vector<std::string_view> same_bytes = grammar;
  const std::vector<std::string_view> other_bytes = {built_a, built_b};
  const std::vector<std::string_view> other_name = {"source.ts", "meta.block.js"};
  const std::vector<std::string_view> prefix = {"source.ts"};
  const std::vector<std::string_view> none;
  const std::tuple<const std::vector<std::string_view>*, const std::vector<std::string_view>*, bool> cases[] = {
      {&grammar, &same_bytes, true}, {&grammar, &other_bytes, true}, {&grammar, &other_name, false},
      {&grammar, &prefix, false},    {&prefix, &grammar, false},     {&none, &none, true},
      {&none, &prefix, false},
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(same_scopes(*a, *b), same) << a->size() << " " << b->size();
    EXPECT_EQ(same_scopes(*a, *b), std::ranges::equal(*a, *b));
  }
}

// A highlighter remembers the style of each scope stack it meets: over lines
// that meet the same stacks again, in both themes, every byte still has the
// style the theme gives its token's scopes.
TEST(TextMate, RememberedStylesAreTheThemesOwn) {
  const std::string lines[] = {
      "const a: number = 1; // one\n", "let s = `x${a}y`; /* two */\n", "function f(x) { return x + 1; }\n",
      "const a: number = 1; // one\n",  "class C extends D { m() { return 'q'; } }\n",
      // More scope lists than a line's styles are kept for by address, each
      // met again after others took its place.
      "let x = [1, 'a', `b${c}`, /r/g, 0x1f, true, null, f(2), o.p, -3] as const; /* d */ let y = [1, 'a', `b${c}`, "
      "/r/g, 0x1f, true, null, f(2), o.p, -3] as const; // e\n",
  };
  for (const char* theme_name : {"InspiredGitHub", "base16-ocean.dark"}) {
    const Theme& theme = *find_theme(theme_name);
    const Grammar* grammar = find_grammar("ts");
    LineHighlighter highlighter(grammar, theme);
    auto stack = initial_stack(*grammar);
    for (const auto& line : lines) {
      auto regions = highlighter.highlight(line);
      auto tokens = tokenize_line(*grammar, stack, line);
      ASSERT_TRUE(regions && tokens) << line;
      stack = tokens->stack;
      std::vector<Style> by_byte(line.size(), theme.base);
      for (const auto& token : tokens->tokens) {
        for (std::size_t i = token.start; i < token.end; ++i) by_byte[i] = theme.style_for(token.scopes);
      }
      std::size_t at = 0;
      for (const auto& region : *regions) {
        for (std::size_t i = 0; i < region.text.size(); ++i, ++at) {
          EXPECT_EQ(region.style, by_byte[at]) << theme_name << " byte " << at << " of " << line;
        }
      }
      EXPECT_EQ(at, line.size()) << line;
    }
  }
}

// Names built from a block's text (here each attribute's name) live with its
// highlighter, up to a bound past which the grammar's own spelling stands in;
// none stay with the process once the highlighter is gone.
TEST(TextMate, NamesBuiltFromTextAreBoundedAndEndWithTheirHighlighter) {
  const Grammar* html = find_grammar("html");
  ASSERT_NE(html, nullptr);
  const std::size_t count = ScopeNames::MAX_NAMES + 100;
  std::string line = "<a";
  for (std::size_t i = 0; i < count; ++i) line += " q" + std::to_string(i) + "=1";
  line += ">\n";
  // The attribute scope of each attribute's name, in line order.
  auto attribute_names = [](const LineTokens& tokens, std::string_view text) {
    std::vector<std::string> names;
    for (const auto& token : tokens.tokens) {
      if (text[token.start] != 'q') continue;
      for (auto scope : token.scopes) {
        if (scope.starts_with("meta.attribute.unrecognized.")) names.emplace_back(scope);
      }
    }
    return names;
  };
  {
    ScopeNames names;
    ScopeNamesInUse in_use(names);
    auto tokens = tokenize_line(*html, initial_stack(*html), line);
    ASSERT_TRUE(tokens) << tokens.error();
    auto seen = attribute_names(*tokens, line);
    ASSERT_EQ(seen.size(), count);
    // The tag's own names take a few places; then each attribute's, until
    // the bound.
    std::size_t built = 0;
    while (built < count && seen[built] == "meta.attribute.unrecognized.q" + std::to_string(built) + ".html") ++built;
    EXPECT_GT(built, ScopeNames::MAX_NAMES - 8);
    EXPECT_LE(built, ScopeNames::MAX_NAMES);
    for (std::size_t i = built; i < count; ++i) ASSERT_EQ(seen[i], "meta.attribute.unrecognized.$1.html") << i;
    EXPECT_EQ(names.size(), ScopeNames::MAX_NAMES);
    // Names already held are still found once the bound is reached.
    std::string_view short_line = "<a q7=1 q99999=2>\n";
    auto again = tokenize_line(*html, initial_stack(*html), short_line);
    ASSERT_TRUE(again);
    EXPECT_EQ(attribute_names(*again, short_line), (std::vector<std::string>{"meta.attribute.unrecognized.q7.html",
                                                                 "meta.attribute.unrecognized.$1.html"}));
  }
  // A highlighter keeps its block's names to itself, and they go with it.
  std::size_t held = ScopeNames::process().size();
  for (int block = 0; block < 3; ++block) {
    LineHighlighter highlighter(html, *find_theme("InspiredGitHub"));
    std::string distinct = "<a";
    for (int i = 0; i < 200; ++i) distinct += " b" + std::to_string(block) + "x" + std::to_string(i) + "=1";
    distinct += ">\n";
    ASSERT_TRUE(highlighter.highlight(distinct));
    auto copy = highlighter;
    ASSERT_TRUE(copy.highlight(distinct));
  }
  EXPECT_EQ(ScopeNames::process().size(), held);
}

// The grammars beyond the first set: each found by its usual fence tokens and
// colouring a typical line beyond the plain text colour.
TEST(TextMate, MoreLanguagesAreHighlighted) {
  struct Case {
    std::string token, alias, line;
  } cases[] = {
      {"dockerfile", "docker", "FROM debian:12 AS build\n"},
      {"md", "markdown", "# Title with `code`\n"},
      {"php", "php", "<?php echo $name; ?>\n"},
      {"rb", "ruby", "def greet(name) = puts \"hi #{name}\"\n"},
      {"pl", "perl", "my $x = 'a'; # note\n"},
      {"r", "R", "x <- c(1, 2) # note\n"},
      {"scala", "sc", "val x: Int = 1 // note\n"},
      {"ps1", "powershell", "$x = Get-Item 'a' # note\n"},
      {"plsql", "pls", "SELECT name FROM t; -- note\n"},
      {"hs", "haskell", "main = putStrLn \"hi\" -- note\n"},
  };
  const Theme& theme = *find_theme("InspiredGitHub");
  for (const auto& c : cases) {
    const Grammar* grammar = find_grammar(c.token);
    ASSERT_NE(grammar, nullptr) << c.token;
    EXPECT_EQ(find_grammar(c.alias), grammar) << c.alias;
    LineHighlighter highlighter(grammar, theme);
    auto regions = highlighter.highlight(c.line);
    ASSERT_TRUE(regions) << c.token << ": " << regions.error();
    std::set<std::tuple<int, int, int>> colours;
    for (const auto& r : *regions) colours.insert({r.style.foreground.r, r.style.foreground.g, r.style.foreground.b});
    const Rgb& base = theme.base.foreground;
    EXPECT_TRUE(colours.size() > 1 || !colours.contains({base.r, base.g, base.b})) << c.token << ": " << c.line;
  }
}

// Fences of configuration files and of the languages users meet besides the
// common ones: each named part of a short block takes a colour of the theme
// (one colour over the whole part, other than the plain text's), and the
// regions give back the block's text.
TEST(TextMate, ConfigurationAndFurtherLanguagesTakeTheThemesColours) {
  struct Case {
    std::string token;
    std::vector<std::string> lines;
    std::vector<std::pair<std::size_t, std::string>> coloured;  // line, part of it
    std::vector<std::pair<std::size_t, std::string>> plain = {};  // parts in the plain text's colour
  } cases[] = {
      {"yaml",
       {"--- !!map\n", "- port: 8080 # http\n", "  name: \"a\\tb\"\n", "base: &b {on: true, off: ~}\n", "use: *b\n",
        "run: |\n", "  make all # not a comment\n", "\n", "  make install\n", "'quoted key': 'it''s'\n", "...\n"},
       {{0, "---"}, {0, "!!map"}, {1, "port"}, {1, "8080"}, {1, "# http"}, {2, "name"}, {2, "\"a"}, {3, "&b"},
        {3, "true"}, {3, "~"}, {4, "*b"}, {5, "run"}, {6, "  make all # not a comment"}, {8, "  make install"},
        {9, "'quoted key'"}, {9, "'it"}, {10, "..."}}},
      {"yml", {"a:\n", "  - 1.5\n", "  - null\n"}, {{0, "a"}, {1, "1.5"}, {2, "null"}}},
      // A ": " inside a value is text; a block under a sequence item's key
      // ends at the next key of that item.
      {"yaml",
       {"msg: a b: c\n", "- run: |\n", "    make\n", "  after: text\n"},
       {{0, "msg"}, {2, "    make"}, {3, "after"}},
       {{0, "a b: c"}, {3, "text"}}},
      {"toml",
       {"# servers\n", "[[servers]]\n", "name = \"a\\tb\" # main\n", "at = 1979-05-27T07:32:00Z\n",
        "[owner.\"info\"]\n", "on = true\n", "ports = [8_080, 0x1F]\n", "point = { x = 1, y = 'lit' }\n",
        "text = \"\"\"\n", "a = 1\n", "\"\"\"\n"},
       {{0, "# servers"}, {1, "servers"}, {2, "name"}, {2, "\"a"}, {2, "# main"}, {3, "1979-05-27T07:32:00Z"},
        {4, "owner.\"info\""}, {5, "on"}, {5, "true"}, {6, "8_080"}, {6, "0x1F"}, {7, "x"}, {7, "'lit'"},
        {9, "a = 1"}}},
      {"cmake", {"set(NAME \"value\") # note\n"}, {{0, "\"value\""}, {0, "# note"}}},
      {"dart", {"final x = 'a'; // note\n"}, {{0, "final"}, {0, "'a'"}, {0, "// note"}}},
      {"zig", {"const x: u8 = 1; // note\n"}, {{0, "const"}, {0, "// note"}}},
      {"nix", {"{ a = \"b\"; } # note\n"}, {{0, "\"b\""}, {0, "# note"}}},
      {"protobuf", {"message A { string name = 1; }\n"}, {{0, "message"}, {0, "1"}}},
      {"gql", {"query Q { field } # note\n"}, {{0, "query"}, {0, "# note"}}},
      {"latex", {"\\section{Title} % note\n"}, {{0, "\\section"}, {0, "% note"}}},
      {"objc", {"@interface A : NSObject // note\n"}, {{0, "@interface"}, {0, "// note"}}},
      {"erl", {"f(X) -> X + 1. % note\n"}, {{0, "% note"}}},
      {"fs", {"let x = \"a\" // note\n"}, {{0, "let"}, {0, "\"a\""}}},
      {"ocaml", {"let x = \"a\" (* note *)\n"}, {{0, "let"}, {0, "\"a\""}, {0, "(* note *)"}}},
      {"vue", {"<template><div class=\"a\"></div></template>\n"}, {{0, "template"}, {0, "\"a\""}}},
      {"dotenv", {"KEY=value # note\n"}, {{0, "# note"}}},
  };
  const Theme& theme = *find_theme("InspiredGitHub");
  for (const auto& c : cases) {
    const Grammar* grammar = find_grammar(c.token);
    ASSERT_NE(grammar, nullptr) << c.token;
    LineHighlighter highlighter(grammar, theme);
    std::vector<std::vector<Rgb>> by_byte;
    for (const auto& line : c.lines) {
      auto regions = highlighter.highlight(line);
      ASSERT_TRUE(regions) << c.token << ": " << regions.error();
      std::string text;
      by_byte.emplace_back();
      for (const auto& r : *regions) {
        text += r.text;
        by_byte.back().insert(by_byte.back().end(), r.text.size(), r.style.foreground);
      }
      EXPECT_EQ(text, line) << c.token;
    }
    for (const auto& [at, part] : c.coloured) {
      std::size_t start = c.lines[at].find(part);
      ASSERT_NE(start, std::string::npos) << c.token << ": " << part;
      Rgb first = by_byte[at][start];
      EXPECT_FALSE(first == theme.base.foreground) << c.token << ": " << part << " in plain colour";
      for (std::size_t i = start; i < start + part.size(); ++i) {
        EXPECT_TRUE(by_byte[at][i] == first) << c.token << ": " << part << " changes colour at byte " << i - start;
      }
    }
    for (const auto& [at, part] : c.plain) {
      std::size_t start = c.lines[at].find(part);
      ASSERT_NE(start, std::string::npos) << c.token << ": " << part;
      for (std::size_t i = start; i < start + part.size(); ++i) {
        EXPECT_TRUE(by_byte[at][i] == theme.base.foreground) << c.token << ": " << part << " coloured at byte " << i - start;
      }
    }
  }
}

// A built-in grammar is read when a fence first names it, and a grammar it
// includes by scope when a line first reaches into it, nothing else. Read
// alone in a set of its own, or by threads at once (each its own grammar,
// all the same one, or a mix, all meeting the same embedded languages at
// once), each tokenizes a sample that reaches into the usual embedded
// languages exactly as it does once every grammar is read.
TEST(TextMate, AGrammarReadAloneTokenizesAsAmongAllTheOthers) {
  const std::string sample =
      "<?php echo \"x\"; ?> <div class=\"a\" onclick=\"go()\"><script>let x = 1; // js</script>\n"
      "<style>a { color: red; }</style></div> <![CDATA[ raw ]]>\n"
      "# Title with `code` and **bold**\n"
      "```python\n"
      "def f(x): return re.compile(r\"a+\")  # c\n"
      "```\n"
      "```cpp\n"
      "int main() { std::vector<int> v; return v.size(); } /* block */\n"
      "```\n"
      "SELECT name FROM t WHERE b = 'c'; -- note\n"
      "key = \"value\" [section] $x = @(1, 2) # note\n"
      "def greet(name) = puts \"hi #{name}\"; my $y = qr/a+/; <<~SQL\n"
      "  SELECT 1\n"
      "SQL\n";
  GrammarSet all;
  const std::vector<std::string> names = all.builtin_names();
  ASSERT_GE(names.size(), 30u);
  std::map<std::string, std::vector<std::string>> expected;
  for (const auto& name : names) {
    const Grammar* grammar = all.find(name);
    ASSERT_NE(grammar, nullptr) << name;
    expected[name] = our_tokens(*grammar, sample);
  }
  EXPECT_EQ(all.read_builtins(), names);

  for (const auto& name : names) {
    GrammarSet alone;
    const Grammar* grammar = alone.find(name);
    ASSERT_NE(grammar, nullptr) << name;
    EXPECT_EQ(our_tokens(*grammar, sample), expected[name]) << name << " read alone";
  }

  GrammarSet shared;
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& name : names) got[name];
  std::vector<std::thread> threads;
  for (const auto& name : names) {
    threads.emplace_back([&, name] {
      const Grammar* grammar = shared.find(name);
      if (grammar) got[name] = our_tokens(*grammar, sample);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, expected);

  struct Crowd {
    const char* what;
    std::vector<std::string> names;  // one thread each, started together
  };
  const Crowd crowds[] = {
      {"all markdown", std::vector<std::string>(12, "markdown")},
      {"all html", std::vector<std::string>(12, "html")},
      {"mixed", {"markdown", "html", "php", "markdown", "ruby", "html", "perl", "php", "markdown", "cpp", "ruby", "c"}},
  };
  for (const auto& crowd : crowds) {
    GrammarSet set;
    std::vector<std::vector<std::string>> tokens(crowd.names.size());
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> crowd_threads;
    for (std::size_t i = 0; i < crowd.names.size(); ++i) {
      crowd_threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < crowd.names.size()) std::this_thread::yield();
        const Grammar* grammar = set.find(crowd.names[i]);
        if (grammar) tokens[i] = our_tokens(*grammar, sample);
      });
    }
    for (auto& t : crowd_threads) t.join();
    for (std::size_t i = 0; i < crowd.names.size(); ++i) {
      EXPECT_EQ(tokens[i], expected[crowd.names[i]]) << crowd.what << ", thread " << i << ": " << crowd.names[i];
    }
  }

  GrammarSet lazy;
  ASSERT_NE(lazy.find("py"), nullptr);
  EXPECT_EQ(lazy.read_builtins(), std::vector<std::string>{"python"});
  const Grammar* html = lazy.find("html");
  ASSERT_NE(html, nullptr);
  EXPECT_EQ(lazy.read_builtins(), (std::vector<std::string>{"html", "python"}));
  struct Reach {
    std::string line;
    std::vector<std::string> read;  // after tokenizing it
  } reaches[] = {
      {"<p class=\"a\">plain <b>text</b></p>\n", {"html", "python"}},
      {"<style>a { color: red; }</style>\n", {"css", "html", "python"}},
      {"<script>let x = 1;</script>\n", {"css", "html", "javascript", "python"}},
  };
  for (const auto& r : reaches) {
    EXPECT_EQ(our_tokens(*html, r.line), our_tokens(*all.find("html"), r.line)) << r.line;
    EXPECT_EQ(lazy.read_builtins(), r.read) << r.line;
  }
  EXPECT_EQ(lazy.find("nonexistent"), nullptr);
  EXPECT_EQ(lazy.read_builtins().size(), 4u);
}

// A thread keeps what its tokenizing builds (patterns' results, rules'
// candidates, scope lists, where the texts patterns need lie) for its next
// lines, at each depth of captures; a line's tokens never depend on the
// lines tokenized before it there: each line here, tokenized on one thread
// after the others (twice over, in turn with other languages), gets the
// tokens a thread of its own gives it.
// The frames a line closes are taken again by the rules it opens next,
// unless anything else holds them: here the state the line began in, which
// is held for another pass over the same line (a copy of a highlighter
// running ahead does so) and must come out of each pass as it went in.
TEST(TextMate, AStateHeldElsewhereStaysAsItWasThroughTheLinesTakenUpFromIt) {
  GrammarSet set;
  const Grammar* grammar = set.find("cpp");
  ASSERT_NE(grammar, nullptr);
  const std::string opened = "int a; /* open", next = "close */ f(g(1), \"s\"); x = {2};";
  const auto whole = our_tokens(*grammar, opened + "\n" + next);
  ASSERT_EQ(whole.size(), 2u);
  auto first = tokenize_line(*grammar, initial_stack(*grammar), opened);
  ASSERT_TRUE(first) << first.error();
  for (int pass = 0; pass < 3; ++pass) {
    auto t = tokenize_line(*grammar, first->stack, next);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(tokens_json(*t), whole[1]) << "pass " << pass;
  }
}

TEST(TextMate, ALinesTokensDoNotDependOnTheLinesBeforeItOnItsThread) {
  struct Sample {
    const char* language;
    std::vector<std::string> lines;
  };
  const Sample samples[] = {
      {"cpp",
       {"std::vector<int> v0{0, 1}; int a = f(2);", "int a = f(2); std::vector<int> v0{0, 1};",
        "a = 1; /* c */ unsigned b; std::map<int, long> m;", "template <class T> T g(T x) { return x; }"}},
      {"ts",
       {"const x0: Array<number> = [0, 0];", "let f = (a: number) => a + 1;", "x0 = [0, 0]; const y: number = 1;",
        "function g<T>(x: T): T { return x; }"}},
      // Lines of one length: the texts case-blind patterns need are looked
      // for in each line's own lowered copy.
      {"css",
       {".c0 { margin: 0px; color: #000000; }", "a:hover { color: red; } .c1 { margin: 1px; }",
        "x { y: z; } /* qqqqq */", "A:HOVER { COLOR: RED; }"}},
      {"python", {"def f(x): return re.compile(r\"a+\")  # c", "x = f'{y!r:>10}' if y else b'\\x00'"}},
  };
  GrammarSet set;
  std::vector<std::pair<std::string, std::string>> all;  // language, line
  for (const auto& sample : samples) {
    for (const auto& line : sample.lines) all.emplace_back(sample.language, line);
  }
  auto tokens_of = [&](const std::string& language, const std::string& line) {
    const Grammar* grammar = set.find(language);
    return grammar ? our_tokens(*grammar, line) : std::vector<std::string>{"no grammar"};
  };
  std::vector<std::vector<std::string>> alone(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::thread([&, i] { alone[i] = tokens_of(all[i].first, all[i].second); }).join();
  }
  std::thread([&] {
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(tokens_of(all[i].first, all[i].second), alone[i]) << all[i].first << ", round " << round << ": " << all[i].second;
      }
    }
  }).join();
}

// A lookup of a grammar already read is not held up while another thread
// reads a grammar (a large one takes a few hundred milliseconds): here a read
// is held until the lookups are done, and threads at once find the grammar
// they have, and the list of those read, meanwhile.
TEST(TextMate, AGrammarAlreadyReadIsFoundWhileAnotherIsRead) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false, release = false;
  GrammarSet set([&](std::string_view name) {
    if (name != "cpp") return;
    std::unique_lock lock(mutex);
    reading = true;
    changed.notify_all();
    // Bounded, so that a lookup wrongly held behind this read fails the
    // test instead of hanging it.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  });
  const Grammar* python = set.find("python");
  ASSERT_NE(python, nullptr);
  const Grammar* cpp = nullptr;
  std::thread reader([&] { cpp = set.find("cpp"); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return reading; }));
  }
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> found{0}, listed{0};
  std::vector<std::thread> lookups;
  for (int t = 0; t < 16; ++t) {
    lookups.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (set.find(i % 2 ? "py" : "Python") == python) ++found;
      }
      if (set.read_builtins() == std::vector<std::string>{"python"}) ++listed;
    });
  }
  for (auto& t : lookups) t.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  reader.join();
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(found.load(), 16 * 200);
  EXPECT_EQ(listed.load(), 16);
  ASSERT_NE(cpp, nullptr);
  EXPECT_EQ(set.find("cpp"), cpp);
  EXPECT_EQ(our_tokens(*python, "def f(x): return 1\n"), our_tokens(*find_grammar("python"), "def f(x): return 1\n"));
}

// Fences name SQL by its dialect as often as by "sql": each dialect finds the
// SQL grammar (Oracle's procedural dialect has its own).
// The highlighting threads read grammars ahead of the calls that need them,
// and one may still be reading as the program ends: the grammars, and the
// names they intern, stay usable while the program's statics are destroyed.
// (A handler registered before the grammars were first read runs after
// their destruction, had they one.)
TEST(TextMate, GrammarsAreStillReadWhileTheProgramEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(find_grammar("py") && find_grammar("cpp") ? 0 : 3); });
        if (!find_grammar("cpp")) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TextMate, SqlDialectsFindTheSqlGrammar) {
  const Grammar* sql = find_grammar("sql");
  ASSERT_NE(sql, nullptr);
  for (std::string_view token : {"mysql", "MariaDB", "postgresql", "postgres", "pgsql", "plpgsql", "psql", "sqlite",
                                 "sqlite3", "tsql", "t-sql", "mssql"}) {
    EXPECT_EQ(find_grammar(token), sql) << token;
  }
  EXPECT_NE(find_grammar("oracle"), sql);
  EXPECT_EQ(find_grammar("oracle"), find_grammar("plsql"));
}

TEST(TextMate, RunawayPatternFailsTheLine) {
  auto grammar = register_grammar(R"({"scopeName":"source.runaway","patterns":[{"match":"^(\\w+\\s?)*$","name":"x"}]})",
                                  {"runaway"});
  ASSERT_TRUE(grammar) << grammar.error();
  const std::string line = std::string(40, 'a') + "!";
  auto start = std::chrono::steady_clock::now();
  auto tokens = tokenize_line(**grammar, initial_stack(**grammar), line);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(tokens.has_value());

  // The streamer shows that line as plain escaped code and goes on with the
  // next line and the rest of the answer, whole or in pieces.
  const std::string hostile = std::string(40, 'a') + " <img src=x onerror=alert(1)>!";
  const std::string answer = "```runaway\n" + hostile + "\nbb\n```\nAfter the code.\n";
  const std::string plain = "<span style=\"color:#323232\">" + std::string(40, 'a') +
                            " &lt;img src=x onerror=alert(1)&gt;!\n</span>";
  auto whole = *MarkdownStreamer::create("InspiredGitHub");
  auto out = whole.process_chunk(answer);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto rest = whole.flush();
  ASSERT_TRUE(rest.has_value());
  std::string html = out->html + *rest;
  EXPECT_NE(html.find(plain), std::string::npos) << html;
  EXPECT_NE(html.find("bb\n</span>"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>After the code.</p>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  std::string streamed;
  TokenStreamCall call;
  call.stream_id = "runaway-stream";
  for (std::size_t i = 0; i < answer.size(); i += 3) streamed += stream_token_html(answer.substr(i, 3), call);
  streamed += flush_thread_streamer(call);
  EXPECT_EQ(streamed.find("class=\"error\""), std::string::npos) << streamed;
  EXPECT_EQ(streamed.find("<img"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("<p>After the code.</p>"), std::string::npos) << streamed;
  // A code block rendered inside a segment (here in reasoning) falls back to
  // plain escaped code.
  auto think = *MarkdownStreamer::create("InspiredGitHub");
  auto thought = think.process_chunk("<think>```runaway\n" + line + "\n```\n</think>");
  ASSERT_TRUE(thought);
  EXPECT_NE(thought->html.find("<pre><code>" + line + "\n</code></pre>"), std::string::npos) << thought->html;
}

// Whatever an error says reaches the page as text.
TEST(TextMate, LinesPastTheLengthCapShowAsPlainCode) {
  // A line up to the cap is highlighted; one byte more shows as plain escaped
  // code, whole and streamed, and the next line is highlighted from the state
  // before it.
  constexpr std::size_t cap = LineHighlighter::MAX_HIGHLIGHTED_LINE;
  auto js_line = [](std::size_t bytes) {
    std::string line = "/* <b> */ ";
    for (int i = 0; line.size() < bytes; ++i) line += "a" + std::to_string(i) + "=b(" + std::to_string(i % 10) + ");";
    line.resize(bytes - 1);
    return line + ";";
  };
  const Theme& theme = *find_theme("InspiredGitHub");
  LineHighlighter fits(find_grammar("js"), theme);
  auto regions = fits.highlight(js_line(cap) + "\n");
  ASSERT_TRUE(regions.has_value()) << regions.error();
  EXPECT_GT(regions->size(), 100u);

  const std::string longer = js_line(cap + 1);
  const std::string next = "let x = 'y';\n";
  const std::string answer = "```js\n" + longer + "\n" + next + "```\n";
  const std::string plain = "<span style=\"color:#323232\">/* &lt;b&gt; */ a0=b(0);";
  auto colours_of_next = [&](const std::string& html) {
    return html.substr(html.find("let"), html.find("</code>") - html.find("let"));
  };
  auto whole = *MarkdownStreamer::create("InspiredGitHub");
  std::string html = whole.process_chunk(answer)->html + *whole.flush();
  EXPECT_NE(html.find(plain), std::string::npos) << html.substr(0, 400);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  LineHighlighter fresh(find_grammar("js"), theme);
  std::string next_alone;
  append_highlighted_range(next_alone, *fresh.highlight(next), 0, next.size());
  EXPECT_NE(colours_of_next(html).find(next_alone.substr(next_alone.find("let"))), std::string::npos) << colours_of_next(html);
  auto pieces = *MarkdownStreamer::create("InspiredGitHub");
  std::string streamed;
  for (std::size_t i = 0; i < answer.size(); i += 512) streamed += pieces.process_chunk(answer.substr(i, 512))->html;
  streamed += *pieces.flush();
  EXPECT_EQ(streamed.find("<b>"), std::string::npos);
  EXPECT_EQ(colours_of_next(streamed), colours_of_next(html));
}

TEST(TextMate, ScopesNestedPastTheBoundShowAsPlainCode) {
  // C's grammars open a named rule at every `(`: a line that keeps opening
  // them shows as plain escaped code, whole and streamed, and the next line is
  // highlighted from the state before it; nesting as deep as code goes stays
  // highlighted, and so does a grammar whose parentheses add no scope.
  const Theme& theme = *find_theme("InspiredGitHub");
  const std::string deep = std::string(8000, '(') + " <b>";
  for (const std::string language : {"c", "cpp", "python"}) {
    SCOPED_TRACE(language);
    LineHighlighter nested(find_grammar(language), theme);
    auto regions = nested.highlight(std::string(100, '(') + " x <b>\n");
    ASSERT_TRUE(regions.has_value()) << regions.error();
    LineHighlighter deeper(find_grammar(language), theme);
    auto deep_regions = deeper.highlight(deep + "\n");
    if (language == "python") {
      EXPECT_TRUE(deep_regions.has_value()) << deep_regions.error();
      continue;
    }
    ASSERT_FALSE(deep_regions.has_value());

    const std::string next = "int x = 1; /* c */\n";
    const std::string answer = "```" + language + "\n" + deep + "\n" + next + "```\n";
    const std::string plain = "<span style=\"color:#323232\">" + std::string(8000, '(') + " &lt;b&gt;\n</span>";
    LineHighlighter fresh(find_grammar(language), theme);
    std::string next_alone;
    append_highlighted_range(next_alone, *fresh.highlight(next), 0, next.size());
    EXPECT_NE(next_alone.find("#"), next_alone.rfind("#"));  // more than one colour
    auto whole = *MarkdownStreamer::create("InspiredGitHub");
    std::string html = whole.process_chunk(answer)->html + *whole.flush();
    EXPECT_NE(html.find(plain + next_alone), std::string::npos) << html.substr(0, 300);
    auto pieces = *MarkdownStreamer::create("InspiredGitHub");
    std::string streamed;
    for (std::size_t i = 0; i < answer.size(); i += 7) streamed += pieces.process_chunk(answer.substr(i, 7))->html;
    streamed += *pieces.flush();
    EXPECT_EQ(streamed.find("<b>"), std::string::npos);
    EXPECT_NE(streamed.find(next_alone), std::string::npos) << streamed.substr(streamed.size() - 600);
  }
}

TEST(TextMate, ErrorParagraphEscapesTheErrorText) {
  EXPECT_EQ(error_paragraph("Error processing markdown: ",
                            MarkdownError::highlighting_failed("<img src=x onerror=alert(1)>")),
            "<p class=\"error\">Error processing markdown: Failed to syntax highlight line: "
            "&lt;img src=x onerror=alert(1)&gt;</p>");
}

// Token boundaries and scopes agree with vscode-textmate on a small corpus.
TEST(TextMate, AgreesWithTheReferenceTokenizer) {
  struct Case {
    std::string token, scope, file;
    // The sample this many times over: a thread searches the largest
    // patterns often enough to use their ASCII stand-ins, and to time them
    // against the plain search, taking turns.
    int times = 1;
  } cases[] = {
      {"ts", "source.ts", "sample.ts"},
      {"python", "source.python", "sample.py"},
      {"json", "source.json", "sample.json"},
      {"bash", "source.shell", "sample.sh"},
      {"c", "source.c", "sample.c"},
      {"ts", "source.ts", "sample.ts", 12},
      {"cpp", "source.cpp", "sample.c", 12},
  };
  for (const auto& c : cases) {
    std::string path = std::string(ZARVO_TEXTMATE_CORPUS) + "/" + c.file;
    if (c.times > 1) {
      std::string text = read_file(path), repeated;
      for (int i = 0; i < c.times; ++i) repeated += text;
      path = ::testing::TempDir() + "/repeated-" + c.token + "-" + c.file;
      std::ofstream(path, std::ios::binary) << repeated;
    }
    const Grammar* grammar = find_grammar(c.token);
    ASSERT_NE(grammar, nullptr) << c.token;
    std::string reference = run_reference(c.scope, path);
    ASSERT_FALSE(reference.empty()) << "the reference tokenizer gave nothing for " << c.file;
    auto ours = our_tokens(*grammar, read_file(path));
    std::vector<std::string> theirs;
    std::size_t p = 0;
    while (p < reference.size()) {
      std::size_t nl = reference.find('\n', p);
      theirs.push_back(reference.substr(p, nl - p));
      p = nl + 1;
    }
    ASSERT_EQ(ours.size(), theirs.size()) << c.file;
    int mismatches = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      auto a = json::parse(ours[i]);
      auto b = json::parse(theirs[i]);
      if (*a != *b && ++mismatches <= 5) ADD_FAILURE() << c.file << " line " << i + 1 << "\nours:   " << ours[i] << "\ntheirs: " << theirs[i];
    }
    EXPECT_EQ(mismatches, 0) << c.file;
  }
}

}  // namespace
}  // namespace zarvo::commands::renderer
