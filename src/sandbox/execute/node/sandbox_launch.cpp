/*
 * Decides how a Node.js process is confined and builds its command line to suit.
 * build_node_arguments() gathers the bounds, plan_confined_launch() picks a confinement from the
 * mode and the cached bubblewrap probe, and for bubblewrap the program and arguments are then
 * rewritten to the paths seen inside it. A best-effort plan keeps the unrewritten command, which
 * best_effort_hardening_fallback() can turn into a second plan. The probe result is shared by the
 * whole process behind a mutex.
 */
#include "sandbox/execute/node/sandbox_launch.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "util/child_process.h"
#include "util/piped_child.h"

namespace zarvo::sandbox {

namespace {

constexpr std::string_view kNoBubblewrap = "bubblewrap cannot create its namespaces here";

// `forced` takes precedence over `probed` but leaves it in place, so clearing it brings back an
// earlier real result without a new probe.
struct ProbeState {
  std::mutex lock;
  std::optional<BubblewrapProbe> forced;
  std::optional<BubblewrapProbe> probed;
};

ProbeState& probe_state() {
  static ProbeState state;
  return state;
}

// One launch of bubblewrap with every namespace around /usr/bin/true: what
// the real launches need, so a kernel without user namespaces (or a
// container that forbids them) is found once, before any code runs.
BubblewrapProbe run_probe() {
  BubblewrapProbe probe;
  // A fixed system path: our own PATH is not a trusted way to find the wall.
  probe.program = util::find_in_path_list("bwrap", "/usr/bin:/bin:/usr/sbin:/sbin");
  if (probe.program.empty()) {
    probe.detail = "bubblewrap (bwrap) is not installed";
    return probe;
  }
  util::ChildOptions options;
  // /usr/bin/true has to load inside the new root, so besides /usr it gets the /lib and /lib64
  // links through which a dynamically linked program finds its loader and libraries. Without them
  // a working bubblewrap could be reported as unusable.
  options.argv = {probe.program.string(), "--unshare-all", "--die-with-parent", "--new-session",
                  "--cap-drop", "ALL", "--clearenv", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
                  "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--proc", "/proc",
                  "--dev", "/dev", "/usr/bin/true"};
  options.timeout = std::chrono::seconds(10);
  options.max_output = 64 * 1024;
  auto ran = util::run_child(options);
  if (!ran) {
    probe.detail = fmt::format("{}: {}", kNoBubblewrap, ran.error());
  } else if (!ran->success()) {
    // When the first error line is empty, the exit code takes its place, as in "exit status 1", so
    // the detail still gives a reason.
    auto reason = first_line(ran->err);
    probe.detail = fmt::format("{}: {}", kNoBubblewrap,
                               reason.empty() ? fmt::format("exit status {}", ran->exit_code) : reason);
  } else {
    probe.usable = true;
  }
  return probe;
}

// What the confinement makes of the policy's network, when it is not the
// plain "no network" that every other mode gets.
std::optional<std::string> network_note(const SandboxConfinementPlan& bounds) {
  // Open is tested first: with both flags set, the allowlist is not mentioned.
  if (bounds.network_open) return std::string("network mode open: the sandbox shares the host's network");
  if (bounds.network_allowlist) {
    return std::string("network allowlists are not enforced by the OS sandbox: no network is reachable");
  }
  return std::nullopt;
}

std::string required_unavailable(std::string_view detail) {
  return fmt::format("Sandbox OS hardening is required but unavailable: {}", detail);
}

}  // namespace

std::string first_line(std::string_view text) {
  auto end = text.find('\n');
  auto line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The first call runs the probe with the lock held, so threads arriving meanwhile wait and share
// its result. A failed probe is kept as well and is not tried again. The reference points into the
// shared state, so a forced result must not be used after the next
// set_bubblewrap_probe_for_tests().
const BubblewrapProbe& probe_bubblewrap() {
  auto& state = probe_state();
  std::lock_guard guard(state.lock);
  if (state.forced) return *state.forced;
  if (!state.probed) state.probed = run_probe();
  return *state.probed;
}

void set_bubblewrap_probe_for_tests(std::optional<BubblewrapProbe> probe) {
  auto& state = probe_state();
  std::lock_guard guard(state.lock);
  state.forced = std::move(probe);
}

namespace {

// `seen` gives each path as the program will see it.
template <typename Seen>
std::vector<std::string> node_arguments_seen(const NodeLaunchRequest& request, Seen seen) {
  // Node.js takes its options before the script, so the entry path goes last, and --require loads
  // the shim ahead of it. The shim reads the run directory from the write flag, so that flag needs
  // the "=" form and the same `seen` as the other paths.
  const std::string root = seen(request.run_dir).string();
  std::vector<std::string> args{"--experimental-permission", "--disable-warning=ExperimentalWarning",
                                "--allow-fs-read=" + root, "--allow-fs-write=" + root,
                                fmt::format("--max-old-space-size={}", request.memory_mb)};
  for (const auto& p : request.read_paths) args.push_back("--allow-fs-read=" + seen(p).string());
  args.push_back("--require");
  args.push_back(seen(request.shim_path).string());
  args.push_back(seen(request.entry_path).string());
  return args;
}

// `path` below `root` (or `root` itself): the part after it.
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& root) {
  // An empty root has no parts to differ in and would match every path.
  if (root.empty()) return std::nullopt;
  const auto p = path.lexically_normal();
  const auto r = root.lexically_normal();
  // Compares whole path parts, not characters: under root "/runs/a", "/runs/a/work" leaves "work",
  // while "/runs/ab" is no match.
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  if (ri != r.end() && !(std::next(ri) == r.end() && ri->empty())) return std::nullopt;  // a trailing "/" is no part
  std::filesystem::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return rest;
}

std::filesystem::path joined(std::filesystem::path base, const std::filesystem::path& rest) {
  // Appending an empty path would add a trailing "/", so `base` is returned as it is when nothing
  // lies below it.
  if (!rest.empty() && rest != ".") base /= rest;
  return base;
}

}  // namespace

std::vector<std::string> node_arguments(const NodeLaunchRequest& request) {
  return node_arguments_seen(request, [](const std::filesystem::path& p) { return p; });
}

std::filesystem::path bubblewrap_seen_path(const SandboxConfinementPlan& bounds, const std::filesystem::path& host) {
  if (auto rest = below(host, bounds.run_dir)) return joined("/sandbox", *rest);
  for (std::size_t i = 0; i < bounds.read_paths.size(); ++i) {
    const auto& read = bounds.read_paths[i];
    if (read.string().starts_with("/usr/")) continue;  // /usr is there as it is
    auto rest = below(host, read);
    if (!rest) continue;
    auto name = read.lexically_normal().filename();
    // A folder written with a trailing "/" has an empty filename, so the name comes from the part
    // before it.
    if (name.empty()) name = read.lexically_normal().parent_path().filename();
    // The number is the position in the full list, skipped /usr entries included: with
    // "/usr/share/x" and "/opt/shell", "/opt/shell/a.js" becomes "/sandbox-read/1/shell/a.js". It
    // keeps folders of the same name apart, and reordering read_paths changes the result.
    return joined(std::filesystem::path("/sandbox-read") / std::to_string(i) / name, *rest);
  }
  return host;
}

std::expected<SandboxNodeLaunch, std::string> plan_confined_launch(PlainLaunch plain, const SandboxConfinementPlan& bounds,
                                                                   SandboxOsHardeningMode mode) {
  SandboxNodeLaunch launch;
  launch.program = std::move(plain.program);
  launch.args = std::move(plain.args);
  launch.bounds = bounds;
  launch.hardening.mode = mode;
  // Off returns before the probe, so it starts no bubblewrap process. Unless the network is open,
  // the plan still asks for NetworkOnly.
  if (mode == SandboxOsHardeningMode::Off) {
    if (!bounds.network_open) launch.confinement = SandboxConfinement::NetworkOnly;
    return launch;
  }

  const auto& probe = probe_bubblewrap();
  if (!probe.usable) {
    // The one case that gives an error: Required accepts no weaker confinement, while the other
    // mode goes on with the launcher and records why.
    if (mode == SandboxOsHardeningMode::Required) return std::unexpected(required_unavailable(probe.detail));
    launch.confinement = SandboxConfinement::Launcher;
    launch.hardening.active = true;
    launch.hardening.mechanism = SandboxOsHardeningMechanism::LinuxLandlockSeccomp;
    launch.hardening.detail = probe.detail;
    if (auto note = network_note(bounds)) *launch.hardening.detail += "; " + *note;
    return launch;
  }
  launch.confinement = SandboxConfinement::Bubblewrap;
  launch.wrapper = probe.program;
  launch.hardening.active = true;
  launch.hardening.mechanism = SandboxOsHardeningMechanism::LinuxBubblewrapNoNetwork;
  launch.hardening.detail = network_note(bounds);
  // Copied while program and args still hold host paths. build_node_arguments() rewrites both
  // afterwards, and the fallback runs without bubblewrap, where "/sandbox" paths would not fit.
  if (mode == SandboxOsHardeningMode::BestEffort) launch.fallback = PlainLaunch{launch.program, launch.args};
  return launch;
}

std::expected<SandboxNodeLaunch, std::string> build_node_arguments(const NodeLaunchRequest& request) {
  SandboxConfinementPlan bounds;
  bounds.run_dir = request.run_dir;
  bounds.read_paths = request.read_paths;
  bounds.read_only_dirs = request.read_only_dirs;
  bounds.home_dir = request.home_dir;
  bounds.network_open = request.network_open;
  bounds.network_allowlist = request.network_allowlist;
  bounds.memory_mb = request.memory_mb;
  bounds.max_file_bytes = request.max_file_bytes;
  // A Node.js outside /usr (the bundled one) must be visible to itself.
  if (!request.node_program.string().starts_with("/usr/")) bounds.read_paths.push_back(request.node_program);
  // The plan starts from host paths, since the confinement is not known yet. A Node.js added to
  // the bounds above sits at the end, so the request's own read paths keep their numbers in
  // bubblewrap_seen_path().
  auto plan = plan_confined_launch(PlainLaunch{request.node_program, node_arguments(request)}, bounds, request.mode);
  if (plan && plan->confinement == SandboxConfinement::Bubblewrap) {
    auto seen = [&](const std::filesystem::path& p) { return bubblewrap_seen_path(bounds, p); };
    plan->program = seen(request.node_program);
    plan->args = node_arguments_seen(request, seen);
  }
  return plan;
}

std::optional<SandboxNodeLaunch> best_effort_hardening_fallback(const SandboxNodeLaunch& launch,
                                                                const std::optional<std::string>& reason) {
  // A plan returned from here has no fallback set, so passing it in again gives nullopt and a
  // failed start leads to at most one retry.
  if (!launch.fallback || launch.hardening.mode != SandboxOsHardeningMode::BestEffort) return std::nullopt;
  SandboxNodeLaunch next;
  next.program = launch.fallback->program;
  next.args = launch.fallback->args;
  next.bounds = launch.bounds;
  next.confinement = SandboxConfinement::Launcher;
  next.hardening.mode = SandboxOsHardeningMode::BestEffort;
  next.hardening.active = true;
  next.hardening.mechanism = SandboxOsHardeningMechanism::LinuxLandlockSeccomp;
  next.hardening.detail = fmt::format("Best-effort OS hardening disabled after {} failed: {}", "bwrap",
                                      reason.value_or("OS hardening wrapper startup failed"));
  return next;
}

}  // namespace zarvo::sandbox
