/*
 * Checks on a real file system that an atomic write either replaces the whole content or leaves
 * the target as it was. Success must also keep the permissions and any symbolic link, and leave no
 * extra file. Failure is provoked with a folder as target, a missing parent and a folder without
 * write permission.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/files/atomic_write.h"
#include "support/temp_dir.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, KeepsModeFollowsLinksAndLeavesNoTemporaryFile) {
  testing::TempDir tmp;
  fs::path secret = tmp.path() / "settings.json";
  std::ofstream(secret) << "old";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomically(secret, "new"));
  EXPECT_EQ(testing::read_file(secret), "new");
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The link stays a link; the file it names gets the bytes.
  fs::create_directories(tmp.path() / "real");
  std::ofstream(tmp.path() / "real" / "target.txt") << "before";
  fs::create_symlink("real/target.txt", tmp.path() / "link.txt");
  ASSERT_TRUE(write_file_atomically(tmp.path() / "link.txt", "after"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tmp.path() / "link.txt")));
  EXPECT_EQ(testing::read_file(tmp.path() / "real" / "target.txt"), "after");

  // Counts everything below the folder, so a leftover temporary file would raise the number.
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(tmp.path()); it != fs::recursive_directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 4u);  // settings.json, real, real/target.txt, link.txt
}

TEST(AtomicWrite, FailureLeavesTheTargetAlone) {
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "sub";
  fs::create_directories(dir);
  EXPECT_FALSE(write_file_atomically(dir, "x"));  // a folder is never replaced
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(write_file_atomically(tmp.path() / "missing" / "f.txt", "x"));
  // Root ignores folder permissions, so the write would not fail for it.
  if (::geteuid() != 0) {
    std::ofstream(dir / "kept.txt") << "kept";
    // Without write permission no new file can be created beside the target, though the target
    // itself stays writable.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto written = write_file_atomically(dir / "kept.txt", "lost");
    // Restored before the checks, so the folder can be cleaned up whatever they find.
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_FALSE(written);
    EXPECT_EQ(testing::read_file(dir / "kept.txt"), "kept");
  }
}

}  // namespace
}  // namespace zarvo::commands::files
