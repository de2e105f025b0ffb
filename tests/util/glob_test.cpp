/*
 * Checks glob matching from a table whose rows pair a pattern and a candidate path with the
 * expected answer, all run through one compile-and-match loop. A second test feeds in patterns
 * that must not compile. It then builds a set from a broken and a valid pattern to see that the
 * valid one still works.
 */
#include <gtest/gtest.h>

#include "util/glob.h"

namespace zarvo::util {
namespace {

struct GlobCase {
  const char* pattern;
  const char* candidate;
  // Folding reaches into classes too: `[a-c]x` matches `Bx` with it and not without.
  bool fold;
  bool matches;
};

TEST(Glob, MatchesBothDialects) {
  const GlobCase cases[] = {
      {"**/node_modules/**", "/home/u/notes/node_modules/x/y.js", false, true},
      {"**/node_modules/**", "node_modules/a", false, true},
      {"**/node_modules/**", "/notes/node_modules_old/a", false, false},
      {"**/.DS_Store", ".DS_Store", false, true},
      {"**/.DS_Store", "/a/b/.DS_Store", false, true},
      {"**/.git/**", "/r/.github/x", false, false},
      {"*.md", "docs/readme.md", false, true},   // "*" crosses "/"
      {"*.md", "docs/readme.MD", false, false},  // exact case
      {"*.md", "docs/readme.MD", true, true},    // ASCII case folded
      {"?.txt", "a.txt", false, true},
      {"?.txt", "ab.txt", false, false},
      {"[ab]*.txt", "b1.txt", false, true},
      {"[!ab]*.txt", "b1.txt", false, false},
      {"[a-c]x", "Bx", true, true},
      {"[a-c]x", "Bx", false, false},
      {"*.{md,txt}", "x/y.txt", false, true},
      {"*.{md,txt}", "x/y.json", false, false},
      {"*todo*", "projects/Todo-list.txt", true, true},
      {".env", ".env", false, true},
      {"*", ".hidden", true, true},  // a leading dot needs no literal match
      {"a\\*b", "a*b", false, true},
      {"a\\*b", "axb", false, false},
      {"a+b(c)", "a+b(c)", false, true},  // regex characters are literal
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern, {.ascii_case_insensitive = c.fold});
    // Stops the test here, because the next line dereferences the result; a wrong match below lets
    // later rows run.
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.candidate), c.matches) << c.pattern << " vs " << c.candidate << " fold=" << c.fold;
  }
}

TEST(Glob, RefusesBrokenPatternsAndSetsDropThem) {
  // An unclosed class, an unclosed brace, a closing brace with no opening one, and a backslash
  // with nothing to escape.
  for (const char* bad : {"[", "[abc", "{a,b", "a}", "x\\"}) {
    EXPECT_FALSE(Glob::compile(bad)) << bad;
  }
  GlobSet set({"[", "**/.git/**"});
  EXPECT_FALSE(set.empty());
  EXPECT_TRUE(set.matches("/r/.git/config"));
  EXPECT_FALSE(set.matches("/r/src/a.c"));
}

}  // namespace
}  // namespace zarvo::util
