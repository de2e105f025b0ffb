/*
 * Checks how paths from callers are turned into places below the app data folder, and how dates
 * and short ids are formed. A relative path is first split into plain components or refused with
 * an exact message, then joined to the data folder. Containment is a separate check on paths that
 * really exist, which is why that test builds folders and a symbolic link on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/files/app_paths.h"
#include "support/temp_dir.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

// Lists the parts of a path, so expectations do not depend on which separator joins them.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) out.push_back(part.string());
  return out;
}

TEST(ValidateRelativePath, AcceptsPlainComponentsAndRefusesEscapes) {
  struct Case {
    std::string input;
    std::vector<std::string> parts;  // empty: refused with `error`
    std::string error;
  };
  const std::string empty = "Invalid path: empty path";
  const std::string absolute = "Invalid path: absolute paths not allowed";
  const std::string traversal = "Invalid path: path traversal not allowed";
  // One leading separator is dropped, two mean an absolute path. Only a component that is exactly
  // ".." counts as traversal, so "..." passes. The last case shows an order: the null byte is
  // reported although "C:" alone would be refused as absolute.
  std::vector<Case> cases = {
      {"", {}, empty},
      {"/", {}, empty},
      {"\\", {}, empty},
      {"./.", {}, empty},
      {"//", {}, absolute},
      {"C", {"C"}, ""},
      {"c:", {}, absolute},
      {"C:\\x", {}, absolute},
      {"\\\\server\\share\\x", {}, absolute},
      {"//x", {}, absolute},
      {"/docs/a.txt", {"docs", "a.txt"}, ""},
      {"\\docs\\a.txt", {"docs", "a.txt"}, ""},
      {"a/./b//c/", {"a", "b", "c"}, ""},
      {"a/../b", {}, traversal},
      {"a/...", {"a", "..."}, ""},
      {"report..final.pdf", {"report..final.pdf"}, ""},
      // A drive inside a component is an ordinary name, never a new root.
      {"notes/C:x/y", {"notes", "C:x", "y"}, ""},
      {std::string("C:\0", 3), {}, "Invalid path: null byte detected"},
  };
  for (const auto& c : cases) {
    auto got = validate_relative_path(c.input);
    if (c.parts.empty()) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    } else {
      ASSERT_TRUE(got) << c.input << ": " << got.error();
      EXPECT_EQ(components(*got), c.parts) << c.input;
      EXPECT_FALSE(got->is_absolute()) << c.input;
    }
  }
}

TEST(AppPaths, PlainSegmentsAndContainment) {
  EXPECT_TRUE(is_plain_segment("uploads"));
  EXPECT_TRUE(is_plain_segment(""));
  EXPECT_TRUE(is_plain_segment("C:x"));
  // This rule is stricter than validate_relative_path: ".." is refused anywhere in the text, so
  // "report..final.pdf" fails here and passes there.
  for (auto bad : {"a/b", "x\\y", "x..y", "report..final.pdf", ".."}) EXPECT_FALSE(is_plain_segment(bad)) << bad;

  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "data" / "app");
  // Its name begins with "data", so a containment check on raw text would wrongly accept it.
  fs::create_directories(tmp.path() / "data-old");
  fs::create_symlink(tmp.path() / "data", tmp.path() / "link");
  // The temporary folder may itself be reached through a link, so the expected paths start from
  // the resolved form.
  fs::path data = fs::canonical(tmp.path() / "data");
  EXPECT_TRUE(is_within_app_data(data, data));
  EXPECT_TRUE(is_within_app_data(data / "app", data));
  // The folder is compared in its canonical form, whatever path names it.
  EXPECT_TRUE(is_within_app_data(data / "app", tmp.path() / "link"));
  EXPECT_FALSE(is_within_app_data(fs::canonical(tmp.path() / "data-old"), data));
  EXPECT_FALSE(is_within_app_data(tmp.path(), data));

  auto resolved = resolve_app_data_relative_path(data, "/uploads/x.pdf");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, data / "uploads" / "x.pdf");
  EXPECT_EQ(resolve_app_data_relative_path(std::unexpected(std::string("no home")), "x").error(),
            "Could not get app data directory: no home");
}

TEST(AppPaths, DateAndShortId) {
  std::string date = local_date_text();
  ASSERT_EQ(date.size(), 10u);
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[7], '-');
  std::string id = short_random_id();
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Eight hex digits allow 16^8, about 4.3 billion values, so a chance repeat is very unlikely.
  EXPECT_NE(id, short_random_id());
}

}  // namespace
}  // namespace zarvo::commands::files
