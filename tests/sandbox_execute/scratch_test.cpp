#include "sandbox/execute/scratch.h"

#include "sandbox_fixture.h"
#include "support/without_file_override.h"

namespace zarvo::sandbox {
namespace {

using namespace test;

bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// A run folder as hostile code leaves it: a link to a host file, a pipe, a
// name that is not UTF-8, a tree deeper than any walk goes, a marker of its
// own, and a file where the run directory already has a folder with content.
void plant_run_folder(const fs::path& root, const fs::path& host_file) {
  for (auto name : {"input", "work", "output", "tmp", "mounts", "logs"}) fs::create_directories(root / name);
  put(root / "request.json", "{}");
  put(root / "work" / "a.txt", "made by the code");
  put(root / "work" / "sub" / "b.bin", std::string("\0\1\2", 3));
  put(root / "output" / "chart.png", "png");
  put(root / "output" / "\xff\xfe.txt", "bytes");
  fs::create_symlink(host_file, root / "output" / "to-host");
  ASSERT_EQ(::mkfifo((root / "work" / "pipe").c_str(), 0600), 0);
  fs::path deep = root / "work" / "deep";
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  put(root / ".active", "the code's own");
  put(root / "logs" / "mine.txt", "the run's log");
}

TEST(CarryRunFolder, MovedOrCopiedNothingIsFollowedAndTheRunDirectoryKeepsItsOwn) {
  for (const bool may_move : {true, false}) {
    SCOPED_TRACE(may_move ? "moved" : "copied");
    zarvo::testing::TempDir scratch, data, host;
    put(host.path() / "secret.txt", "host secret");
    const fs::path from = scratch.path() / "zarvo-run-abc";
    plant_run_folder(from, host.path() / "secret.txt");
    auto kept = create_execution_layout(data.path(), "run1");
    ASSERT_TRUE(kept) << kept.error();
    put(kept->root / ".active", "active");
    put(kept->logs / "earlier.txt", "kept");

    auto carried = carry_run_folder(from, kept->root, may_move);
    ASSERT_TRUE(carried) << carried.error();
    EXPECT_EQ(get(kept->work / "a.txt"), "made by the code");
    EXPECT_EQ(get(kept->work / "sub" / "b.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(get(kept->output / "chart.png"), "png");
    EXPECT_EQ(get(kept->output / "\xff\xfe.txt"), "bytes");
    EXPECT_EQ(get(kept->root / "request.json"), "{}");
    ASSERT_TRUE(is_link(kept->output / "to-host"));
    EXPECT_EQ(fs::read_symlink(kept->output / "to-host"), host.path() / "secret.txt");
    EXPECT_EQ(get(host.path() / "secret.txt"), "host secret");
    EXPECT_EQ(get(kept->root / ".active"), "active");
    // A folder the run directory already filled is its own; the run's is left out.
    EXPECT_EQ(get(kept->logs / "earlier.txt"), "kept");
    EXPECT_FALSE(fs::exists(kept->logs / "mine.txt"));
    fs::path deep = kept->work / "deep";
    for (int i = 0; i < 200; ++i) deep /= "d";
    EXPECT_TRUE(fs::is_directory(deep));
    // A pipe is moved with its folder, never copied.
    EXPECT_EQ(fs::exists(fs::symlink_status(kept->work / "pipe")), may_move);
  }
}

// Code can make a file of any apparent size that takes no room, and give one
// file many names: copied into the data folder, they take no more room than
// they took in the run's folder.
TEST(CarryRunFolder, ACopyTakesNoMoreRoomThanTheRunDid) {
  zarvo::testing::TempDir scratch, data;
  const fs::path from = scratch.path() / "zarvo-run-abc";
  const off_t apparent = off_t{16} << 20;
  put(from / "output" / "sparse.bin", "");
  {
    util::Fd sparse(::open((from / "output" / "sparse.bin").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(sparse);
    ASSERT_EQ(::pwrite(sparse.get(), "mid", 3, 1 << 20), 3);
    ASSERT_EQ(::ftruncate(sparse.get(), apparent), 0);
  }
  struct stat info {};
  ASSERT_EQ(::stat((from / "output" / "sparse.bin").c_str(), &info), 0);
  ASSERT_LT(info.st_blocks * 512, 1 << 20) << "this file system keeps no holes";
  const std::string one(1 << 20, 'x');
  put(from / "work" / "one.bin", one);
  for (int i = 0; i < 20; ++i) fs::create_hard_link(from / "work" / "one.bin", from / "work" / ("name" + std::to_string(i)));
  auto kept = create_execution_layout(data.path(), "run1");
  ASSERT_TRUE(kept) << kept.error();

  auto carried = carry_run_folder(from, kept->root, false);
  ASSERT_TRUE(carried) << carried.error();
  const fs::path copy = kept->output / "sparse.bin";
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, apparent);
  EXPECT_LT(info.st_blocks * 512, 1 << 20);
  const std::string bytes = get(copy);
  EXPECT_EQ(bytes.substr(1 << 20, 3), "mid");
  EXPECT_EQ(bytes.find_first_not_of('\0', (1 << 20) + 3), std::string::npos);
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(kept->work)) names.push_back(e.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(get(names[0]), one);
}

TEST(ScratchRun, IsPrivateHeldWhileItLivesAndSettledIntoTheRunDirectory) {
  zarvo::testing::TempDir parent, data;
  auto kept = create_execution_layout(data.path(), "run1");
  ASSERT_TRUE(kept) << kept.error();
  fs::path root;
  {
    auto run = ScratchRun::create({parent.path() / "missing", parent.path()}, *kept);
    ASSERT_TRUE(run) << run.error();
    root = run->layout().root;
    EXPECT_EQ(root.parent_path(), parent.path());
    EXPECT_TRUE(root.filename().string().starts_with("zarvo-run-")) << root;
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
    for (const auto& dir : {run->layout().input, run->layout().work, run->layout().output, run->layout().tmp,
                            run->layout().mounts, run->layout().logs}) {
      EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    // Old enough and untouched: only the run's lock keeps a sweep off it.
    EXPECT_EQ(sweep_stale_scratch_runs({parent.path()}, std::chrono::seconds(0),
                                       std::chrono::system_clock::now() + std::chrono::hours(1)),
              0u);
    put(run->layout().output / "out.txt", "result");
    // The code left a folder no one may read or write.
    fs::create_directories(run->layout().work / "shut" / "in");
    put(run->layout().work / "shut" / "in" / "f", "x");
    fs::permissions(run->layout().work / "shut", fs::perms::none);
    ScratchRun moved = std::move(*run);
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(get(kept->output / "out.txt"), "result");
}

TEST(ScratchRun, NoFolderToMakeItInFailsWithTheReason) {
  zarvo::testing::TempDir data;
  auto kept = create_execution_layout(data.path(), "run1");
  ASSERT_TRUE(kept);
  auto run = ScratchRun::create({data.path() / "missing"}, *kept);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().starts_with("failed to create the run's folder: ")) << run.error();
  EXPECT_NE(run.error().find("No such file or directory"), std::string::npos) << run.error();
}

TEST(ScratchSweep, RemovesOnlyOldUnheldFoldersOfOurs) {
  zarvo::testing::TempDir parent, outside;
  const fs::path p = parent.path();
  put(p / "zarvo-run-old1" / "work" / "left.txt", "left by a killed run");
  // Left by a run its code made unreadable: removed all the same.
  fs::create_directories(p / "zarvo-run-old2" / "work" / "shut" / "in");
  put(p / "zarvo-run-old2" / "work" / "shut" / "in" / "f", "x");
  fs::permissions(p / "zarvo-run-old2" / "work" / "shut", fs::perms::none);
  fs::create_directories(p / "zarvo-run-young");
  fs::create_directories(p / "other-old");
  put(outside.path() / "keep.txt", "not ours to remove");
  fs::create_directory_symlink(outside.path(), p / "zarvo-run-link");
  for (auto name : {"zarvo-run-old1", "zarvo-run-old2", "other-old", "zarvo-run-link"}) age(p / name, DAYS(1));

  std::uint64_t swept = 0;
  {
    zarvo::testing::ThreadWithoutFileOverride as_its_owner;
    swept = sweep_stale_scratch_runs({p / "missing", p}, std::chrono::minutes(1));
  }
  EXPECT_EQ(swept, 2u);
  EXPECT_FALSE(fs::exists(p / "zarvo-run-old1"));
  EXPECT_FALSE(fs::exists(p / "zarvo-run-old2"));
  EXPECT_TRUE(fs::is_directory(p / "zarvo-run-young"));
  EXPECT_TRUE(fs::is_directory(p / "other-old"));
  EXPECT_TRUE(is_link(p / "zarvo-run-link"));
  EXPECT_EQ(get(outside.path() / "keep.txt"), "not ours to remove");
}

}  // namespace
}  // namespace zarvo::sandbox
