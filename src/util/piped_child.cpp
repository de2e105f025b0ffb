#include "util/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

}  // namespace

// Reaps the child as soon as it ends, so that a child that died is no
// zombie until someone next asks after it. The process descriptor is opened
// before anyone can reap the pid, so the wait never reaches another process
// that got the number again.
void watch_exit(const std::shared_ptr<PipedChild::Reaping>& reaping) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, reaping->pid, 0));
  if (pidfd < 0) return;  // reaped when next asked or stopped
  try {
    std::thread([reaping, pidfd] {
      // Ends: a child that does not exit by itself is killed by its stop.
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
      std::lock_guard lock(reaping->mutex);
      if (!reaping->reaped && ::waitpid(reaping->pid, nullptr, WNOHANG) != 0) reaping->reaped = true;
    }).detach();
  } catch (const std::system_error&) {
    ::close(pidfd);
  }
}

std::expected<std::unique_ptr<PipedChild>, std::string> PipedChild::start(const PipedChildOptions& options) {
  SpawnOptions spawn;
  spawn.argv = options.argv;
  spawn.env = options.env;
  auto started = spawn_child(spawn);
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<PipedChild> child(new PipedChild());
  child->pid_ = started->pid;
  child->reaping_->pid = started->pid;
  watch_exit(child->reaping_);
  child->stdin_fd_ = started->stdin_fd;
  child->stdout_fd_ = started->stdout_fd;
  child->stderr_fd_ = started->stderr_fd;
  return child;
}

PipedChild::~PipedChild() { stop(std::chrono::seconds(2)); }

bool PipedChild::exited() {
  std::lock_guard lock(reaping_->mutex);
  if (reaping_->reaped) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  reaping_->reaped = true;  // ended, or the query failed: either way the pid is no longer ours to wait on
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
