#pragma once
// The real Codex agent for end-to-end tests: the pinned npm package, installed
// once into the shared test cache (under its lock, renamed into place), its
// native binary, and a fresh Codex home outside /tmp (there the agent refuses
// to set up its PATH helpers). A test skips only when the npm registry cannot
// be reached; any other install failure fails it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>
#include <string_view>

#include "mcp_connections/reference_install.h"
#include "support/proc_files.h"
#include "util/child_process.h"

namespace zarvo::testing {

inline constexpr const char* kCodexPackage = "@openai/codex@0.169.0";

inline std::filesystem::path codex_peer_cache() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".cache/zarvo-test-npm";
}

inline std::filesystem::path codex_peer_folder() { return codex_peer_cache() / "codex-0.169.0"; }

inline std::filesystem::path codex_peer_binary() {
  return codex_peer_folder() / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
}

// Empty once the binary is there; otherwise why not. `skip` is set when the
// registry did not answer (nothing to test against, no fault of ours).
inline std::string ensure_codex_peer(bool& skip) {
  skip = false;
  auto failed = mcp::ensure_cached_install(
      {codex_peer_folder(), "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex",
       [](const std::filesystem::path& into) -> std::string {
         util::ChildOptions npm;
         npm.argv = {"npm", "install", "--prefix", into.string(), "--no-audit", "--no-fund", "--ignore-scripts",
                     kCodexPackage};
         npm.timeout = std::chrono::seconds(240);
         auto ran = util::run_child(npm);
         if (!ran) return ran.error();
         if (!ran->success()) return ran->err.empty() ? "npm failed" : ran->err;
         return "";
       }});
  if (failed.empty()) return "";
  util::ChildOptions ping;
  ping.argv = {"npm", "ping"};
  ping.timeout = std::chrono::seconds(30);
  auto pinged = util::run_child(ping);
  skip = !pinged || !pinged->success();
  return failed;
}

// Installs the peer or skips the test; use as the first line of a test body.
#define ZARVO_REQUIRE_CODEX_PEER()                                                   \
  do {                                                                               \
    bool skip_peer = false;                                                          \
    auto peer_failure = ::zarvo::testing::ensure_codex_peer(skip_peer);              \
    if (skip_peer) GTEST_SKIP() << "npm registry unreachable: " << peer_failure;    \
    ASSERT_TRUE(peer_failure.empty()) << "installing " << ::zarvo::testing::kCodexPackage << ": " << peer_failure; \
  } while (false)

// The processes whose environment holds `entry` ("NAME=value"): a child's
// home is unique to its test, so this finds that test's agents.
inline std::vector<int> processes_with_env(const std::string& entry) {
  std::vector<int> pids;
  for (int pid : listed_pids()) {
    const std::string environment = read_proc_file(pid, "environ");
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t end = std::min(environment.find('\0', at), environment.size());
      if (std::string_view(environment).substr(at, end - at) == entry) {
        pids.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return pids;
}

// The processes with `entry` in their environment whose parent has not: one
// per agent started, whatever helpers each agent runs of its own.
inline std::vector<int> process_trees_with_env(const std::string& entry) {
  const auto pids = processes_with_env(entry);
  std::vector<int> roots;
  for (int pid : pids) {
    const std::string line = read_proc_file(pid, "stat");
    // The parent's pid is the second field after the parenthesised name.
    const auto close = line.rfind(')');
    int parent = 0;
    if (close != std::string::npos) std::sscanf(line.c_str() + close + 1, " %*c %d", &parent);
    if (std::find(pids.begin(), pids.end(), parent) == pids.end()) roots.push_back(pid);
  }
  return roots;
}

// A fresh Codex home beside the cache, removed with its contents.
class CodexPeerHome {
 public:
  CodexPeerHome() {
    std::filesystem::create_directories(codex_peer_cache() / "homes");
    std::string pattern = (codex_peer_cache() / "homes/home-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~CodexPeerHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  CodexPeerHome(const CodexPeerHome&) = delete;
  CodexPeerHome& operator=(const CodexPeerHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zarvo::testing
