#pragma once
// Reading other processes' entries under /proc. Tests run side by side, so a
// process listed a moment ago may be gone when its file is read: such a read
// gives nothing instead of throwing (libstdc++'s stream buffer throws when a
// read fails with ESRCH).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zarvo::testing {

// The whole file `name` ("environ", "cmdline", "stat") of process `pid`;
// empty when the process has ended or the file cannot be read.
inline std::string read_proc_file(int pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      if (got < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

// The pids listed under /proc now.
inline std::vector<int> listed_pids() {
  std::vector<int> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(std::atoi(name.c_str()));
  }
  return pids;
}

// The state letter of process `pid` ('Z' for ended but not reaped), or 0
// when it is gone.
inline char process_state(int pid) {
  const std::string stat = read_proc_file(pid, "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

}  // namespace zarvo::testing
