#pragma once
// Starting a program the one way the back end does: no shell, arguments as
// they are, in a process group of its own (so that stopping it can signal
// everything it started), no descriptor of ours beyond its three standard
// streams, SIGPIPE at its default and no signal blocked, and each standard
// stream on a pipe, on /dev/null or shared with ours.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::util {

enum class ChildStream { Pipe, Null, Inherit };

struct SpawnOptions {
  // argv[0] is the program: a path with a "/", or a bare name looked up as
  // `search_path` says.
  std::vector<std::string> argv;
  // The child's whole environment, in this order; unset: ours.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  // A bare name is looked up in the `PATH` of `env` (ours when unset);
  // without the search it names a file in the working folder.
  bool search_path = true;
  std::optional<std::string> cwd;
  ChildStream in = ChildStream::Pipe;
  // A descriptor of ours that becomes the child's standard input, read from
  // where it stands, in place of `in`; -1: none. The caller keeps its own.
  int in_fd = -1;
  ChildStream out = ChildStream::Pipe;
  ChildStream err = ChildStream::Pipe;
};

// The started child and our ends of its pipes (-1 where a stream is not a
// pipe); the caller owns the descriptors and must reap the child.
struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The child, or the system's error text (for example "No such file or directory").
std::expected<SpawnedChild, std::string> spawn_child(const SpawnOptions& options);

// Writes to a child that has exited fail with EPIPE instead of ending us.
void ignore_sigpipe_once();

// The first regular file with execute permission named `name` in the
// ":"-separated `path` list (relative entries skipped), or empty.
std::string find_in_path_list(std::string_view name, std::string_view path);

}  // namespace zarvo::util
