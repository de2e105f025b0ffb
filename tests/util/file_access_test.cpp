#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/without_file_override.h"
#include "util/file_access.h"

namespace zarvo::util {
namespace {

// Everything the other end of a pipe reads until it closes, slowly, so that
// the writer keeps meeting a full pipe.
std::string read_all(int fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void on_signal(int) {}

// More pieces than one gathered write takes, empty ones among them, and a
// piece larger than the pipe holds, while signals keep cutting the writes
// short or interrupting them: the reader gets the bytes in order, once each.
// A closed reader is a failure.
TEST(WriteAllPieces, WritesEveryPieceInOrderThroughShortWrites) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
  texts.insert(texts.begin() + 1500, std::string(1 << 20, 'z'));
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string expected;
  for (const auto& text : texts) expected += text;

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct sigaction action {}, old_action{};
  action.sa_handler = on_signal;  // no SA_RESTART: a blocked write returns what it wrote
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old_action), 0);
  auto reader = std::async(std::launch::async, [fd = pipe_fds[0]] { return read_all(fd); });
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    ok = write_all(pipe_fds[1], pieces);
    done = true;
  });
  while (!done) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old_action, nullptr);
  EXPECT_TRUE(ok);
  ::close(pipe_fds[1]);
  EXPECT_EQ(reader.get(), expected);

  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(write_all(pipe_fds[1], pieces));
  EXPECT_EQ(errno, EPIPE);
  std::signal(SIGPIPE, old);
  ::close(pipe_fds[1]);
}

// A tree nested far deeper than any path through it may be long (sandboxed
// code makes one with short paths only), files and links at every level, is
// removed whole, and only it: the folder beside it and a link's target stay.
TEST(RemoveTreeBeneath, RemovesATreeNestedWithoutEnd) {
  zarvo::testing::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "keep");
  std::ofstream(root / "keep" / "target.txt") << "kept";
  std::filesystem::create_directories(root / "run");
  int level = ::open((root / "run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(level, 0);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(level, "d", 0755), 0) << i;
    ::close(::openat(level, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::symlinkat((root / "keep" / "target.txt").c_str(), level, "link"), 0);
    int next = ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(level);
    ASSERT_GE(next, 0) << i;
    level = next;
  }
  ::close(level);
  std::uint64_t entries = 0;
  auto removed = remove_tree_beneath(root, "run", &entries);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(entries, 3u);
  EXPECT_FALSE(std::filesystem::exists(root / "run"));
  EXPECT_EQ(zarvo::testing::read_file(root / "keep" / "target.txt"), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1);
}

// Folders their owner shut, deep in a tree and near its top, go with it:
// the removal runs as the owner, not as one who may pass any permission.
TEST(RemoveTreeBeneath, RemovesFoldersTheirOwnerShutAtAnyDepth) {
  zarvo::testing::TempDir dir;
  std::filesystem::path deep = dir.path() / "run";
  for (int i = 0; i < 80; ++i) {
    deep /= "d";
    std::filesystem::create_directories(deep);
    std::ofstream(deep / "f") << "x";
  }
  std::filesystem::path level = dir.path() / "run";
  for (int i = 0; i < 80; ++i) {
    level /= "d";
    // Unwritable where folders begin to be moved up, unreadable above it.
    if (i == 64) std::filesystem::permissions(level, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (i == 3) std::filesystem::permissions(level, std::filesystem::perms::none);
  }
  std::expected<void, FileError> removed;
  {
    zarvo::testing::ThreadWithoutFileOverride as_its_owner;
    removed = remove_tree_beneath(dir.path(), "run");
  }
  EXPECT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "run"));
}

}  // namespace
}  // namespace zarvo::util
