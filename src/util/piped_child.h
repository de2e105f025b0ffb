#pragma once
// A long-lived child process spoken to over pipes: started without a shell,
// with exactly the environment it is given, in a process group of its own,
// its three standard streams on pipes. Stopping it is the one road out: its
// input is closed, then its group gets SIGTERM after a grace period and
// SIGKILL after another, and it is reaped. A launcher (a Node.js wrapper, a
// shell script) may forward only some signals to the program it starts, which
// is why the whole group is signalled.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/spawn_child.h"

namespace zarvo::util {

struct PipedChildOptions {
  // argv[0] is the program: a path with a "/", or a bare name looked up in
  // the `PATH` of `env` (not ours).
  std::vector<std::string> argv;
  // The child's whole environment, in this order; nothing is inherited.
  std::vector<std::pair<std::string, std::string>> env;
};

class PipedChild {
 public:
  // The started child, or the system's error text (for example "No such file
  // or directory").
  static std::expected<std::unique_ptr<PipedChild>, std::string> start(const PipedChildOptions& options);
  // Stops the child as `stop` does, waiting for it.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }

  // Shared with the thread that reaps the child when it ends.
  struct Reaping {
    std::mutex mutex;
    pid_t pid = -1;
    bool reaped = false;
  };
  int stdin_fd() const { return stdin_fd_; }
  // The pipes go to their reader or writer, which close them when done and
  // may outlive this object.
  int release_stdin() { return std::exchange(stdin_fd_, -1); }
  int release_stdout() { return std::exchange(stdout_fd_, -1); }
  int release_stderr() { return std::exchange(stderr_fd_, -1); }

  // Whether the process has ended, asked without waiting. It is reaped as
  // soon as it ends, asked or not. A failed query counts as ended.
  bool exited();
  // Closes the input at once; then SIGTERM to the group once `grace` passed
  // without an exit, SIGKILL once another `grace` passed; always reaps.
  void stop(std::chrono::milliseconds grace);
  // Closes the child's input (its end-of-input), leaving it running.
  void close_stdin();

 private:
  PipedChild() = default;
  bool wait_exit(std::chrono::milliseconds within);

  pid_t pid_ = -1;
  std::shared_ptr<Reaping> reaping_ = std::make_shared<Reaping>();
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// Hands `child` to a background thread that stops it with `grace`, so a
// caller never waits for it. `join_stopping_children` waits for all of those
// (at exit: no child outlives the process that started it).
void stop_in_background(std::unique_ptr<PipedChild> child, std::chrono::milliseconds grace);
void join_stopping_children();

}  // namespace zarvo::util
