#include "sandbox/execute/node/sandbox_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "util/file_access.h"

namespace zarvo::sandbox {

namespace {

// Landlock beyond the distribution's headers: the truncate right (ABI 3), the
// TCP rights (ABI 4), the device ioctl right (ABI 5) and the scopes (ABI 6).
constexpr std::uint64_t kLandlockTruncate = 1ULL << 14;
constexpr std::uint64_t kLandlockIoctlDev = 1ULL << 15;
constexpr std::uint64_t kLandlockNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kLandlockNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kLandlockScopeAbstractUnix = 1ULL << 0;
constexpr std::uint64_t kLandlockScopeSignal = 1ULL << 1;

struct LandlockRulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

constexpr std::uint64_t kFsRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kFsExec = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kFsWriteV1 = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                     LANDLOCK_ACCESS_FS_MAKE_REG;
constexpr std::uint64_t kFsAllV1 = (1ULL << 13) - 1;  // rights 0 to 12

constexpr int kLandlockSignalScopeAbi = 6;

// ioprio_set's "which" (linux/ioprio.h is missing from older headers).
constexpr std::uint32_t kIoprioWhoProcess = 1;
constexpr std::uint32_t kIoprioWhoPgrp = 2;

std::atomic<int> forced_landlock_abi{-1};

int landlock_abi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  int real = abi < 0 ? 0 : static_cast<int>(abi);
  const int forced = forced_landlock_abi.load();
  return forced >= 0 ? std::min(real, forced) : real;
}

std::uint64_t handled_fs(int abi) {
  std::uint64_t all = kFsAllV1;
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= kLandlockTruncate;
  if (abi >= 5) all |= kLandlockIoctlDev;
  return all;
}

// Adds one path's rule; a path that does not exist is skipped.
void landlock_allow(int ruleset, const std::filesystem::path& path, std::uint64_t access, std::uint64_t handled) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
    // Rights on a file: only those that apply to files.
    access &= LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
              kLandlockTruncate | kLandlockIoctlDev;
  }
  struct landlock_path_beneath_attr rule {};
  rule.allowed_access = access & handled;
  rule.parent_fd = fd;
  syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  ::close(fd);
}

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.lexically_normal();
  auto r = root.lexically_normal();
  auto [a, b] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return a == r.end();
}

// The launcher's Landlock ruleset: read (and run) /usr and the further read
// paths, read the few files Node.js reads at start, read the run directory and
// write where the run may write: its folders, except read-only mounts and the
// request and policy files at its top.
struct LandlockSetup {
  util::Fd ruleset;
  std::string note;
};

LandlockSetup build_landlock(const SandboxConfinementPlan& bounds, int abi) {
  LandlockSetup out;
  if (abi < 1) {
    out.note = "Landlock is not available in this kernel";
    return out;
  }
  LandlockRulesetAttr attr;
  std::uint64_t fs = handled_fs(abi);
  attr.handled_access_fs = fs;
  std::size_t size = offsetof(LandlockRulesetAttr, handled_access_net);
  if (abi >= 4) {
    // TCP is handled and never granted unless the network is open.
    if (!bounds.network_open) attr.handled_access_net = kLandlockNetBindTcp | kLandlockNetConnectTcp;
    size = offsetof(LandlockRulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kLandlockScopeAbstractUnix | kLandlockScopeSignal;
    size = sizeof(LandlockRulesetAttr);
  }
  long fd = syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) {
    out.note = fmt::format("Landlock ruleset refused: {}", std::strerror(errno));
    return out;
  }
  out.ruleset = util::Fd(static_cast<int>(fd));
  int rs = out.ruleset.get();
  landlock_allow(rs, "/usr", kFsRead | kFsExec, fs);
  landlock_allow(rs, "/etc/ld.so.cache", kFsRead, fs);
  landlock_allow(rs, "/etc/ssl/openssl.cnf", kFsRead, fs);
  landlock_allow(rs, "/dev/null", kFsRead | LANDLOCK_ACCESS_FS_WRITE_FILE, fs);
  for (const auto& p : bounds.read_paths) landlock_allow(rs, p, kFsRead | kFsExec, fs);
  std::uint64_t write = kFsWriteV1 | (abi >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0) | (abi >= 3 ? kLandlockTruncate : 0);
  landlock_allow(rs, bounds.run_dir, kFsRead, fs);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(bounds.run_dir, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const auto& dir = entry.path();
    if (dir.filename() == "mounts") {
      for (const auto& mount : std::filesystem::directory_iterator(dir, ec)) {
        if (!mount.is_directory(ec) || mount.is_symlink(ec)) continue;
        bool read_only = false;
        for (const auto& ro : bounds.read_only_dirs) read_only = read_only || is_inside(mount.path(), ro);
        if (!read_only) landlock_allow(rs, mount.path(), kFsRead | write, fs);
      }
      continue;
    }
    bool read_only = false;
    for (const auto& ro : bounds.read_only_dirs) read_only = read_only || is_inside(dir, ro);
    if (!read_only) landlock_allow(rs, dir, kFsRead | write, fs);
  }
  return out;
}

// The launcher's seccomp filter: socket() refused for the network and local
// families (the internet ones only when the network is closed), io_uring
// refused (its operations bypass the socket check), foreign system-call ABIs
// killed. Without a process namespace every process of the user is in reach,
// so the calls that change another process's priority, scheduling, I/O class
// or limits are allowed only on the sandboxed process itself (by id 0, its
// own id, or its process group: it leads its own session); so too, where
// Landlock cannot scope signals, the calls that send one. The process id is
// known only after the fork, so the filter holds a placeholder at each
// `pid_slots` index.
struct SeccompFilter {
  std::vector<sock_filter> code;
  std::vector<std::size_t> pid_slots;      // k = the sandboxed process's id
  std::vector<std::size_t> neg_pid_slots;  // k = its negation (its process group for kill)
};

SeccompFilter build_seccomp(bool network_open, bool filter_signals, bool confine_other_processes) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif
  constexpr std::uint32_t deny = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  constexpr std::uint32_t deny_other = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  std::vector<std::uint32_t> families{AF_UNIX, AF_NETLINK, AF_PACKET};
  if (!network_open) {
    families.push_back(AF_INET);
    families.push_back(AF_INET6);
  }
  SeccompFilter out;
  auto& f = out.code;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
#if defined(__x86_64__)
  // x32 system calls carry this bit and would slip past the numbers below.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, deny));
  // The targets a call may name: 0 (where the call reads it as "self"), the
  // process's own id, and its negation (a process group, for kill). Each
  // check compares the argument's low 32 bits (the kernel reads a pid_t from
  // them) and refuses anything else; the accumulator is left holding the
  // argument, so every block ends in a return.
  struct Targets {
    bool zero = false;
    bool group = false;
  };
  auto allow_targets = [&](Targets t) {
    if (t.zero) {
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
      f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    out.pid_slots.push_back(f.size());
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    if (t.group) {
      out.neg_pid_slots.push_back(f.size());
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
      f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, deny_other));
  };
  auto target_size = [](Targets t) -> std::uint8_t { return 3 + (t.zero ? 2 : 0) + (t.group ? 2 : 0); };
  auto load_arg = [&](int index) {
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                         static_cast<std::uint32_t>(offsetof(struct seccomp_data, args) + 8 * index)));
  };
  // One block per call, skipped unless the number matches.
  auto pid_block = [&](std::uint32_t nr, Targets t) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, static_cast<std::uint8_t>(1 + target_size(t))));
    load_arg(0);
    allow_targets(t);
  };
  // Calls whose first argument says what the second names (a process, a
  // group, a user): only the kinds in `kinds`, and then only itself.
  auto kind_block = [&](std::uint32_t nr, std::initializer_list<std::uint32_t> kinds) {
    const Targets self{.zero = true};
    const auto count = static_cast<std::uint8_t>(kinds.size());
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, static_cast<std::uint8_t>(count + 3 + target_size(self))));
    load_arg(0);
    std::uint8_t left = count;
    for (std::uint32_t kind : kinds) {
      --left;  // a match jumps past the kinds after it and the refusal
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kind, static_cast<std::uint8_t>(left + 1), 0));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, deny_other));
    load_arg(1);
    allow_targets(self);
  };
  if (confine_other_processes) {
    // A user's priority (PRIO_USER, IOPRIO_WHO_USER) covers Zarvo's own processes: never.
    kind_block(__NR_setpriority, {PRIO_PROCESS, PRIO_PGRP});
    kind_block(__NR_ioprio_set, {kIoprioWhoProcess, kIoprioWhoPgrp});
    for (std::uint32_t nr : std::initializer_list<std::uint32_t>{__NR_sched_setscheduler, __NR_sched_setparam,
                                                                 __NR_sched_setaffinity, __NR_sched_setattr,
                                                                 __NR_prlimit64}) {
      pid_block(nr, {.zero = true});
    }
  }
  if (filter_signals) {
    pid_block(__NR_kill, {.zero = true, .group = true});  // kill(0, …): its own group
    pid_block(__NR_tkill, {});
    pid_block(__NR_tgkill, {});
    pid_block(__NR_rt_sigqueueinfo, {});
    pid_block(__NR_rt_tgsigqueueinfo, {});
    // A process descriptor may name any process: never a signal through one.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, deny_other));
  }
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])));
  for (std::uint32_t family : families) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, family, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, deny));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return out;
}

// Tasks (threads count) of this real user, for RLIMIT_NPROC, which counts
// them all.
std::uint64_t user_task_count() {
  std::uint64_t count = 0;
  uid_t uid = ::getuid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (auto* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string status_path = fmt::format("/proc/{}/status", entry->d_name);
    std::ifstream in(status_path);
    std::string line;
    bool mine = false;
    std::uint64_t threads = 1;
    while (std::getline(in, line)) {
      if (line.starts_with("Uid:")) {
        std::istringstream fields(line.substr(4));
        uid_t real = 0;
        fields >> real;
        mine = real == uid;
      } else if (line.starts_with("Threads:")) {
        threads = std::strtoull(line.c_str() + 8, nullptr, 10);
      }
    }
    if (mine) count += threads;
  }
  ::closedir(proc);
  return count;
}

constexpr std::uint64_t kSandboxTaskLimit = 256;
constexpr std::uint64_t kSandboxTmpfsBytes = 64ull << 20;

}  // namespace

// ---- pids cgroup -----------------------------------------------------------

class SandboxCgroup {
 public:
  static std::shared_ptr<SandboxCgroup> create(std::uint64_t limit) {
    static std::atomic<std::uint64_t> counter{0};
    std::string name = fmt::format("zarvo-sandbox-{}-{}", ::getpid(), counter.fetch_add(1));
    for (const auto& base : candidate_roots()) {
      auto dir = base / name;
      if (::mkdir(dir.c_str(), 0700) != 0) continue;
      auto cg = std::shared_ptr<SandboxCgroup>(new SandboxCgroup(dir));
      std::ofstream max(dir / "pids.max");
      max << limit;
      max.close();
      int procs = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
      if (!max.good() || procs < 0) {
        if (procs >= 0) ::close(procs);
        continue;  // the destructor removes the folder
      }
      cg->procs_fd_ = procs;
      return cg;
    }
    return nullptr;
  }

  ~SandboxCgroup() {
    if (procs_fd_ >= 0) ::close(procs_fd_);
    // A process forked between reading the list and the kill is met on the
    // next round; the group can only be removed once it is empty, so an
    // empty group is what ends the run.
    for (int round = 0; round < 5000; ++round) {
      kill_all();
      if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return;
      ::usleep(1000);
    }
  }

  int procs_fd() const { return procs_fd_; }

  void kill_all() {
    std::ifstream in(dir_ / "cgroup.procs");
    pid_t pid = 0;
    while (in >> pid) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

 private:
  explicit SandboxCgroup(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The version 1 pids hierarchy, else our own version 2 group when it
  // delegates the pids controller to its children.
  static std::vector<std::filesystem::path> candidate_roots() {
    std::vector<std::filesystem::path> roots;
    std::error_code ec;
    if (std::filesystem::exists("/sys/fs/cgroup/pids/pids.max", ec) ||
        std::filesystem::exists("/sys/fs/cgroup/pids/cgroup.procs", ec)) {
      roots.emplace_back("/sys/fs/cgroup/pids");
    }
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
      if (!line.starts_with("0::")) continue;
      std::filesystem::path own = std::filesystem::path("/sys/fs/cgroup") / line.substr(4);
      std::ifstream control(own / "cgroup.subtree_control");
      std::string controllers;
      std::getline(control, controllers);
      if (controllers.find("pids") != std::string::npos) roots.push_back(own);
    }
    return roots;
  }

  std::filesystem::path dir_;
  int procs_fd_ = -1;
};

// ---- the spawned process ---------------------------------------------------

SpawnedSandbox::SpawnedSandbox(SpawnedSandbox&& o) noexcept
    : pid(std::exchange(o.pid, -1)),
      pidfd(std::move(o.pidfd)),
      stdin_fd(std::move(o.stdin_fd)),
      stdout_fd(std::move(o.stdout_fd)),
      stderr_fd(std::move(o.stderr_fd)),
      status_fd(std::move(o.status_fd)),
      cgroup(std::move(o.cgroup)),
      confinement_note(std::move(o.confinement_note)),
      wait_status(o.wait_status),
      reaped(std::exchange(o.reaped, true)) {}

SpawnedSandbox::~SpawnedSandbox() {
  if (pid > 0 && !reaped) {
    kill_all();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  cgroup.reset();
}

void SpawnedSandbox::kill_all() {
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    if (!reaped) ::kill(pid, SIGKILL);
  }
  if (cgroup) cgroup->kill_all();
}

bool SpawnedSandbox::try_reap() {
  if (reaped) return true;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    wait_status = status;
    reaped = true;
  } else if (r < 0 && errno != EINTR) {
    reaped = true;  // nothing left to wait for
  }
  return reaped;
}

void set_landlock_abi_for_tests(std::optional<int> abi) { forced_landlock_abi.store(abi ? *abi : -1); }

std::vector<std::string> sandbox_environment(const std::filesystem::path& home_dir) {
  return {"HOME=" + home_dir.string(), "TMPDIR=" + home_dir.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
}

std::vector<std::string> bubblewrap_arguments(const SandboxNodeLaunch& launch, const std::filesystem::path& work_dir) {
  const auto& bounds = launch.bounds;
  std::vector<std::string> a{launch.wrapper.string(), "--unshare-all"};
  if (bounds.network_open) a.push_back("--share-net");
  for (const char* flag : {"--die-with-parent", "--new-session", "--cap-drop", "ALL", "--clearenv"}) a.push_back(flag);
  // The program sees every path of the plan at its neutral place.
  auto seen = [&](const std::filesystem::path& p) { return bubblewrap_seen_path(bounds, p).string(); };
  const std::string home = seen(bounds.home_dir.empty() ? work_dir : bounds.home_dir);
  a.insert(a.end(), {"--setenv", "HOME", home, "--setenv", "TMPDIR", home, "--setenv", "PATH", "/usr/bin:/bin",
                     "--setenv", "LANG", "C.UTF-8"});
  a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
  // The merged-/usr links of the root, as the host has them.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(top, ec);
    if (!ec) a.insert(a.end(), {"--symlink", target.string(), top});
  }
  a.insert(a.end(), {"--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache", "--ro-bind-try", "/etc/ssl/openssl.cnf",
                     "/etc/ssl/openssl.cnf"});
  if (bounds.network_open) {
    a.insert(a.end(), {"--ro-bind-try", "/etc/resolv.conf", "/etc/resolv.conf", "--ro-bind-try", "/etc/hosts",
                       "/etc/hosts", "--ro-bind-try", "/etc/ssl/certs", "/etc/ssl/certs"});
  }
  // /tmp is memory: bounded, as the run folder's disk use is.
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--size", std::to_string(kSandboxTmpfsBytes), "--tmpfs", "/tmp"});
  for (const auto& p : bounds.read_paths) {
    if (!p.string().starts_with("/usr/")) a.insert(a.end(), {"--ro-bind", p.string(), seen(p)});
  }
  a.insert(a.end(), {"--bind", bounds.run_dir.string(), seen(bounds.run_dir)});
  for (const auto& p : bounds.read_only_dirs) a.insert(a.end(), {"--ro-bind", p.string(), seen(p)});
  // bubblewrap hands its status descriptor (and the one it read its
  // arguments from) on to the program it starts; a shell in between closes
  // them, so the program holds nothing above 2.
  a.insert(a.end(), {"--chdir", seen(work_dir), "--json-status-fd", "3", "--", "/usr/bin/sh", "-c",
                     "exec \"$0\" \"$@\" 3>&- 4>&-", launch.program.string()});
  a.insert(a.end(), launch.args.begin(), launch.args.end());
  return a;
}

namespace {

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Where bubblewrap finds its arguments (after the status descriptor, 3).
constexpr int kArgsFd = 4;

// Above the descriptors the child arranges (0 to 4), so that the moves in the
// child never overwrite one another.
int lift(int fd) {
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

[[noreturn]] void child_fail(int err_fd, int err) {
  (void)!::write(err_fd, &err, sizeof err);
  ::_exit(127);
}

// Drops every capability for good, in the forked child (system calls only).
// Zarvo may run as root: the bounding set and the secure bits keep the
// program from gaining any back when it is run as uid 0, and emptying the
// sets takes away what we hold now. Without CAP_SETPCAP the first two are
// refused, but then nothing is held that they would guard, and no new
// privileges (set next) keeps exec from granting any.
int drop_capabilities() {
  ::prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
                                 SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                                 SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED);
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;  // past the kernel's last
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) return errno;
  return 0;
}

}  // namespace

std::expected<SpawnedSandbox, std::string> spawn_confined(const SandboxNodeLaunch& launch,
                                                          const std::filesystem::path& work_dir) {
  const bool bwrap = launch.confinement == SandboxConfinement::Bubblewrap;
  const bool launcher = launch.confinement == SandboxConfinement::Launcher;
  const bool network_only = launch.confinement == SandboxConfinement::NetworkOnly;

  std::vector<std::string> argv;
  std::vector<std::string> envv;
  std::string exec_path;
  // bubblewrap reads its options from a memory file: on its command line
  // they would show the host paths it binds (the data folder) in /proc of
  // the process that stands as pid 1 in the sandbox. The command after "--"
  // names only what the program sees, and stays on the command line (where
  // bubblewrap wants it).
  util::Fd args_file;
  if (bwrap) {
    auto full = bubblewrap_arguments(launch, work_dir);
    const auto command = std::find(full.begin(), full.end(), std::string("--"));
    const int made = static_cast<int>(syscall(SYS_memfd_create, "bwrap-args", MFD_CLOEXEC));
    if (made < 0) return std::unexpected(std::string(std::strerror(errno)));
    args_file = util::Fd(lift(made));  // above the descriptors the child arranges
    if (!args_file) return std::unexpected(std::string(std::strerror(errno)));
    std::string packed;
    for (auto it = full.begin() + 1; it != command; ++it) packed.append(*it).push_back('\0');
    if (!util::write_all(args_file.get(), packed)) return std::unexpected(std::string(std::strerror(errno)));
    if (::lseek(args_file.get(), 0, SEEK_SET) != 0) return std::unexpected(std::string(std::strerror(errno)));
    argv = {full[0], "--args", std::to_string(kArgsFd)};
    argv.insert(argv.end(), command, full.end());
    exec_path = launch.wrapper.string();
    // bubblewrap itself sees no environment: what it leaks into /proc of
    // its own process must hold nothing of ours.
  } else {
    argv.push_back(launch.program.string());
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    exec_path = launch.program.string();
    envv = sandbox_environment(launch.bounds.home_dir.empty() ? work_dir : launch.bounds.home_dir);
  }
  auto argp = c_strings(argv);
  auto envp = c_strings(envv);

  SpawnedSandbox child;
  std::string note;
  LandlockSetup landlock;
  SeccompFilter filter;
  sock_fprog program{};
  if (launcher) {
    const int abi = landlock_abi();
    landlock = build_landlock(launch.bounds, abi);
    note = landlock.note;
    filter = build_seccomp(launch.bounds.network_open, abi < kLandlockSignalScopeAbi, true);
    program.len = static_cast<unsigned short>(filter.code.size());
    program.filter = filter.code.data();
  } else if (network_only) {
    filter = build_seccomp(false, false, false);
    program.len = static_cast<unsigned short>(filter.code.size());
    program.filter = filter.code.data();
  }
  child.cgroup = SandboxCgroup::create(kSandboxTaskLimit);
  rlimit nproc{RLIM_INFINITY, RLIM_INFINITY};
  if (!child.cgroup) {
    std::uint64_t limit = user_task_count() + kSandboxTaskLimit;
    nproc = rlimit{limit, limit};
  }
  std::uint64_t data_bytes = (static_cast<std::uint64_t>(launch.bounds.memory_mb) + 256) * 1024 * 1024;
  rlimit data{data_bytes, data_bytes};
  // Past it a write fails (SIGXFSZ, or EFBIG where the program ignores the
  // signal), as does a truncate that would make a sparse file of any size.
  const std::uint64_t file_bytes = launch.bounds.max_file_bytes;
  rlimit fsize{file_bytes ? file_bytes : RLIM_INFINITY, file_bytes ? file_bytes : RLIM_INFINITY};

  int in[2], out[2], err[2], status[2] = {-1, -1}, exec_err[2];
  if (!make_pipe(in)) return std::unexpected(std::string(std::strerror(errno)));
  util::Fd in_r(lift(in[0])), in_w(in[1]);
  if (!make_pipe(out)) return std::unexpected(std::string(std::strerror(errno)));
  util::Fd out_r(out[0]), out_w(lift(out[1]));
  if (!make_pipe(err)) return std::unexpected(std::string(std::strerror(errno)));
  util::Fd err_r(err[0]), err_w(lift(err[1]));
  util::Fd status_r, status_w;
  if (bwrap) {
    if (!make_pipe(status)) return std::unexpected(std::string(std::strerror(errno)));
    status_r = util::Fd(status[0]);
    status_w = util::Fd(lift(status[1]));
  }
  if (!make_pipe(exec_err)) return std::unexpected(std::string(std::strerror(errno)));
  util::Fd exec_r(exec_err[0]), exec_w(lift(exec_err[1]));
  int cgroup_fd = child.cgroup ? child.cgroup->procs_fd() : -1;
  int ruleset_fd = landlock.ruleset.get();
  int args_fd = args_file.get();
  const char* chdir_to = work_dir.c_str();
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int ef = exec_w.get();
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // The group, limits and walls first: the moves to 0 to 4 below may land
    // on the descriptors these use.
    if (cgroup_fd >= 0 && ::write(cgroup_fd, "0", 1) != 1) child_fail(ef, errno);
    if (::setrlimit(RLIMIT_DATA, &data) != 0) child_fail(ef, errno);
    if (nproc.rlim_cur != RLIM_INFINITY) ::setrlimit(RLIMIT_NPROC, &nproc);
    if (fsize.rlim_cur != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) child_fail(ef, errno);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (::chdir(chdir_to) != 0) child_fail(ef, errno);
    if (launcher) {
      // The child's own copy of the filter learns its id (and, after
      // setsid, its process group's).
      const auto self = static_cast<std::uint32_t>(::getpid());
      for (std::size_t slot : filter.pid_slots) filter.code[slot].k = self;
      for (std::size_t slot : filter.neg_pid_slots) filter.code[slot].k = static_cast<std::uint32_t>(-static_cast<std::int64_t>(self));
      if (int e = drop_capabilities(); e != 0) child_fail(ef, e);
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(ef, errno);
      if (ruleset_fd >= 0 && syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) child_fail(ef, errno);
      if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) child_fail(ef, errno);
    }
    if (network_only) {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(ef, errno);
      if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) child_fail(ef, errno);
    }
    if (::dup2(in_r.get(), 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(err_w.get(), 2) < 0) child_fail(ef, errno);
    if (bwrap && ::dup2(status_w.get(), 3) < 0) child_fail(ef, errno);
    if (bwrap && ::dup2(args_fd, kArgsFd) < 0) child_fail(ef, errno);
    // Keep 0 to 2 (and bubblewrap's status and argument descriptors) and the
    // close-on-exec error pipe; everything else goes.
    int keep_to = bwrap ? kArgsFd : 2;
    if (ef > keep_to + 1) syscall(SYS_close_range, keep_to + 1, ef - 1, 0);
    syscall(SYS_close_range, ef + 1, ~0U, 0);
    ::execve(exec_path.c_str(), argp.data(), envp.data());
    child_fail(ef, errno);
  }

  child.pid = pid;
  exec_w.reset();
  in_r.reset();
  out_w.reset();
  err_w.reset();
  status_w.reset();
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (n == sizeof exec_errno) {
    // The destructor reaps the child.
    return std::unexpected(std::string(std::strerror(exec_errno)));
  }
  child.pidfd = util::Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  child.stdin_fd = std::move(in_w);
  child.stdout_fd = std::move(out_r);
  child.stderr_fd = std::move(err_r);
  child.status_fd = std::move(status_r);
  for (const util::Fd* fd : {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd, &child.status_fd}) {
    if (*fd) set_nonblocking(fd->get());
  }
  child.confinement_note = std::move(note);
  return child;
}

}  // namespace zarvo::sandbox
