#include "util/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace zarvo::util {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_in_path_list(std::string_view name, std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
  }
  return "";
}

std::expected<std::unique_ptr<PipedChild>, std::string> PipedChild::start(const PipedChildOptions& options) {
  if (options.argv.empty()) return std::unexpected(std::string("no program given"));
  // A child that exits before reading its input must not end us on a write.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  std::string program = options.argv.front();
  if (program.find('/') == std::string::npos) {
    // posix_spawnp would search our PATH; the child's is the one that counts.
    std::string_view child_path;
    for (const auto& [key, value] : options.env) {
      if (key == "PATH") child_path = value;
    }
    std::string found = program.empty() ? std::string() : find_in_path_list(program, child_path);
    if (found.empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
    program = std::move(found);
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return std::unexpected(std::string(std::strerror(e)));
  }

  std::vector<std::string> env_strings;
  env_strings.reserve(options.env.size());
  for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = options.argv;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // No descriptor of ours (database, sockets, locks) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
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
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(std::string(std::strerror(rc)));
  }
  std::unique_ptr<PipedChild> child(new PipedChild());
  child->pid_ = pid;
  child->stdin_fd_ = in[1];
  child->stdout_fd_ = out[0];
  child->stderr_fd_ = err[0];
  return child;
}

PipedChild::~PipedChild() { stop(std::chrono::seconds(2)); }

bool PipedChild::exited() {
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  reaped_ = true;  // ended, or the query failed: either way the pid is no longer ours to wait on
  return true;
}

bool PipedChild::wait_exit(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // A process descriptor wakes the poll when the child ends.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  bool done = false;
  while (!(done = exited())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd >= 0) ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    else ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 10)));
  }
  close_fd(pidfd);
  return done;
}

void PipedChild::close_stdin() { close_fd(stdin_fd_); }

void PipedChild::stop(std::chrono::milliseconds grace) {
  close_fd(stdin_fd_);
  if (pid_ > 0) {
    if (!wait_exit(grace)) {
      ::kill(-pid_, SIGTERM);
      if (!wait_exit(grace)) {
        ::kill(-pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    // The leader is gone; what it started in its group goes too.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

namespace {

struct Stopper {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct Stoppers {
  std::mutex mutex;
  std::list<Stopper> list;
};

Stoppers& stoppers() {
  static auto* instance = new Stoppers;  // used by threads that may run at exit
  return *instance;
}

}  // namespace

void stop_in_background(std::unique_ptr<PipedChild> child, std::chrono::milliseconds grace) {
  if (!child) return;
  auto& s = stoppers();
  std::lock_guard lock(s.mutex);
  // Finished stoppers are joined here, so the list is as long as the
  // children still stopping.
  for (auto it = s.list.begin(); it != s.list.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = s.list.erase(it);
  }
  Stopper& stopper = s.list.emplace_back();
  stopper.thread = std::thread([child = std::move(child), grace, done = stopper.done]() mutable {
    child->stop(grace);
    done->store(true);
  });
}

void join_stopping_children() {
  std::list<Stopper> list;
  {
    auto& s = stoppers();
    std::lock_guard lock(s.mutex);
    list.swap(s.list);
  }
  for (auto& stopper : list) stopper.thread.join();
}

}  // namespace zarvo::util
