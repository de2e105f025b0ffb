/*
 * Runs programs through spawn_child and sees to it that they are reaped. run_child first polls the
 * cancel descriptor, both outputs and the input pipe in one loop until both outputs are closed,
 * then waits for the exit; one deadline spans both phases. A timeout or a cancel in either phase
 * leads to the same end: the group is killed, the child reaped, and the output read so far
 * returned. spawn_detached leaves the wait to a background thread.
 */
#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

namespace zarvo::util {

namespace {

// Owns one descriptor and closes it once; copying is barred because two owners would close the
// same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::expected<ChildResult, std::string> run_child(const ChildOptions& options) {
  if (options.argv.empty()) return std::unexpected(std::string("no program given"));
  // Its own process group, so that a timeout can end everything it started.
  SpawnOptions spawn;
  spawn.argv = options.argv;
  spawn.in_fd = options.input_fd;
  auto started = spawn_child(spawn);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = started->pid;
  Fd in_w(started->stdin_fd), out_r(started->stdout_fd), err_r(started->stderr_fd);

  ChildResult result;
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  std::size_t written = 0;
  // With nothing to write, closing the pipe gives the child end of input. Otherwise it is made
  // non-blocking, since a blocked write here would stop the reading of outputs and could leave
  // both sides waiting on each other.
  if (input.empty()) in_w.reset();
  else ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::array<char, 65536> buffer{};
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // An index left at -1 marks a descriptor not polled in this round.
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1, cancel_i = -1;
    if (options.cancel_fd >= 0) fds[cancel_i = static_cast<int>(n++)] = {options.cancel_fd, POLLIN, 0};
    if (out_r.fd >= 0) fds[out_i = static_cast<int>(n++)] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[err_i = static_cast<int>(n++)] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[in_i = static_cast<int>(n++)] = {in_w.fd, POLLOUT, 0};
    // The cap keeps the wait within an int; a longer limit just takes further rounds.
    int ready = ::poll(fds.data(), n, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (cancel_i >= 0 && fds[cancel_i].revents != 0) {
      result.cancelled = true;
      break;
    }
    auto drain = [&](int index, Fd& fd, std::string& sink) {
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buffer.data(), buffer.size());
      if (got > 0) {
        // With max_output 10, 8 bytes held and 5 read, 2 are kept; reading goes on past the limit
        // so that the child does not block on a full pipe.
        std::size_t room = options.max_output > sink.size() ? options.max_output - sink.size() : 0;
        sink.append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, out_r, result.out);
    drain(err_i, err_r, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(in_w.fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      else if (put < 0 && errno != EAGAIN && errno != EINTR) result.input_refused = true;
      if (written == input.size() || result.input_refused) in_w.reset();
    }
  }
  // A child may close its outputs and still read input; without this close it could wait for more
  // until the deadline.
  in_w.reset();
  int status = 0;
  if (!result.timed_out && !result.cancelled) {
    // Both outputs are closed; the child may still be running. Wait for it
    // within what is left of the limit (a process fd wakes the poll).
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || pidfd.fd < 0) {
        result.timed_out = left.count() <= 0;
        if (pidfd.fd < 0 && left.count() > 0) {
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          break;
        }
        break;
      }
      // Without a cancel descriptor the count of 1 leaves p[1] out of the poll, so its revents
      // stays 0.
      std::array<pollfd, 2> p{pollfd{pidfd.fd, POLLIN, 0}, pollfd{options.cancel_fd, POLLIN, 0}};
      ::poll(p.data(), options.cancel_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (p[1].revents != 0) {
        result.cancelled = true;
        break;
      }
    }
  }
  // The negative pid addresses the whole group; the wait after it reaps the child, and exit_code
  // stays -1.
  if (result.timed_out || result.cancelled) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  // Its own process group: a signal meant for us does not reach it.
  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.in = spawn.out = spawn.err = ChildStream::Null;
  auto started = spawn_child(spawn);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = started->pid;
  // The thread holds its own copy of pid and reaps the child, which would otherwise stay a zombie
  // after it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace zarvo::util
