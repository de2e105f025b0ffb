#include "sandbox/execute/node/tree_walk.h"

#include "sandbox_fixture.h"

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

}  // namespace
}  // namespace zarvo::sandbox
