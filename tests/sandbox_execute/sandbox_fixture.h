#pragma once
// Small trees on disk for the sandbox pipeline's tests: files, links and
// ages set by hand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace zarvo::sandbox::test {

namespace fs = std::filesystem;

inline void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string get(const fs::path& path) { return zarvo::testing::read_file(path); }

// Sets the modification time of `path` itself (a link is not followed).
inline void age(const fs::path& path, std::chrono::seconds by) {
  const auto when = std::chrono::system_clock::now() - by;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline constexpr std::chrono::seconds DAYS(int n) { return std::chrono::seconds(86400LL * n); }

}  // namespace zarvo::sandbox::test
