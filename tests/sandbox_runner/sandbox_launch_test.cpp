/*
 * Checks launch plans without starting a program. node_arguments gives the command line with the
 * host's paths; build_node_arguments picks the confinement from the mode, the network setting and
 * what the host offers, and may add a fallback plan; bubblewrap_arguments turns such a plan into
 * bubblewrap's own command line. What the host offers is forced by ForcedConfinement, so the
 * expected plans do not depend on the machine.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "runner_fixture.h"
#include "sandbox/execute/node/sandbox_spawn.h"

namespace zarvo::sandbox {
namespace {

using testing::ForcedConfinement;
using Kind = ForcedConfinement::Kind;

// The mode stays at its default, under which a bubblewrap plan carries a fallback.
NodeLaunchRequest request(std::vector<std::filesystem::path> reads = {}) {
  NodeLaunchRequest r;
  r.node_program = "/usr/bin/node";
  r.run_dir = "/data/sandbox/executions/exec_1";
  r.read_paths = std::move(reads);
  r.shim_path = "/data/sandbox/executions/exec_1/work/path-shim.cjs";
  r.entry_path = "/data/sandbox/executions/exec_1/work/main.mjs";
  r.memory_mb = 512;
  r.home_dir = "/data/sandbox/executions/exec_1/work";
  return r;
}

TEST(LaunchPlan, NodeArguments) {
  EXPECT_EQ(node_arguments(request()),
            (std::vector<std::string>{"--experimental-permission", "--disable-warning=ExperimentalWarning",
                                      "--allow-fs-read=/data/sandbox/executions/exec_1",
                                      "--allow-fs-write=/data/sandbox/executions/exec_1", "--max-old-space-size=512",
                                      "--require", "/data/sandbox/executions/exec_1/work/path-shim.cjs",
                                      "/data/sandbox/executions/exec_1/work/main.mjs"}));
  auto bash = node_arguments(request({"/opt/zarvo/scripts/node_modules"}));
  // One more than the eight arguments above: the extra read path is inserted at index 5, after the
  // memory limit and before "--require", so that Node.js still takes it as its own option.
  ASSERT_EQ(bash.size(), 9u);
  EXPECT_EQ(bash[5], "--allow-fs-read=/opt/zarvo/scripts/node_modules");
}

TEST(LaunchPlan, ModesAndNetwork) {
  ForcedConfinement forced(Kind::Bubblewrap);
  auto off = request();
  off.mode = SandboxOsHardeningMode::Off;
  auto plain = build_node_arguments(off);
  ASSERT_TRUE(plain);
  // Without walls the network policy still holds; only "open" runs unfiltered.
  EXPECT_EQ(plain->confinement, SandboxConfinement::NetworkOnly);
  // Turning the walls off is reported as inactive, with no mechanism, although the network filter
  // is still in place.
  EXPECT_EQ(json::write_text(plain->hardening), R"({"mode":"off","active":false,"mechanism":null,"detail":null})");
  off.network_open = true;
  EXPECT_EQ(build_node_arguments(off)->confinement, SandboxConfinement::None);

  auto closed = build_node_arguments(request());
  ASSERT_TRUE(closed);
  // The fallback is kept ready in the plan, for a bubblewrap that turns out not to work only when
  // it is launched.
  EXPECT_TRUE(closed->fallback);
  auto args = bubblewrap_arguments(*closed, "/data/sandbox/executions/exec_1/work");
  auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  for (const char* flag : {"--unshare-all", "--die-with-parent", "--new-session", "--clearenv", "--json-status-fd"}) {
    EXPECT_TRUE(has(flag)) << flag;
  }
  EXPECT_FALSE(has("--share-net"));

  auto allow = request();
  allow.network_allowlist = true;
  auto allowlisted = build_node_arguments(allow);
  // An allowlist is treated as a closed network, and the detail tells the user so.
  EXPECT_EQ(allowlisted->hardening.detail,
            "network allowlists are not enforced by the OS sandbox: no network is reachable");

  {
    // The launcher keeps closed what is not "open" as well, and says so.
    ForcedConfinement launcher(Kind::Launcher);
    auto confined = build_node_arguments(allow);
    ASSERT_TRUE(confined);
    EXPECT_EQ(confined->confinement, SandboxConfinement::Launcher);
    // Two reasons apply here, why bubblewrap is not used and what the allowlist means, and they
    // are joined by "; ".
    EXPECT_EQ(confined->hardening.detail,
              "bubblewrap cannot create its namespaces here: forced by the test; network allowlists are not enforced "
              "by the OS sandbox: no network is reachable");
  }
  // Set anew after the inner block, so that the rest does not depend on what the launcher's object
  // leaves behind.
  ForcedConfinement bubblewrap_again(Kind::Bubblewrap);

  auto open = request();
  open.network_open = true;
  open.mode = SandboxOsHardeningMode::Required;
  auto opened = build_node_arguments(open);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->fallback);  // "required" is never lowered
  auto open_args = bubblewrap_arguments(*opened, "/w");
  // An open network is the case in which bubblewrap gets "--share-net"; the closed plan above must
  // lack it.
  EXPECT_NE(std::find(open_args.begin(), open_args.end(), "--share-net"), open_args.end());
}

// Under bubblewrap the plan names the run folder, the further read paths and
// a Node.js outside /usr only at their neutral places, and binds each host
// path there; the launcher's fallback keeps the host's paths.
TEST(LaunchPlan, BubblewrapShowsNeutralPathsAndTheFallbackTheHosts) {
  ForcedConfinement forced(Kind::Bubblewrap);
  auto r = request({"/home/alice/zarvo/scripts/node_modules"});
  r.node_program = "/home/alice/zarvo/node";
  r.read_only_dirs = {"/data/sandbox/executions/exec_1/mounts/docs"};
  auto plan = build_node_arguments(r);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->program, "/sandbox-read/1/node");
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--experimental-permission", "--disable-warning=ExperimentalWarning",
                                                  "--allow-fs-read=/sandbox", "--allow-fs-write=/sandbox",
                                                  "--max-old-space-size=512",
                                                  "--allow-fs-read=/sandbox-read/0/node_modules", "--require",
                                                  "/sandbox/work/path-shim.cjs", "/sandbox/work/main.mjs"}));
  ASSERT_TRUE(plan->fallback);
  EXPECT_EQ(plan->fallback->program, "/home/alice/zarvo/node");
  // The launcher shows the program the host's own file tree, so its arguments must be exactly the
  // ones with host paths.
  EXPECT_EQ(plan->fallback->args, node_arguments(r));

  const auto args = bubblewrap_arguments(*plan, "/data/sandbox/executions/exec_1/work");
  // Looks for the words side by side. Finding each on its own would not show that a source is
  // bound to the right target.
  auto follows = [&](std::initializer_list<std::string_view> run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
  };
  EXPECT_TRUE(follows({"--bind", "/data/sandbox/executions/exec_1", "/sandbox"}));
  EXPECT_TRUE(follows({"--ro-bind", "/home/alice/zarvo/scripts/node_modules", "/sandbox-read/0/node_modules"}));
  EXPECT_TRUE(follows({"--ro-bind", "/home/alice/zarvo/node", "/sandbox-read/1/node"}));
  // This folder lies inside the run folder, so it keeps its place under /sandbox and is bound
  // again there read-only, instead of getting a number under /sandbox-read.
  EXPECT_TRUE(follows({"--ro-bind", "/data/sandbox/executions/exec_1/mounts/docs", "/sandbox/mounts/docs"}));
  EXPECT_TRUE(follows({"--setenv", "HOME", "/sandbox/work"}));
  EXPECT_TRUE(follows({"--chdir", "/sandbox/work"}));
  // After "--" (the command, which stays on bubblewrap's command line) no host path.
  for (auto it = std::find(args.begin(), args.end(), "--"); it != args.end(); ++it) {
    EXPECT_FALSE(it->find("/data/") != std::string::npos || it->find("/home/") != std::string::npos) << *it;
  }
}

TEST(LaunchPlan, EnvironmentHoldsNothingOfOurs) {
  // The whole list is compared, so a variable inherited from the test's own environment would fail
  // here. HOME and TMPDIR both point at the work folder.
  EXPECT_EQ(sandbox_environment("/run/work"),
            (std::vector<std::string>{"HOME=/run/work", "TMPDIR=/run/work", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}));
}

}  // namespace
}  // namespace zarvo::sandbox
