#include "sandbox/execute/node/tree_walk.h"

#include "sandbox_fixture.h"
#include "support/without_file_override.h"

namespace zarvo::sandbox {
namespace {

using namespace test;

// Past the depth any walk holds open, every entry still counts, and a link
// counts as itself, never as what it leads to.
TEST(TreeCount, CountsEveryEntryHoweverDeepAndStopsPastItsBound) {
  zarvo::testing::TempDir root, outside;
  // Sparse, yet its size would outweigh the 300 folders' own if the link were followed.
  put(outside.path() / "big.bin", "");
  fs::resize_file(outside.path() / "big.bin", std::uintmax_t{64} << 20);
  fs::path deep = root.path();
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  for (int i = 0; i < 5; ++i) put(deep / ("f" + std::to_string(i)), std::string(1000, 'y'));
  fs::create_symlink(outside.path() / "big.bin", deep / "link");
  put(root.path() / "top.txt", "z");

  const TreeCount all = count_tree(root.path());
  EXPECT_EQ(all.entries, 300u + 5u + 1u + 1u);
  EXPECT_GE(all.bytes, 5001u);
  EXPECT_LT(all.bytes, std::uint64_t{64} << 20) << "the link was followed";
  EXPECT_FALSE(all.changed);

  const TreeCount stopped = count_tree(root.path(), 100);
  EXPECT_GT(stopped.entries, 100u);
  EXPECT_LT(stopped.entries, all.entries);
}

// Folders the code shut (no reading, no entering, neither) hide nothing from
// the count, as the count runs as the same user as the code and not as one
// who may pass any permission; each is left with the mode it had.
TEST(TreeCount, FoldersTheCodeShutHideNothingAndKeepTheirModes) {
  zarvo::testing::TempDir root;
  const std::pair<const char*, fs::perms> shut[] = {
      {"none", fs::perms::none},
      {"unlisted", fs::perms::owner_exec},
      {"unentered", fs::perms::owner_read},
  };
  for (const auto& [name, mode] : shut) {
    fs::path deep = root.path() / name;
    for (int i = 0; i < 70; ++i) deep /= "d";  // past the folders the count holds open
    fs::create_directories(deep);
    put(deep / "f", std::string(100000, 'x'));
    fs::permissions(root.path() / name, mode);
    fs::permissions(deep, mode);
  }
  TreeCount c;
  {
    zarvo::testing::ThreadWithoutFileOverride as_its_owner;
    c = count_tree(root.path());
  }
  EXPECT_EQ(c.entries, 3u * 72) << "a shut folder hid what it holds";
  EXPECT_GE(c.bytes, 3u * 100000);
  EXPECT_FALSE(c.changed);
  for (const auto& [name, mode] : shut) {
    fs::path deep = root.path() / name;
    for (int i = 0; i < 70; ++i) deep /= "d";
    EXPECT_EQ(fs::symlink_status(root.path() / name).permissions(), mode) << name;
    fs::permissions(root.path() / name, fs::perms::owner_all);
    EXPECT_EQ(fs::symlink_status(deep).permissions(), mode) << name;
    fs::permissions(deep, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace zarvo::sandbox
