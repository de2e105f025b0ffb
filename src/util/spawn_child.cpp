#include "util/spawn_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace zarvo::util {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pipes of the three streams, closed on every road out unless released.
struct Pipes {
  std::array<std::array<int, 2>, 3> fds{{{-1, -1}, {-1, -1}, {-1, -1}}};
  ~Pipes() {
    for (auto& pair : fds)
      for (int fd : pair)
        if (fd >= 0) ::close(fd);
  }
  // Our end: the write end of the input, the read end of the outputs.
  int release_ours(int stream) { return std::exchange(fds[stream][stream == STDIN_FILENO ? 1 : 0], -1); }
  int childs(int stream) const { return fds[stream][stream == STDIN_FILENO ? 0 : 1]; }
};

// The thread every child is forked from. A child's parent-death signal
// comes when the thread that forked it ends, not the process: forked from a
// pool's or a command's thread, a child would be killed when that thread
// ended. This one lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static auto* spawner = new Spawner;  // never destroyed: its thread runs until the process ends
    return *spawner;
  }
  void run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<void()> job;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// Everything the child does between the fork and the exec, prepared before
// the fork: the child may only make system calls (another thread may hold
// the allocator's lock at the moment of the fork).
struct ChildPlan {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;
  std::array<int, 3> pipe_ends{-1, -1, -1};  // the child's end of each piped stream, or the input given
  std::array<bool, 3> null_stream{false, false, false};
  pid_t parent = -1;
  int report_fd = -1;  // close-on-exec: the exec's errno, or closed by a successful exec
};

[[noreturn]] void child_fail(int report_fd, int code) {
  while (::write(report_fd, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Killed with us, even by a SIGKILL that leaves no time to stop it; a
  // parent already gone before the call goes unnoticed, hence the check.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report_fd, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  for (int stream = 0; stream < 3; ++stream) {
    int fd = plan.pipe_ends[stream];
    if (plan.null_stream[stream]) {
      fd = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_fail(plan.report_fd, errno);
    }
    if (fd < 0) continue;
    if (fd == stream) {
      ::fcntl(fd, F_SETFD, 0);  // a dup2 onto itself would keep close-on-exec
    } else if (::dup2(fd, stream) < 0) {
      child_fail(plan.report_fd, errno);
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan.report_fd, errno);
  // No descriptor of ours (database, sockets, locks) reaches the program,
  // even one opened without close-on-exec; the report pipe closes on exec.
  if (plan.report_fd > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(plan.report_fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(plan.report_fd + 1), ~0U, 0U);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan.report_fd, errno);
}

}  // namespace

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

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

std::expected<SpawnedChild, std::string> spawn_child(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(std::string("no program given"));
  // A descriptor given for the input is neither a pipe of ours nor /dev/null.
  const ChildStream in = options.in_fd >= 0 ? ChildStream::Inherit : options.in;
  const std::array<ChildStream, 3> streams = {in, options.out, options.err};
  // A child that exits before reading its input must not end us on a write.
  if (in == ChildStream::Pipe) ignore_sigpipe_once();

  std::string program = options.argv.front();
  if (options.search_path && program.find('/') == std::string::npos) {
    // A bare name is found in the child's PATH (ours when it inherits our environment).
    std::string_view child_path;
    if (options.env) {
      for (const auto& [key, value] : *options.env) {
        if (key == "PATH") child_path = value;
      }
    } else {
      const char* ours = std::getenv("PATH");
      child_path = ours ? ours : "/usr/local/bin:/usr/bin:/bin";
    }
    std::string found = program.empty() ? std::string() : find_in_path_list(program, child_path);
    if (found.empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
    program = std::move(found);
  }

  Pipes pipes;
  for (int stream = 0; stream < 3; ++stream) {
    if (streams[stream] != ChildStream::Pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    pipes.fds[stream] = {fds[0], fds[1]};
  }

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (options.env) {
    env_strings.reserve(options.env->size());
    for (const auto& [key, value] : *options.env) env_strings.push_back(key + "=" + value);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_strings = options.argv;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = options.env ? envp.data() : environ;
  plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  for (int stream = 0; stream < 3; ++stream) {
    if (streams[stream] == ChildStream::Pipe) plan.pipe_ends[stream] = pipes.childs(stream);
    plan.null_stream[stream] = streams[stream] == ChildStream::Null;
  }
  if (options.in_fd >= 0) plan.pipe_ends[STDIN_FILENO] = options.in_fd;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  plan.report_fd = report[1];

  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::instance().run([&] {
    plan.parent = ::getpid();
    pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) fork_errno = errno;
  });
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(std::string(std::strerror(fork_errno)));
  }
  // Closed by the exec, or the errno of the step that failed.
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == sizeof exec_errno) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string(std::strerror(exec_errno)));
  }
  SpawnedChild child;
  child.pid = pid;
  if (in == ChildStream::Pipe) child.stdin_fd = pipes.release_ours(STDIN_FILENO);
  if (options.out == ChildStream::Pipe) child.stdout_fd = pipes.release_ours(STDOUT_FILENO);
  if (options.err == ChildStream::Pipe) child.stderr_fd = pipes.release_ours(STDERR_FILENO);
  return child;
}

}  // namespace zarvo::util
