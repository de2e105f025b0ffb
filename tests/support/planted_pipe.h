#pragma once
// A named pipe planted where a reader expects a file: the reader must refuse
// it rather than wait for a writer that never comes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <type_traits>

namespace zarvo::testing {

// Creates the pipe; false when it cannot be made.
inline bool plant_pipe(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `work` on a thread of its own and gives its result when it ends within
// `limit`. A reader still stuck on `pipe` then is released (a writer opens and
// closes it, so the reader sees the end of its input) and the result is none:
// a failing test still ends.
template <class Work>
std::optional<std::invoke_result_t<Work>> finishes_within(std::chrono::milliseconds limit,
                                                          const std::filesystem::path& pipe, Work work) {
  auto running = std::async(std::launch::async, std::move(work));
  if (running.wait_for(limit) == std::future_status::ready) return running.get();
  // Until the work ends: it may open the pipe again after the first release.
  while (running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return std::nullopt;
}

}  // namespace zarvo::testing
