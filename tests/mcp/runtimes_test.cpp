/*
 * Checks how a runtime such as node is found, classified, asked for its version and started as a
 * child process. The tests write small shell scripts into temporary folders and point HOME and
 * PATH at them, so the outcome depends little on what the machine has installed. Environment,
 * working folder and the cache of resolved paths belong to the whole process: changes are undone
 * within each test, and the tests must not run side by side in one process. The resolver with the
 * allow list keeps its own cache, whose age is driven by a clock the test sets.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "mcp/env_path.h"
#include "mcp/runtime_detection.h"
#include "mcp/runtime_resolver.h"
#include "mcp/secure_runtime_resolver.h"
#include "support/proc_files.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

namespace zarvo::mcp {
namespace {

void write_program(const std::filesystem::path& path, const std::string& body, unsigned mode = 0755) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing. A file created this way has no
  // execute bits, hence the explicit mode afterwards.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
}

TEST(RuntimeResolver, KnownLocationsPreferTheNewestManagedNode) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  auto nvm = home.path() / ".nvm/versions/node";
  // Compared as text, "v9.11.2" would sort above "v20.1.0"; the pair shows that versions are
  // ordered by number.
  write_program(nvm / "v9.11.2/bin/node", "exit 0");
  write_program(nvm / "v20.1.0/bin/node", "exit 0");
  write_program(home.path() / ".volta/bin/node", "exit 0");
  auto candidates = sorted_candidate_paths("node");
  ASSERT_GE(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], (nvm / "v20.1.0/bin/node").string());
  EXPECT_EQ(candidates[1], (nvm / "v9.11.2/bin/node").string());
  // Expected even where no such file exists: the candidates are a list of places to look, and the
  // search tests them afterwards.
  EXPECT_EQ(candidates.back(), "/usr/local/bin/node");
  EXPECT_EQ(*search_known_locations("node"), (nvm / "v20.1.0/bin/node").string());

  // Not executable, or not a regular file: passed over without running anything.
  ::chmod((nvm / "v20.1.0/bin/node").c_str(), 0644);
  std::filesystem::remove(nvm / "v9.11.2/bin/node");
  // A directory normally carries execute bits, so a check of permissions alone would accept this
  // one. With both nvm entries ruled out, the search has to go on to the Volta one.
  std::filesystem::create_directories(nvm / "v9.11.2/bin/node");
  EXPECT_EQ(*search_known_locations("node"), (home.path() / ".volta/bin/node").string());
  EXPECT_EQ(candidate_paths("/abs/node"), std::vector<std::string>{});
}

TEST(RuntimeResolver, PathWalkCacheAndErrors) {
  testing::TempDir dir;
  auto first = dir.path() / "a";
  auto second = dir.path() / "b";
  write_program(first / "zarvo-rt-tool", "exit 0", 0644);  // not executable
  write_program(second / "zarvo-rt-tool", "exit 0");
  write_program(dir.path() / "zarvo-rt-cwd", "exit 0");
  // The value holds an empty entry, a relative one, a folder whose copy cannot be executed, and a
  // folder written with a trailing slash. The result must come from the last and must not contain
  // a doubled slash.
  testing::ScopedEnv path("PATH", ":relative:" + first.string() + ":" + second.string() + "/");
  EXPECT_EQ(*find_in_path("zarvo-rt-tool"), (second / "zarvo-rt-tool").string());
  // Empty and relative entries never search the working folder.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // An expectation rather than an assertion, so that the working folder is restored even if this
  // fails; the temporary folder is removed at the end of the test.
  EXPECT_FALSE(find_in_path("zarvo-rt-cwd"));
  std::filesystem::current_path(cwd);

  auto resolved = resolve_runtime_path("zarvo-rt-tool");
  ASSERT_TRUE(resolved);
  std::filesystem::remove(second / "zarvo-rt-tool");
  EXPECT_EQ(*resolve_runtime_path("zarvo-rt-tool"), *resolved);  // from the cache, disk untouched

  auto missing = resolve_runtime_path("/no/such/zarvo-runtime");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Configuration error: Runtime '/no/such/zarvo-runtime' not found in any known locations or in PATH");
  auto absolute = (dir.path() / "zarvo-rt-cwd").string();
  // An absolute path to an executable comes back unchanged, without a search by name.
  EXPECT_EQ(*resolve_runtime_path(absolute), absolute);
}

TEST(RuntimeDetection, VersionsSourcesAndDiagnostics) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> version;
  };
  // No version and an empty version are different results. A failing or silent program gives
  // nullopt. "blank-line" does print something, but its first line is blank, so the version is ""
  // and the 2.0 below it is not used. In "stderr-only" standard output holds nothing but spaces,
  // so the error stream is read and "vv1.2" loses both letters.
  const Case cases[] = {
      {"node-like", "echo v20.11.1", "20.11.1"},
      {"python-like", "echo 'Python 3.12.1'", "3.12.1"},
      {"stderr-only", "echo '   '; echo 'tool vv1.2' >&2", "1.2"},
      {"fails", "echo v1.0.0; exit 1", std::nullopt},
      {"silent", "exit 0", std::nullopt},
      {"blank-line", "printf ' \\n2.0\\n'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / c.name;
    write_program(path, c.body);
    EXPECT_EQ(get_runtime_version(path.string()), c.version);
  }
  EXPECT_EQ(get_runtime_version((dir.path() / "missing").string()), std::nullopt);

  // Classified by the text of the path alone; these files need not exist. A bare name without a
  // folder counts as SystemPath, an unrecognised folder as CustomPath.
  const std::pair<const char*, const char*> sources[] = {
      {"/home/u/.nvm/versions/node/v20/bin/node", "NvmInstallation"},
      {"/usr/local/bin/node", "HomebrewInstallation"},
      {"/home/u/.volta/bin/node", "VoltaInstallation"},
      {"/home/u/.local/share/fnm/node-versions/v20/installation/bin/node", "FnmInstallation"},
      {"/home/u/.bun/bin/bun", "BunInstallation"},
      {"/snap/bin/node", "SnapInstallation"},
      {"/usr/bin/python3", "SystemInstallation"},
      {"/opt/tools/node", "CustomPath"},
      {"node", "SystemPath"},
  };
  for (const auto& [path, source] : sources) EXPECT_EQ(classify_runtime_source(path), source) << path;

  auto absolute = (dir.path() / "node-like").string();
  auto report = resolve_runtime_diagnostics(absolute);
  EXPECT_EQ(report["command"], absolute);
  EXPECT_EQ(report["resolved"], absolute);
  EXPECT_EQ(report["tried"][0]["path"], absolute);
  EXPECT_EQ(report["tried"][0]["ok"], true);
  EXPECT_EQ(resolve_runtime_diagnostics("zarvo-no-such-runtime")["resolved"], nullptr);
}

TEST(ChildProcess, ATimeoutKillsTheWholeProcessGroup) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  util::ChildOptions options;
  // The shell starts the sleep in the background, writes its pid and waits. The sleep is thus a
  // grandchild of the test, and killing just the shell would leave it running.
  options.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"};
  // Long enough for the shell to write its child's pid on a loaded machine;
  // far shorter than the sleep it kills.
  options.timeout = std::chrono::seconds(3);
  auto start = std::chrono::steady_clock::now();
  auto run = util::run_child(options);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  // Below the 30 s of the sleep, so a run that waited for the grandchild to end by itself would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Reaped by init at some point; it must at least be gone or dying, never running on.
  auto gone = [&] {
    const char state = testing::process_state(grandchild);
    return state == 0 || state == 'Z';
  };
  // The process may take a moment to vanish after run_child returns. Polling ends about 13 s after
  // the start, well before the sleep would have finished unaided.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !gone() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(gone());

  // The braces fill the command line, the standard input and the time limit. A program that cannot
  // be started is an error of run_child itself, not a result with an exit code.
  auto missing = util::run_child({{"/no/such/program"}, std::nullopt, std::chrono::seconds(1)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A descriptor of ours that is not close-on-exec (a lock, a socket) never
  // reaches the child, where it would outlive us.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which the child has anyway, so the probe says
  // something only for 3 and above.
  ASSERT_GE(leaked, 3);
  auto probe = util::run_child(
      {{"/bin/sh", "-c", "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo inherited || echo closed"},
       std::nullopt,
       std::chrono::seconds(5)});
  ::close(leaked);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->out, "closed\n");
  // cat ends when its input ends, so this also shows that the pipe is closed after "hello" is
  // written; left open, the run would hit its 5 s limit.
  auto echo = util::run_child({{"/bin/cat"}, std::string("hello"), std::chrono::seconds(5)});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "hello");
  EXPECT_EQ(echo->exit_code, 0);
}

TEST(AugmentPath, PutsLocalBinFirstOnce) {
  testing::ScopedEnv home("HOME", "/home/zarvo-user");
  {
    testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    augment_path();
    EXPECT_STREQ(std::getenv("PATH"), "/home/zarvo-user/.local/bin:/usr/bin:/bin");
    // A second call finds the entry already in front and must leave PATH as it is.
    augment_path();
    EXPECT_STREQ(std::getenv("PATH"), "/home/zarvo-user/.local/bin:/usr/bin:/bin");
  }
  {
    testing::ScopedEnv path("PATH", "/usr/bin:/home/zarvo-user/.local/bin/");
    augment_path();  // a trailing slash is another entry
    EXPECT_STREQ(std::getenv("PATH"), "/home/zarvo-user/.local/bin:/usr/bin:/home/zarvo-user/.local/bin/");
  }
  {
    // The guard is there to bring the old PATH back after the unsetenv that follows it.
    testing::ScopedEnv path("PATH", "");
    ::unsetenv("PATH");
    augment_path();
    EXPECT_STREQ(std::getenv("PATH"), "/home/zarvo-user/.local/bin:");
  }
}

TEST(SecureRuntimeResolver, AllowListDirectoriesCacheAndVersions) {
  SecureRuntimeResolver resolver;
  // Names must match the list exactly: a capital letter or a longer name that starts with an
  // allowed one is refused.
  EXPECT_EQ(resolver.resolve_command("Node").error(), "Command 'Node' is not in the allowed commands list");
  EXPECT_EQ(resolver.resolve_command("nodejs").error(), "Command 'nodejs' is not in the allowed commands list");
  EXPECT_TRUE(resolver.validate_resolved_path("/bin/sh"));
  EXPECT_EQ(resolver.validate_resolved_path("/tmp").error(), "Resolved path '/tmp' is not in allowed directories");
  EXPECT_EQ(resolver.validate_resolved_path("/no/such").error(), "Resolved path does not exist: /no/such");

  // cmake is installed beside this build: found by "which", then cached.
  auto now = std::chrono::steady_clock::now();
  // The lambda holds now by reference, so adding to now further down moves the resolver's time
  // without any waiting.
  resolver.set_clock_for_testing([&now] { return now; });
  auto cmake = resolver.resolve_command("cmake");
  ASSERT_TRUE(cmake) << cmake.error();
  {
    testing::ScopedEnv path("PATH", "/nonexistent");
    // With this PATH "which" cannot be started, so a successful answer can only come from the
    // cache.
    EXPECT_EQ(*resolver.resolve_command("cmake"), *cmake);
    now += std::chrono::seconds(301);
    auto expired = resolver.resolve_command("cmake");
    ASSERT_FALSE(expired);
    // rfind with position 0 tests for a prefix; the rest of the message depends on the system and
    // is left open.
    EXPECT_EQ(expired.error().rfind("Failed to resolve command 'cmake': Failed to execute 'which': ", 0), 0u)
        << expired.error();
  }

  // A pre-release part is kept and a build part dropped: "1.2.3-beta.1+build" becomes
  // "1.2.3-beta.1". Digits elsewhere, as in amd64, are not taken for a version.
  const std::pair<const char*, std::optional<std::string>> versions[] = {
      {"v18.17.0", "18.17.0"},          {"Version 3.12.1", "3.12.1"},
      {"go version go1.21.5 linux/amd64", "1.21.5"}, {"1.2.3-beta.1+build", "1.2.3-beta.1"},
      {"1.2", "1.2"},                   {"usage: tool [options]", std::nullopt},
  };
  for (const auto& [text, version] : versions) {
    EXPECT_EQ(SecureRuntimeResolver::parse_version_output(text), version) << text;
  }
  testing::TempDir dir;
  // The script answers to -v and exits with 2 for anything else, so the probe has to reach that
  // flag whatever it tries before. If no attempt succeeds, as with "broken", the result is the
  // word "unknown" and not an error.
  write_program(dir.path() / "tool", "[ \"$1\" = -v ] && echo 'tool 4.5.6' && exit 0; exit 2");
  EXPECT_EQ(SecureRuntimeResolver::probe_runtime_version((dir.path() / "tool").string()), "4.5.6");
  write_program(dir.path() / "broken", "exit 1");
  EXPECT_EQ(SecureRuntimeResolver::probe_runtime_version((dir.path() / "broken").string()), "unknown");
}

}  // namespace
}  // namespace zarvo::mcp
