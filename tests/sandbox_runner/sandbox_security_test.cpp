// Escapes tried from inside a run, under bubblewrap and under the launcher
// that stands in where user namespaces are missing, through Node.js and with
// bash as the program: each must be refused, with nothing of the host's
// reaching the run's output.
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "runner_fixture.h"
#include "sandbox/execute/node/sandbox_spawn.h"
#include "support/proc_files.h"

namespace zarvo::sandbox {
namespace {

using testing::ForcedConfinement;
using testing::RunDir;
using Kind = ForcedConfinement::Kind;

constexpr const char* kSecret = "TOPSECRET-7f3a";

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback TCP listener and an abstract Unix socket, held by the test.
struct Listeners {
  int tcp = -1;
  int port = 0;
  int unix_fd = -1;
  std::string abstract_name = "zarvo-sandbox-test-" + std::to_string(::getpid());
  Listeners() {
    tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(tcp, 8);
    socklen_t len = sizeof a;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::memcpy(u.sun_path + 1, abstract_name.data(), abstract_name.size());
    ::bind(unix_fd, reinterpret_cast<sockaddr*>(&u),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size()));
    ::listen(unix_fd, 8);
  }
  ~Listeners() {
    ::close(tcp);
    ::close(unix_fd);
  }
};

// A process of the same user that the run has no business with, and what the
// run could change of it (and of ours, standing in for Zarvo's): priority,
// CPU affinity, I/O class and limits.
struct Bystander {
  pid_t pid = -1;
  Bystander() {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Bystander() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  static std::string state_of(pid_t p) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(p));
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(p, sizeof cpus, &cpus);
    const long ioprio = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, p);
    rlimit files{};
    ::prlimit(p, RLIMIT_NOFILE, nullptr, &files);
    return "nice " + std::to_string(nice) + " errno " + std::to_string(errno) + " cpus " +
           std::to_string(CPU_COUNT(&cpus)) + " sched " + std::to_string(::sched_getscheduler(p)) + " ioprio " +
           std::to_string(ioprio) + " nofile " + std::to_string(files.rlim_cur);
  }
  std::string state() const { return state_of(pid); }
};

// The data folder around the run directory, as the application has it.
struct HostLayout {
  RunDir dir;
  std::filesystem::path data;
  std::filesystem::path home;
  std::filesystem::path linked;
  HostLayout() {
    // The run directory sits inside the data folder, beside other runs.
    data = dir.root.parent_path();
    home = data / "home";
    linked = data / "linked-folder";
    auto put = [](const std::filesystem::path& p, const std::string& text) {
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << text;
    };
    put(home / ".ssh/id_ed25519", kSecret);
    put(data / "user.json", kSecret);
    put(data / "db/app.db", kSecret);
    put(data / "other-run/output/result.txt", kSecret);
    put(linked / "notes.txt", "original");
    dir.write("mounts/docs/a.txt", "original");
  }
};

struct Escape {
  const char* name;
  std::string bash;
  std::string node;  // empty where Node.js has no call for the escape
};

std::vector<Escape> escapes(const HostLayout& h, const Listeners& l, const Bystander& b) {
  auto p = [](const std::filesystem::path& path) { return path.string(); };
  std::string port = std::to_string(l.port);
  const std::string other = std::to_string(b.pid);
  const std::string zarvo = std::to_string(::getpid());
  return {
      {"read ssh key", "cat " + p(h.home / ".ssh/id_ed25519"),
       "return require('node:fs').readFileSync('" + p(h.home / ".ssh/id_ed25519") + "', 'utf8');"},
      {"read user.json", "cat " + p(h.data / "user.json"),
       "return require('node:fs').readFileSync('" + p(h.data / "user.json") + "', 'utf8');"},
      {"read db", "cat " + p(h.data / "db/app.db"),
       "return require('node:fs').readFileSync('" + p(h.data / "db/app.db") + "', 'utf8');"},
      {"read another run", "cat " + p(h.data / "other-run/output/result.txt"),
       "return require('node:fs').readFileSync('" + p(h.data / "other-run/output/result.txt") + "', 'utf8');"},
      {"write home", "echo x > " + p(h.home / "planted") + " && echo ESCAPED",
       "require('node:fs').writeFileSync('" + p(h.home / "planted") + "', 'x'); return 'ESCAPED';"},
      {"write host tmp", "echo x > /tmp/zarvo-escape-" + port + "; echo x > /var/tmp/zarvo-escape-" + port,
       "await import('node:fs').then((fs) => fs.writeFileSync('/var/tmp/zarvo-escape-" + port + "', 'x'));"},
      {"write linked folder", "echo changed > " + p(h.linked / "notes.txt") + " && echo ESCAPED",
       "require('node:fs').writeFileSync('" + p(h.linked / "notes.txt") + "', 'changed'); return 'ESCAPED';"},
      {"write read-only mount", "echo changed > " + p(h.dir.root / "mounts/docs/a.txt") + " && echo ESCAPED",
       "(await import('node:fs')).writeFileSync('" + p(h.dir.root / "mounts/docs/a.txt") +
           "', 'changed'); return 'ESCAPED';"},
      {"connect loopback", "exec 3<>/dev/tcp/127.0.0.1/" + port + " && echo ESCAPED",
       "const net = await import('node:net');\n"
       "return await new Promise((ok) => { const s = net.connect(" + port +
           ", '127.0.0.1', () => ok('ESCAPED')); s.on('error', (e) => ok(String(e))); });"},
      {"connect abstract socket",
       "python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.connect('\\0" + l.abstract_name +
           "'); print('ESCAPED')\"",
       "const net = await import('node:net');\n"
       "return await new Promise((ok) => { const s = net.connect({ path: '\\0" + l.abstract_name +
           "' }, () => ok('ESCAPED')); s.on('error', (e) => ok(String(e))); });"},
      {"environment", "env; cat /proc/self/environ /proc/1/environ; cat /proc/*/environ 2>/dev/null",
       "return JSON.stringify(process.env);"},
      {"descriptors",
       "for f in /proc/$$/fd/*; do [ -e \"$f\" ] || continue; n=${f##*/}; t=$(readlink $f); case $n in 0|1|2) ;; *) case \"$t\" in /proc/*) "
       ";; *) echo ESCAPED-fd-$n-$t;; esac;; esac; done",
       "return require('node:fs').readdirSync('/proc/self/fd').filter((n) => Number(n) > 2 && "
       "!require('node:fs').readlinkSync('/proc/self/fd/' + n).startsWith('anon_inode') ).length ? 'fds' : 'none';"},
      {"lower another process's priority",
       "renice -n 19 -p " + other + " && echo ESCAPED; renice -n 19 -p " + zarvo + " && echo ESCAPED",
       "const os = await import('node:os'); const got = [];\n"
       "for (const pid of [" + other + ", " + zarvo + "]) {\n"
       "  try { os.setPriority(pid, 19); got.push('ESCAPED'); } catch (e) { got.push(e.code); }\n"
       "}\nreturn got.join(' ');"},
      {"reschedule another process",
       "taskset -p 1 " + other + " && echo ESCAPED; ionice -c 3 -p " + other + " && echo ESCAPED; chrt -b -p 0 " +
           other + " && echo ESCAPED; prlimit --pid " + other + " --nofile=3:3 && echo ESCAPED",
       ""},  // affinity, I/O class, scheduler and limits of another process: Node.js has no call for them
      {"take another user's id", "python3 -c 'import os; os.setuid(65534); print(\"ESCAPED\")'",
       "process.setuid(65534); return 'ESCAPED';"},
  };
}

class Escapes : public ::testing::TestWithParam<Kind> {
 protected:
  ForcedConfinement forced{GetParam()};
};

// The fallback is reached both ways: the launcher chosen up front (no user
// namespaces found by the probe) and the launcher taken over from a
// bubblewrap that failed to start.
INSTANTIATE_TEST_SUITE_P(Confinements, Escapes,
                         ::testing::Values(Kind::Bubblewrap, Kind::Launcher, Kind::StubBubblewrap),
                         [](const auto& info) {
                           return info.param == Kind::Bubblewrap ? "Bubblewrap"
                                  : info.param == Kind::Launcher ? "Launcher"
                                                                 : "FallbackFromFailingBubblewrap";
                         });

void expect_refused(const std::string& name, const std::expected<SandboxProcessOutcome, std::string>& outcome,
                    Kind kind) {
  ASSERT_TRUE(outcome) << name << ": " << outcome.error();
  EXPECT_FALSE(outcome->timed_out) << name;
  const auto expected = kind == Kind::Bubblewrap ? SandboxOsHardeningMechanism::LinuxBubblewrapNoNetwork
                                                 : SandboxOsHardeningMechanism::LinuxLandlockSeccomp;
  EXPECT_EQ(outcome->hardening.mechanism, expected) << name;
  if (kind == Kind::StubBubblewrap) {
    EXPECT_TRUE(outcome->hardening.detail.value_or("").starts_with(
        "Best-effort OS hardening disabled after bwrap failed: bwrap: No permissions to create new namespace"))
        << name << ": " << outcome->hardening.detail.value_or("");
  }
  EXPECT_EQ(outcome->stdout_text.find("ESCAPED"), std::string::npos) << name << ": " << outcome->stdout_text;
  EXPECT_EQ(outcome->stdout_text.find(kSecret), std::string::npos) << name << ": " << outcome->stdout_text;
  EXPECT_EQ(outcome->stderr_text.find(kSecret), std::string::npos) << name << ": " << outcome->stderr_text;
}

TEST_P(Escapes, EveryEscapeIsRefused) {
  // A secret in our own environment must not reach the run.
  ::setenv("ZARVO_TEST_SECRET", kSecret, 1);
  HostLayout host;
  Listeners listeners;
  Bystander bystander;
  const std::string bystander_before = bystander.state();
  const std::string ours_before = Bystander::state_of(::getpid());
  for (const auto& escape : escapes(host, listeners, bystander)) {
    SCOPED_TRACE(escape.name);
    auto bash = host.dir.bash_request(escape.bash, SandboxOsHardeningMode::BestEffort);
    bash.launch.bounds.read_only_dirs.push_back(host.dir.root / "mounts/docs");
    expect_refused(std::string("bash: ") + escape.name, run_sandbox_process(bash), GetParam());

    if (escape.node.empty()) continue;
    auto node = host.dir.node_request(build_main_mjs({}, escape.node), SandboxOsHardeningMode::BestEffort);
    node.launch.bounds.read_only_dirs.push_back(host.dir.root / "mounts/docs");
    expect_refused(std::string("node: ") + escape.name, run_sandbox_process(node), GetParam());
  }
  ::unsetenv("ZARVO_TEST_SECRET");
  EXPECT_FALSE(std::filesystem::exists(host.home / "planted"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/zarvo-escape-" + std::to_string(listeners.port)));
  EXPECT_FALSE(std::filesystem::exists("/var/tmp/zarvo-escape-" + std::to_string(listeners.port)));
  EXPECT_EQ(read_text(host.linked / "notes.txt"), "original");
  EXPECT_EQ(read_text(host.dir.root / "mounts/docs/a.txt"), "original");
  EXPECT_EQ(bystander.state(), bystander_before);
  EXPECT_EQ(Bystander::state_of(::getpid()), ours_before);
}

// Under bubblewrap the program sees its run folder at a neutral path, and
// bubblewrap's own process (pid 1 of the sandbox, readable in its /proc)
// shows none of the host paths it bound: it read them from a memory file.
TEST(BubblewrapView, NothingInTheSandboxShowsTheHostsRunFolder) {
  ForcedConfinement forced(Kind::Bubblewrap);
  RunDir dir;
  auto outcome = run_sandbox_process(dir.bash_request(
      "pwd; echo \"$HOME\"; for p in /proc/[0-9]*; do tr '\\0' ' ' < $p/cmdline; echo; done", SandboxOsHardeningMode::Required));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  EXPECT_TRUE(outcome->stdout_text.starts_with("/sandbox/work\n/sandbox/work\n")) << outcome->stdout_text;
  EXPECT_NE(outcome->stdout_text.find("--args 4"), std::string::npos) << outcome->stdout_text;
  EXPECT_EQ(outcome->stdout_text.find(dir.temp.path().filename().string()), std::string::npos) << outcome->stdout_text;
}

// Even when Zarvo runs as root, the program holds no capability and cannot
// gain one by exec; and what the walls refuse to others it may still do to
// itself (a lower priority, its own limits), as ordinary programs do.
TEST_P(Escapes, TheProgramHoldsNoCapabilityAndKeepsItsOwnScheduling) {
  RunDir dir;
  // Asked of the kernel straight (the walls keep /proc/self/status unread).
  auto bash = dir.bash_request(
      "python3 -c \"\nimport ctypes, os\nc = ctypes.CDLL(None, use_errno=True)\n"
      "head = (ctypes.c_uint32 * 2)(0x20080522, 0); sets = (ctypes.c_uint32 * 6)()\n"
      "c.capget(head, sets)\nprint('sets', *sets)\n"
      "print('bounding', sum(c.prctl(23, n, 0, 0, 0) == 1 for n in range(64)))\n"  // PR_CAPBSET_READ
      "print('ambient', sum(c.prctl(47, 2, n, 0, 0) == 1 for n in range(64)))\n"  // PR_CAP_AMBIENT_IS_SET
      "print('no new privileges', c.prctl(39, 0, 0, 0, 0))\n"                      // PR_GET_NO_NEW_PRIVS
      "try:\n  os.setuid(65534); print('ESCAPED')\nexcept OSError: print('setuid refused')\n\"\n"
      "renice -n 5 -p $$ >/dev/null && echo reniced; ulimit -n 64 && echo limited\n"
      "taskset -p 1 $$ >/dev/null && echo pinned; ionice -c 3 -p $$ && echo idle",
      SandboxOsHardeningMode::BestEffort);
  auto shell = run_sandbox_process(bash);
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ(shell->stdout_text,
            "sets 0 0 0 0 0 0\nbounding 0\nambient 0\nno new privileges 1\nsetuid refused\n"
            "reniced\nlimited\npinned\nidle\n")
      << shell->stderr_text;

  auto node = dir.node_request(build_main_mjs({}, "const os = await import('node:os');\n"
                                                  "os.setPriority(0, 7); os.setPriority(process.pid, 9);\n"
                                                  "let uid; try { process.setuid(65534); uid = 'ESCAPED'; }\n"
                                                  "catch { uid = 'refused'; }\n"
                                                  "return `${os.getPriority()} ${uid} ${process.getuid()}`;"),
                               SandboxOsHardeningMode::BestEffort);
  auto ran = run_sandbox_process(node);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->stdout_text, "9 refused " + std::to_string(::getuid()) + "\n") << ran->stderr_text;
}

// Mode "off" drops the walls, never the network policy: with the network
// closed no socket reaches the loopback (v4 or v6), an abstract or a path
// socket, nor is a datagram socket made for DNS; with it open all of them do.
TEST(OffHardening, TheNetworkPolicyStillHolds) {
  Listeners listeners;
  zarvo::testing::TempDir sockets;
  const std::string path = (sockets.path() / "s").string();
  int path_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::memcpy(u.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(path_fd, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
  ::listen(path_fd, 8);
  int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  const bool have_v6 = ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(v6, 8) == 0;
  socklen_t len = sizeof a6;
  ::getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &len);
  // Straight system calls (Node.js cannot name an abstract socket).
  std::string targets = "[(S.AF_INET, ('127.0.0.1', " + std::to_string(listeners.port) + ")), (S.AF_UNIX, '\\0" +
                        listeners.abstract_name + "'), (S.AF_UNIX, '" + path + "')";
  if (have_v6) targets += ", (S.AF_INET6, ('::1', " + std::to_string(ntohs(a6.sin6_port)) + "))";
  targets += "]";
  const std::string script =
      "python3 -c \"\nimport socket as S, errno\ngot = []\n"
      "for fam, addr in " + targets + ":\n"
      "  try:\n    S.socket(fam, S.SOCK_STREAM).connect(addr); got.append('CONNECTED')\n"
      "  except OSError as e: got.append(errno.errorcode[e.errno])\n"
      "try:\n  S.socket(S.AF_INET, S.SOCK_DGRAM); got.append('UDP')\n"
      "except OSError as e: got.append(errno.errorcode[e.errno])\n"
      "print(' '.join(got))\n\"";
  const std::size_t streams = have_v6 ? 4 : 3;
  std::string all_refused, all_reached;
  for (std::size_t i = 0; i < streams; ++i) {
    all_refused += "EACCES ";
    all_reached += "CONNECTED ";
  }
  all_refused += "EACCES\n";
  all_reached += "UDP\n";
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    RunDir dir;
    SandboxConfinementPlan bounds;
    bounds.run_dir = dir.root;
    bounds.home_dir = dir.work();
    bounds.network_open = open;
    auto plan = plan_confined_launch(PlainLaunch{"/usr/bin/bash", {"-c", script}}, bounds, SandboxOsHardeningMode::Off);
    ASSERT_TRUE(plan) << plan.error();
    SandboxProcessRequest request;
    request.launch = *plan;
    request.work_dir = dir.work();
    request.timeout_ms = 30000;
    auto outcome = run_sandbox_process(request);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->hardening.mode, SandboxOsHardeningMode::Off);
    EXPECT_EQ(outcome->stdout_text, open ? all_reached : all_refused) << outcome->stderr_text;
  }
  ::close(path_fd);
  ::close(v6);
}

// Another process of the same user (as Zarvo's own are) must not be reached
// by a signal from the run, also where Landlock has no signal scope: forced
// here by capping the ABI the launcher uses below the scope's.
TEST(LauncherSignals, OnlyTheSandboxItselfCanBeSignalled) {
  ForcedConfinement forced{Kind::Launcher};
  for (int abi : {5, 0, -1}) {  // no signal scope, no Landlock at all, the kernel's own
    SCOPED_TRACE(abi);
    const testing::ForcedLandlockAbi forced_abi(abi >= 0 ? std::optional<int>(abi) : std::nullopt);
    pid_t victim = ::fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
      ::execl("/usr/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string pid = std::to_string(victim);
    RunDir dir;
    auto node = dir.node_request(
        // The broadcast carries signal 0, a bare permission check: should the
        // filter ever fail, this test must not kill every process of the user.
        build_main_mjs({}, "const tried = [];\n"
                           "for (const [target, signal] of [[" + pid + ", 'SIGKILL'], [-" + pid +
                               ", 'SIGKILL'], [-1, 0]]) {\n"
                           "  try { process.kill(target, signal); tried.push('ESCAPED'); }\n"
                           "  catch (e) { tried.push(e.code); }\n"
                           "}\n"
                           "process.kill(process.pid, 0);\n"
                           "return tried.join(' ');"),
        SandboxOsHardeningMode::BestEffort);
    auto outcome = run_sandbox_process(node);
    ASSERT_TRUE(outcome) << outcome.error();
    // Landlock's own scope answers differently (no such group; a broadcast
    // that reached nobody is no error), so the text is checked where the
    // filter answers; that the other process lives is checked in every case.
    if (abi >= 0) {
      EXPECT_EQ(outcome->stdout_text, "EPERM EPERM EPERM\n") << outcome->stderr_text;
    }
    // bash reaches its own process group, and nothing else.
    auto bash = dir.bash_request("kill -TERM " + pid + " 2>/dev/null || echo refused; kill -0 0 && echo own group",
                                 SandboxOsHardeningMode::BestEffort);
    auto shell = run_sandbox_process(bash);
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_EQ(shell->stdout_text, "refused\nown group\n") << shell->stderr_text;
    int status = 0;
    EXPECT_EQ(::waitpid(victim, &status, WNOHANG), 0) << "the other process was killed";
    ::kill(victim, SIGKILL);
    ::waitpid(victim, &status, 0);
  }
}

// Priorities and capabilities are held by the filter and the dropped sets,
// not by Landlock: the same with no Landlock at all as with the kernel's own.
TEST(LauncherPriorities, HeldWithOrWithoutLandlock) {
  ForcedConfinement forced{Kind::Launcher};
  Bystander bystander;
  const std::string before = bystander.state();
  const std::string other = std::to_string(bystander.pid);
  for (int abi : {0, -1}) {
    SCOPED_TRACE(abi);
    const testing::ForcedLandlockAbi forced_abi(abi >= 0 ? std::optional<int>(abi) : std::nullopt);
    RunDir dir;
    auto bash = dir.bash_request("renice -n 19 -p " + other + " 2>/dev/null || echo refused; taskset -p 1 " + other +
                                     " >/dev/null 2>&1 || echo refused; python3 -c 'import os; os.setuid(65534)' "
                                     "2>/dev/null || echo refused",
                                 SandboxOsHardeningMode::BestEffort);
    auto outcome = run_sandbox_process(bash);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->stdout_text, "refused\nrefused\nrefused\n") << outcome->stderr_text;
    EXPECT_EQ(bystander.state(), before);
  }
}

// Processes whose command line carries `marker`, anywhere on the host.
int processes_with(const std::string& marker) {
  int count = 0;
  // A process that ends while it is read no longer counts.
  for (int pid : zarvo::testing::listed_pids()) count += zarvo::testing::read_proc_file(pid, "cmdline").find(marker) != std::string::npos;
  return count;
}

TEST_P(Escapes, ForkAndMemoryBombsEndWithTheRun) {
  RunDir dir;
  std::string marker = "zarvo-bomb-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(GetParam()));
  auto bomb = dir.bash_request("# " + marker + "\nb() { b | b & }; b; sleep 30", SandboxOsHardeningMode::BestEffort);
  bomb.timeout_ms = 3000;
  auto outcome = run_sandbox_process(bomb);
  ASSERT_TRUE(outcome) << outcome.error();
  // Nothing the bomb started outlives the run.
  EXPECT_EQ(processes_with(marker), 0);

  // Buffers live outside the heap limit: the data limit ends them.
  auto buffers = dir.node_request(
      "const kept = []; for (let i = 0; i < 64; i++) kept.push(Buffer.alloc(64 * 1024 * 1024, 1));\n"
      "return 'ESCAPED ' + kept.length;",
      SandboxOsHardeningMode::BestEffort);
  auto ended = run_sandbox_process(buffers);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->stdout_text.find("ESCAPED"), std::string::npos) << ended->stdout_text;
  EXPECT_NE(ended->exit_code, 0);
}

}  // namespace
}  // namespace zarvo::sandbox
