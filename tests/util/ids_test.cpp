// Random ids: the version-4 form, and no id handed out twice, by two threads
// or by a process and its forked child.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/ids.h"

namespace zarvo::util {
namespace {

bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Ids, VersionFourFormAndNoRepeatsAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 2000; ++i) ids.push_back(new_uuid_v4());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  std::set<char> variants;
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      ASSERT_TRUE(is_uuid_v4(id)) << id;
      variants.insert(id[19]);
      EXPECT_TRUE(seen.insert(id).second) << "handed out twice: " << id;
    }
  }
  EXPECT_EQ(variants.size(), 4u) << "the variant's two free bits are random";
}

// A forked child draws its own bytes: the ids it makes are not the ones its
// parent makes next.
TEST(Ids, AForkedChildNeverRepeatsItsParentsIds) {
  (void)new_uuid_v4();  // the parent holds unused random bytes now
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string ids;
    for (int i = 0; i < 8; ++i) ids += new_uuid_v4();
    const bool written = ::write(pipe_fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string from_child;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) from_child.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(from_child.size(), 8u * 36);
  std::set<std::string> child_ids;
  for (std::size_t at = 0; at < from_child.size(); at += 36) child_ids.insert(from_child.substr(at, 36));
  for (int i = 0; i < 8; ++i) {
    const auto id = new_uuid_v4();
    EXPECT_FALSE(child_ids.contains(id)) << "the child made the parent's next id " << id;
  }
}

}  // namespace
}  // namespace zarvo::util
