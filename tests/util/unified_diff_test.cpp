// The diff is checked the way users rely on it: `patch` turns the old text
// into the new one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "support/temp_dir.h"
#include "util/unified_diff.h"

namespace zarvo::util {
namespace {

// The temporary stream is closed before this returns, so patch(1) finds the whole text.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Applies the diff to `old_text` with patch(1) and returns the result.
std::string apply_with_patch(const std::string& old_text, const std::string& diff) {
  testing::TempDir dir;
  write(dir.path() / "f.txt", old_text);
  write(dir.path() / "d.patch", diff);
  // `-p1` strips the `a/` and `b/` prefixes, so the diff must have been rendered with the name
  // `f.txt` to reach the file written above.
  std::string command = "cd '" + dir.path().string() + "' && patch -s -p1 --no-backup-if-mismatch < d.patch";
  EXPECT_EQ(std::system(command.c_str()), 0) << diff.substr(0, 2000);
  return testing::read_file(dir.path() / "f.txt");
}

TEST(UnifiedDiff, ExactFormForSmallEdits) {
  EXPECT_EQ(render_unified_diff("same\n", "same\n", "f.txt"), "(no changes)");
  EXPECT_EQ(render_unified_diff("a\nb\nc\n", "a\nx\nc\n", "n.md"),
            "--- a/n.md\n+++ b/n.md\n@@ -1,3 +1,3 @@\n a\n-b\n+x\n c\n");
  EXPECT_EQ(render_unified_diff("a\nb", "a\nb\n", "n.md"),
            "--- a/n.md\n+++ b/n.md\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n");
  // An empty side is written as `0,0`, and a count of one is left out: `+1`, not `+1,1`.
  EXPECT_EQ(render_unified_diff("", "new\n", "n.md"), "--- a/n.md\n+++ b/n.md\n@@ -0,0 +1 @@\n+new\n");
  EXPECT_EQ(render_unified_diff("gone\n", "", "n.md"), "--- a/n.md\n+++ b/n.md\n@@ -1 +0,0 @@\n-gone\n");
}

TEST(UnifiedDiff, PatchRebuildsTheNewTextForVariedEdits) {
  std::string base;
  for (int i = 0; i < 60; ++i) base += "line " + std::to_string(i) + "\n";
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    std::string changed;
    std::size_t start = 0;
    int n = 0;
    while (start < base.size()) {
      // Every line of `base` ends in a line feed, so the search succeeds; a miss would wrap `end`
      // to 0 and the loop would start over.
      std::size_t end = base.find('\n', start) + 1;
      std::string line = base.substr(start, end - start);
      // About one line in ten each is dropped, replaced or followed by a new one; the fixed seed
      // repeats the same edits on each run.
      int roll = static_cast<int>(rng() % 10);
      if (roll == 0) {
        // dropped
      } else if (roll == 1) {
        changed += "changed " + std::to_string(n) + "\n";
      } else if (roll == 2) {
        changed += line + "inserted\n";
      } else {
        changed += line;
      }
      start = end;
      ++n;
    }
    if (round % 3 == 0) changed.pop_back();  // no final line feed on the new side
    // Rounds 1, 5, 9 and so on take the final line feed off the old side; in rounds 9 and 21 both
    // sides lack it.
    std::string old_text = round % 4 == 1 ? base.substr(0, base.size() - 1) : base;
    EXPECT_EQ(apply_with_patch(old_text, render_unified_diff(old_text, changed, "f.txt")), changed) << round;
  }
}

TEST(UnifiedDiff, HugeUnrelatedTextsStayBoundedAndCorrect) {
  std::string a;
  std::string b;
  // The two texts share no line, so the shortest edit removes 40000 lines and adds 40000.
  for (int i = 0; i < 40000; ++i) {
    a += "alpha " + std::to_string(i) + "\n";
    b += "beta " + std::to_string(i * 3) + "\n";
  }
  auto started = std::chrono::steady_clock::now();
  std::string diff = render_unified_diff(a, b, "f.txt");
  // The time is taken before patch(1) runs, so the limit covers rendering alone.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Compared as a bool, so a failure does not print both large texts.
  EXPECT_TRUE(apply_with_patch(a, diff) == b);
}

}  // namespace
}  // namespace zarvo::util
