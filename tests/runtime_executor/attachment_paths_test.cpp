// Attachment paths stay inside the data folder's attachment folders.
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/executor/attachment_paths.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::executor {
namespace {

namespace fs = std::filesystem;

// The data folder is a subfolder of dir_, so a path can climb out of it and still stay in a
// temporary folder, while outside_ is an unrelated tree.
class AttachmentPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data() / "uploads");
    fs::create_directories(data() / "artifacts");
    std::ofstream(data() / "uploads" / "a.png") << "x";
    std::ofstream(outside_.path() / "secret.txt") << "s";
  }
  fs::path data() const { return dir_.path() / "data"; }
  zarvo::testing::TempDir dir_;
  zarvo::testing::TempDir outside_;
};

TEST_F(AttachmentPathsTest, RelativeUnderAnAttachmentFolder) {
  auto p = resolve_attachment_path(data(), "uploads/a.png");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(*p, data() / "uploads" / "a.png");
  // The string is \/artifacts\.\b.txt: leading separators are dropped, backslashes count as
  // slashes and "." vanishes. No b.txt was created, so a path may name a file that does not exist
  // yet.
  auto slashed = resolve_attachment_path(data(), "\\/artifacts\\.\\b.txt");
  ASSERT_TRUE(slashed.has_value()) << slashed.error();
  EXPECT_EQ(*slashed, data() / "artifacts" / "b.txt");
  auto absolute = resolve_attachment_path(data(), (data() / "uploads" / "a.png").string());
  ASSERT_TRUE(absolute.has_value()) << absolute.error();
}

TEST_F(AttachmentPathsTest, RefusesEverythingElse) {
  const std::string outside = "invalid attachment path: outside the attachment folders";
  struct Case {
    std::string path;
    std::string error;
  };
  // The order of checks shows in the texts: uploads/../x.png starts in an allowed folder and is
  // refused for its "..", while other/../x.png already fails on its first folder. The explicit
  // length 11 keeps the null byte and the "b" after it, which a plain literal would cut off.
  const Case cases[] = {
      {"uploads/../x.png", "invalid attachment path: path traversal not allowed"},
      {std::string("uploads/a\0b", 11), "invalid attachment path: null byte detected"},
      {(outside_.path() / "secret.txt").string(), outside},
      {(data() / "uploads" / ".." / ".." / "x").string(), outside},
      {"/etc/passwd", "invalid attachment path: outside the attachment folders"},
      {"other/../x.png", outside},
      {"settings.json", outside},
  };
  for (const auto& c : cases) {
    auto p = resolve_attachment_path(data(), c.path);
    ASSERT_FALSE(p.has_value()) << c.path;
    EXPECT_EQ(p.error(), c.error) << c.path;
  }
}

// The path text itself is acceptable, so the refusal depends on following the link to its real
// target.
TEST_F(AttachmentPathsTest, SymlinkOutOfTheFolderIsRefused) {
  fs::create_symlink(outside_.path() / "secret.txt", data() / "uploads" / "link.txt");
  auto p = resolve_attachment_path(data(), "uploads/link.txt");
  ASSERT_FALSE(p.has_value());
}

}  // namespace
}  // namespace zarvo::runtime::executor
