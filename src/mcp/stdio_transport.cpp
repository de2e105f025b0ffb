#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

extern char** environ;

namespace zarvo::mcp {

namespace {

constexpr auto kGrace = std::chrono::milliseconds(2000);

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
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected(errno_text(err));
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : command.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{command.program};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The server gets no descriptor of ours (database, sockets) beyond its streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return std::unexpected(errno_text(rc));
  }
  std::unique_ptr<StdioTransport> transport(new StdioTransport());
  transport->pid_ = pid;
  transport->stdin_fd_ = in_pipe[1];
  transport->stdout_fd_ = out_pipe[0];
  return transport;
}

StdioTransport::~StdioTransport() { close(); }

void StdioTransport::start_reading(OnLine on_line, OnClosed on_closed) {
  on_line_ = std::move(on_line);
  on_closed_ = std::move(on_closed);
  reader_ = std::thread([this] { read_loop(); });
}

void StdioTransport::read_loop() {
  std::string buffer;
  std::string reason = "server closed its output";
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = buffer.find('\n', start); nl != std::string::npos; nl = buffer.find('\n', start)) {
      std::string line = buffer.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) on_line_(std::move(line));
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxStdioLine) {
      reason = "server sent a message larger than the limit";
      break;
    }
  }
  if (!closing_) {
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
  if (on_closed_) on_closed_(reason);
}

std::expected<void, std::string> StdioTransport::send(std::string_view line) {
  std::lock_guard lock(write_mutex_);
  if (stdin_fd_ < 0) return std::unexpected("transport closed");
  std::string data(line);
  data += '\n';
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("write to server failed: " + errno_text(errno));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

void StdioTransport::close() {
  std::lock_guard close_lock(close_mutex_);
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  {
    std::lock_guard lock(write_mutex_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  const int pid = pid_.load();
  if (pid > 0) {
    ::kill(-pid, SIGTERM);
    if (!reap(pid, kGrace)) {
      ::kill(-pid, SIGKILL);
      reap(pid, std::chrono::milliseconds(5000));
    }
  } else if (pid < -1) {
    // The leader is gone and reaped; its group may still hold children.
    ::kill(pid, SIGKILL);
  }
  // A grandchild may still hold the output pipe open; the group kill above
  // reached it, and the reader ends at end of input.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  else if (reader_.joinable()) reader_.detach();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}

}  // namespace zarvo::mcp
