#pragma once
// Running a program to its end: no shell, arguments passed as they are, the
// standard streams through pipes, and a time limit after which the child's
// whole process group is killed (a probe that hangs or forks never outlives
// its caller's patience).
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/spawn_child.h"

namespace zarvo::util {

struct ChildOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // Written to the child's standard input, which is then closed; without it
  // the child reads end of input at once.
  std::optional<std::string> input{};
  std::chrono::milliseconds timeout{10'000};
  // Each output stream is cut at this many bytes (the rest is drained and dropped).
  std::size_t max_output = 8 * 1024 * 1024;
  // Once this descriptor is readable (an eventfd a cancel writes to), the
  // child's group is killed at once; -1: no cancel.
  int cancel_fd = -1;
  // In place of `input`, a descriptor of ours the child reads as its
  // standard input, from where it stands; -1: none. The caller keeps it open
  // until the end.
  int input_fd = -1;
};

struct ChildResult {
  int exit_code = -1;      // -1 when the child ended by a signal
  bool timed_out = false;  // the limit passed and the group was killed
  bool input_refused = false;  // the child closed its input before taking it all
  bool cancelled = false;  // `cancel_fd` woke and the group was killed
  int signal = 0;          // the signal that ended the child, when one did
  std::string out;
  std::string err;
  bool success() const { return !timed_out && exit_code == 0; }
};

// The result once the child has ended, or the reason it could not be started
// (the system's error text, for example "No such file or directory").
std::expected<ChildResult, std::string> run_child(const ChildOptions& options);

// Starts a program without a shell and without waiting for it (a file
// manager, a viewer): its standard streams on /dev/null, so it cannot write
// into ours, and reaped in the background. Fails only when it cannot start.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace zarvo::util
