#pragma once
// Starting a sandbox process inside its confinement: bubblewrap's command
// line, or the launcher's own walls (no capabilities, no new privileges,
// Landlock, a seccomp filter), plus the resource limits every launch gets (a data-segment limit,
// a process limit through a pids cgroup or RLIMIT_NPROC). The child gets only
// its three standard streams (and bubblewrap its status descriptor and the
// memory file it reads its options from) and the environment built here;
// nothing of ours is inherited.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/execute/node/sandbox_launch.h"
#include "util/file_access.h"

namespace zarvo::sandbox {

// A pids cgroup of one launch; removed, with everything in it killed, when
// the launch ends.
class SandboxCgroup;

struct SpawnedSandbox {
  pid_t pid = -1;
  util::Fd pidfd;      // closed where the kernel has none
  util::Fd stdin_fd;   // non-blocking
  util::Fd stdout_fd;  // non-blocking
  util::Fd stderr_fd;  // non-blocking
  util::Fd status_fd;  // bubblewrap's JSON status, non-blocking; closed otherwise
  std::shared_ptr<SandboxCgroup> cgroup;  // none where no pids controller is writable
  std::string confinement_note;           // what the launcher could not apply (no Landlock), if anything

  SpawnedSandbox() = default;
  SpawnedSandbox(const SpawnedSandbox&) = delete;
  SpawnedSandbox& operator=(const SpawnedSandbox&) = delete;
  SpawnedSandbox(SpawnedSandbox&& other) noexcept;
  SpawnedSandbox& operator=(SpawnedSandbox&&) = delete;
  // Kills what is left (the process group and the cgroup), reaps the child
  // and closes every descriptor.
  ~SpawnedSandbox();

  // SIGKILL to the process group and to everything in the cgroup.
  void kill_all();
  // Reaps the child without waiting; true once it has ended (status in `wait_status`).
  bool try_reap();
  int wait_status = 0;
  bool reaped = false;
};

// bubblewrap's arguments for a plan, the program first. It is started with
// the options (everything before "--") in a memory file and the command
// after "--" on its command line.
std::vector<std::string> bubblewrap_arguments(const SandboxNodeLaunch& launch, const std::filesystem::path& work_dir);

// The environment of the sandboxed program: HOME and TMPDIR in the run
// directory, a fixed PATH, nothing of ours.
std::vector<std::string> sandbox_environment(const std::filesystem::path& home_dir);

// For tests: the launcher uses at most this Landlock ABI (as on an older
// kernel); nullopt: the kernel's own.
void set_landlock_abi_for_tests(std::optional<int> abi);

// Starts the plan; the error is the system's text.
std::expected<SpawnedSandbox, std::string> spawn_confined(const SandboxNodeLaunch& launch,
                                                          const std::filesystem::path& work_dir);

}  // namespace zarvo::sandbox
