#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "util/spawn_child.h"

extern char** environ;

namespace zarvo::mcp {

namespace {

constexpr auto kFlushGrace = std::chrono::milliseconds(200);

std::string errno_text(int err) { return std::strerror(err); }

bool reap(int pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    int status = 0;
    const int r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The child gives no descriptor to wait on; a short poll is the wait.
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace

std::expected<std::unique_ptr<StdioTransport>, std::string> StdioTransport::spawn(const StdioCommand& command) {
  // Our environment with the server's own values over it.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : command.env) env[k] = v;

  util::SpawnOptions options;
  options.argv = {command.program};
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.env.emplace(env.begin(), env.end());
  options.search_path = false;
  options.cwd = command.cwd;
  // The server's log goes where ours goes.
  options.err = util::ChildStream::Inherit;
  auto started = util::spawn_child(options);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = started->pid;
  std::unique_ptr<StdioTransport> transport(new StdioTransport());
  transport->pid_ = pid;
  transport->stdin_fd_ = started->stdin_fd;
  transport->stdout_fd_ = started->stdout_fd;
  // Opened before anything can reap the child, so it names this process.
  transport->pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    transport->close();
    return std::unexpected(errno_text(err));
  }
  transport->wake_read_fd_ = wake[0];
  transport->wake_write_fd_ = wake[1];
  ::fcntl(transport->stdin_fd_, F_SETFL, ::fcntl(transport->stdin_fd_, F_GETFL) | O_NONBLOCK);
  transport->writer_ = std::thread([t = transport.get()] { t->write_loop(); });
  return transport;
}

StdioTransport::~StdioTransport() { close(); }

void StdioTransport::start_reading(OnLine on_line, OnClosed on_closed) {
  on_line_ = std::move(on_line);
  on_closed_ = std::move(on_closed);
  reader_ = std::thread([this] { read_loop(); });
}

void StdioTransport::read_loop() {
  LineSplitter lines;
  std::string reason = "server closed its output";
  bool too_large = false;
  char chunk[65536];
  bool exited = false;
  std::size_t drained = 0;
  while (true) {
    if (pid_fd_ >= 0) {
      // After the exit only what is already in the pipe is taken (a bounded
      // amount: a child left behind may go on writing).
      pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {pid_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, exited ? 1 : 2, exited ? 0 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (!exited && fds[1].revents != 0) exited = true;
      if (fds[0].revents == 0 || drained > kMaxStdioLine) {
        if (exited) break;
        continue;
      }
    }
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (exited) drained += static_cast<std::size_t>(n);
    lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)), on_line_);
    if (lines.pending() > kMaxStdioLine) {
      reason = too_large_message_text();
      too_large = true;
      break;
    }
  }
  if (!closing_ && !too_large) {
    int status = 0;
    // End of output usually means the process is ending: give it a moment
    // so the reason can name its exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    int reaped = 0;
    const int pid = pid_.load();
    while (pid > 0 && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      ::poll(nullptr, 0, 5);
    if (pid > 0 && reaped == pid) {
      reason = WIFSIGNALED(status) ? "server process was killed by signal " + std::to_string(WTERMSIG(status))
                                   : "server process exited with code " + std::to_string(WEXITSTATUS(status));
      pid_ = -pid_.load();  // reaped: never signal the number again
    }
  }
  if (on_closed_) on_closed_(reason, too_large);
}

std::expected<void, std::string> StdioTransport::send(std::string_view line) {
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return std::unexpected("transport closed");
    if (!write_error_.empty()) return std::unexpected(write_error_);
    if (queued_bytes_ + line.size() + 1 > kMaxStdioQueued)
      return std::unexpected("the server is not reading its input");
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line);
    data += '\n';
    queued_bytes_ += data.size();
    queue_.push_back(std::move(data));
  }
  queue_wake_.notify_one();
  return {};
}

void StdioTransport::write_loop() {
  while (true) {
    std::string data;
    {
      std::unique_lock lock(queue_mutex_);
      queue_wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      data = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool written = write_all(data);
    {
      std::lock_guard lock(queue_mutex_);
      queued_bytes_ -= data.size();
      if (!written) {
        queue_.clear();
        queued_bytes_ = 0;
      }
    }
    queue_wake_.notify_all();  // close may wait for the queue to drain
    if (!written) return;
  }
}

bool StdioTransport::write_all(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const std::string why = "write to server failed: " + errno_text(errno);
      std::lock_guard lock(queue_mutex_);
      write_error_ = why;
      return false;
    }
    // The pipe is full: wait until the server reads, or until close wakes us.
    pollfd fds[2] = {{stdin_fd_, POLLOUT, 0}, {wake_read_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
  }
  return true;
}
void StdioTransport::close_within(std::chrono::milliseconds grace) {
  std::lock_guard close_lock(close_mutex_);
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  // What is still queued (a last notification) gets a short moment to go
  // out; the writer may be waiting on a server that does not read, so it is
  // then woken rather than waited for, and the server ended.
  {
    std::unique_lock lock(queue_mutex_);
    queue_wake_.wait_for(lock, std::min(kFlushGrace, grace), [&] { return queued_bytes_ == 0 || !write_error_.empty(); });
    stopping_ = true;
  }
  queue_wake_.notify_all();
  if (wake_write_fd_ >= 0) {
    const char byte = 1;
    (void)!::write(wake_write_fd_, &byte, 1);
  }
  // The writer never blocks (its writes are non-blocking, its waits wake on
  // the byte above), so this join is short. Then the server sees its input end.
  if (writer_.joinable()) writer_.join();
  for (int* fd : {&stdin_fd_, &wake_read_fd_, &wake_write_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  const int pid = pid_.load();
  if (pid > 0) {
    ::kill(-pid, SIGTERM);
    if (!reap(pid, grace)) {
      ::kill(-pid, SIGKILL);
      reap(pid, std::chrono::milliseconds(5000));
    }
  } else if (pid < -1) {
    // The leader is gone and reaped; its group may still hold children.
    ::kill(pid, SIGKILL);
  }
  // A grandchild may still hold the output pipe open, even one outside the
  // group the kill above reached: the reader ends at the server's exit all the same.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  else if (reader_.joinable()) reader_.detach();
  for (int* fd : {&stdout_fd_, &pid_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace zarvo::mcp
