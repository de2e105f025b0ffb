#pragma once
// How the Node.js process of one sandbox execution is launched: its argument
// list (the runtime's permission model confines it to the run directory), the
// operating-system confinement around it, and what became of the hardening
// that the policy asked for.
//
// Confinement on this platform, strongest first:
// - bubblewrap: every namespace, no network unless the policy's network is
//   "open", only /usr and the given paths visible (read-only), the run
//   directory bound at a neutral path (see `bubblewrap_seen_path`), no
//   capabilities, an empty environment;
// - where bubblewrap cannot run (no user namespaces), a "best_effort" launch
//   uses the launcher built in here: no capabilities, no new privileges, a
//   seccomp filter that refuses network and local sockets, io_uring, and any
//   change to another process's priority, scheduling, I/O class or limits,
//   and Landlock (read /usr, write the run directory) where the kernel has it;
// - "required" never settles for less than bubblewrap.
// Every launch gets a data-segment limit and a process limit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::sandbox {

enum class SandboxOsHardeningMechanism { LinuxBubblewrapNoNetwork, MacosSandboxExecNoNetwork, LinuxLandlockSeccomp };

struct SandboxOsHardeningStatus {
  SandboxOsHardeningMode mode = SandboxOsHardeningMode::BestEffort;
  bool active = false;
  std::optional<SandboxOsHardeningMechanism> mechanism;
  std::optional<std::string> detail;
  bool operator==(const SandboxOsHardeningStatus&) const = default;
};

// Which confinement a plan starts its program in. `NetworkOnly` is mode
// "off" under a network policy that is not "open": no walls, but the
// launcher's socket filter, so the policy still holds.
enum class SandboxConfinement { None, Bubblewrap, Launcher, NetworkOnly };

// The paths and limits the confinement is built from.
struct SandboxConfinementPlan {
  std::filesystem::path run_dir;                     // bound read-write (at /sandbox under bubblewrap)
  std::vector<std::filesystem::path> read_paths;     // further read-only paths (a package folder)
  std::vector<std::filesystem::path> read_only_dirs; // inside run_dir, bound read-only over it (read-only mounts)
  std::filesystem::path home_dir;                    // HOME and TMPDIR of the child, inside run_dir
  bool network_open = false;                         // the policy's network mode is "open"
  bool network_allowlist = false;                    // mode "allowlist": no network at all here
  std::uint32_t memory_mb = 512;                     // data limit: this plus 256 MiB
  std::uint64_t max_file_bytes = 0;                  // largest file the program may write; 0: no limit
};

// An unwrapped program and its arguments.
struct PlainLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
};

struct SandboxNodeLaunch {
  // As the program sees them: under bubblewrap the paths in them are the
  // neutral ones of `bubblewrap_seen_path`.
  std::filesystem::path program;
  std::vector<std::string> args;
  SandboxOsHardeningStatus hardening;
  SandboxConfinement confinement = SandboxConfinement::None;
  std::filesystem::path wrapper;  // the bubblewrap program of a Bubblewrap plan
  SandboxConfinementPlan bounds;
  // The plan to use instead when the bubblewrap launch failed to start (only
  // on "best_effort" plans through bubblewrap): the launcher's confinement,
  // with the host's paths.
  std::optional<PlainLaunch> fallback;
};

struct NodeLaunchRequest {
  std::filesystem::path node_program;
  std::filesystem::path run_dir;
  std::vector<std::filesystem::path> read_paths;  // shell executions: the shell bundle's node_modules
  std::filesystem::path shim_path;
  std::filesystem::path entry_path;
  std::uint32_t memory_mb = 512;
  SandboxOsHardeningMode mode = SandboxOsHardeningMode::BestEffort;
  std::vector<std::filesystem::path> read_only_dirs;
  std::filesystem::path home_dir;  // the work directory
  bool network_open = false;
  bool network_allowlist = false;
  std::uint64_t max_file_bytes = 0;  // see SandboxConfinementPlan
};

// The Node.js arguments (Node.js 20 or later): permission model confined to the run directory (and
// the further read paths), heap limit, the path shim preloaded, the entry
// script. The shim reads the run directory and the read paths from these
// permission flags, so the files it and the entry script are written with
// hold no path and serve every view alike.
std::vector<std::string> node_arguments(const NodeLaunchRequest& request);

// Where a program under bubblewrap sees a host path of its plan: the run
// directory at "/sandbox", each further read path outside /usr at
// "/sandbox-read/<n>/<its name>" (n its place in the list), anything below
// them accordingly; every other path as it is. So nothing the program can
// learn of itself (its arguments, working folder, module URLs, environment,
// stack traces) names the data folder or the user's home. The launcher has
// no mount namespace: there the program sees the host's paths.
std::filesystem::path bubblewrap_seen_path(const SandboxConfinementPlan& bounds, const std::filesystem::path& host);

// The launch plan, or "Sandbox OS hardening is required but unavailable: {}".
std::expected<SandboxNodeLaunch, std::string> build_node_arguments(const NodeLaunchRequest& request);

// The same confinement decision for any program (a test's `bash -c`).
std::expected<SandboxNodeLaunch, std::string> plan_confined_launch(PlainLaunch plain, const SandboxConfinementPlan& bounds,
                                                                   SandboxOsHardeningMode mode);

// The replacement of a bubblewrap plan that failed to start: the launcher's
// confinement, with a detail naming the reason. None for "required" plans and
// plans without a fallback.
std::optional<SandboxNodeLaunch> best_effort_hardening_fallback(const SandboxNodeLaunch& launch,
                                                                const std::optional<std::string>& reason);

// The first line of a wrapper's error output (a carriage return before its
// line feed removed): the reason given for a fallback.
std::string first_line(std::string_view text);

// Whether bubblewrap can create its namespaces here (probed once per process).
struct BubblewrapProbe {
  bool usable = false;
  std::filesystem::path program;
  std::string detail;  // why not, when not usable
};
const BubblewrapProbe& probe_bubblewrap();
// For tests: a probe result to use instead of probing (a stub bwrap, or none
// to force the launcher); nullopt goes back to probing.
void set_bubblewrap_probe_for_tests(std::optional<BubblewrapProbe> probe);

}  // namespace zarvo::sandbox

namespace zarvo::json {

template <>
struct EnumNames<sandbox::SandboxOsHardeningMechanism> {
  static constexpr std::array<std::string_view, 3> names{"linux_bubblewrap_no_network",
                                                         "macos_sandbox_exec_no_network", "linux_landlock_seccomp"};
};

template <>
struct Record<sandbox::SandboxOsHardeningStatus> {
  using T = sandbox::SandboxOsHardeningStatus;
  static constexpr auto layout =
      record<T>("SandboxOsHardeningStatus", field("mode", &T::mode), field("active", &T::active),
                field("mechanism", &T::mechanism), field("detail", &T::detail));
};

}  // namespace zarvo::json
