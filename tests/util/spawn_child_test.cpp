// Children started by the back end: they end with it, even when it is killed
// without a chance to stop them, and they come out of any thread.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "util/spawn_child.h"

namespace zarvo::util {
namespace {

using namespace std::chrono_literals;

// Whether `pid` ends within `limit`; a child of ours is reaped.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(pidfd);
  if (ended) ::waitpid(pid, nullptr, WNOHANG);
  return ended;
}

SpawnOptions silent(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.in = options.out = options.err = ChildStream::Null;
  return options;
}

// A child that ignores the end of its input and SIGTERM outlived a parent
// killed with SIGKILL. The parent here is a death-test process that spawns
// from a thread of its own (which ends at once), then kills itself; its
// orphans come to this process, which waits for them as their subreaper.
TEST(SpawnChild, AChildEndsWithItsParentWhateverThreadStartedIt) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The death test runs this test again from its start in a new process:
  // the file is named after this process, its parent.
  auto pid_file = [](pid_t test_process) {
    return std::filesystem::path(::testing::TempDir()) / ("zarvo-spawned-" + std::to_string(test_process));
  };
  std::filesystem::remove(pid_file(::getpid()));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pid_t child = -1;
        std::thread([&] {
          auto started = spawn_child(silent({"sh", "-c", "trap '' TERM HUP; exec sleep 600"}));
          if (started) child = started->pid;
        }).join();
        std::ofstream(pid_file(::getppid())) << child;
        ::usleep(200'000);  // the thread that spawned is gone: the child must still run
        if (child <= 0 || ::waitpid(child, nullptr, WNOHANG) != 0) ::_exit(3);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  pid_t child = -1;
  std::ifstream(pid_file(::getpid())) >> child;
  std::filesystem::remove(pid_file(::getpid()));
  ASSERT_GT(child, 0) << "the child was not started";
  const bool ended = ends_within(child, 20s);
  if (!ended) ::kill(child, SIGKILL), ends_within(child, 5s);
  EXPECT_TRUE(ended) << "the child outlived its parent";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(SpawnChild, AProgramThatCannotRunIsTheErrorAndLeavesNoChild) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"zarvo-no-such-program"}, "No such file or directory"},
      {{"/nonexistent/prog"}, "No such file or directory"},
      {{"/dev/null"}, "Permission denied"},
  };
  for (const auto& [argv, error] : cases) {
    auto started = spawn_child(silent(argv));
    ASSERT_FALSE(started) << argv[0];
    EXPECT_EQ(started.error(), error) << argv[0];
  }
  SpawnOptions in_missing = silent({"true"});
  in_missing.cwd = "/nonexistent-folder";
  auto refused = spawn_child(in_missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No such file or directory");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start left a child to reap";
}

}  // namespace
}  // namespace zarvo::util
