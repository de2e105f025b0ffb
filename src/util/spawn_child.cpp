#include "util/spawn_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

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

struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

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
  const std::array<ChildStream, 3> streams = {options.in, options.out, options.err};
  // A child that exits before reading its input must not end us on a write.
  if (options.in == ChildStream::Pipe) ignore_sigpipe_once();

  std::string program = options.argv.front();
  bool search_our_path = false;
  if (options.search_path && program.find('/') == std::string::npos) {
    if (options.env) {
      // posix_spawnp would search our PATH; the child's is the one that counts.
      std::string_view child_path;
      for (const auto& [key, value] : *options.env) {
        if (key == "PATH") child_path = value;
      }
      std::string found = program.empty() ? std::string() : find_in_path_list(program, child_path);
      if (found.empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
      program = std::move(found);
    } else {
      search_our_path = true;
    }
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

  SpawnAttributes spawn;
  for (int stream = 0; stream < 3; ++stream) {
    if (streams[stream] == ChildStream::Pipe) {
      posix_spawn_file_actions_adddup2(&spawn.actions, pipes.childs(stream), stream);
    } else if (streams[stream] == ChildStream::Null) {
      posix_spawn_file_actions_addopen(&spawn.actions, stream, "/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // No descriptor of ours (database, sockets, locks) reaches the child, even
  // one opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&spawn.actions, options.cwd->c_str());
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  char** env = options.env ? envp.data() : environ;
  const int rc = search_our_path ? ::posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), env)
                                 : ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  SpawnedChild child;
  child.pid = pid;
  if (options.in == ChildStream::Pipe) child.stdin_fd = pipes.release_ours(STDIN_FILENO);
  if (options.out == ChildStream::Pipe) child.stdout_fd = pipes.release_ours(STDOUT_FILENO);
  if (options.err == ChildStream::Pipe) child.stderr_fd = pipes.release_ours(STDERR_FILENO);
  return child;
}

}  // namespace zarvo::util
