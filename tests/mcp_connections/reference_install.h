#pragma once
// The published reference server, installed once into a cache folder with
// npm (pinned version) by whichever test needs it first.
//
// Test binaries run in parallel and npm can be stopped by its time limit, so
// the package is never installed in place: one process at a time (a file
// lock) fills a temporary folder, marks it complete and renames it into place.
// A folder without its marker is left over from an older or broken run and is
// installed again.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "util/child_process.h"

namespace zarvo::mcp {

inline constexpr const char* kReferencePackage = "@modelcontextprotocol/server-everything@2026.8.31";
inline constexpr const char* kInstallCompleteMarker = ".zarvo-install-complete";

struct CachedInstall {
  std::filesystem::path folder;    // where the finished install lives
  std::filesystem::path expected;  // relative to the folder; must exist once installed
  // Fills the given empty temporary folder; empty, or why it could not.
  std::function<std::string(const std::filesystem::path&)> install;
  std::chrono::milliseconds lock_wait = std::chrono::minutes(5);
};

namespace detail {

// Holds an exclusive flock on a file beside the cache folder; released on close,
// also when the process dies, so a killed run never blocks the next one.
class InstallLock {
 public:
  explicit InstallLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {}
  ~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  bool acquire(std::chrono::milliseconds wait) {
    if (fd_ < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  int fd_;
};

inline bool install_complete(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / kInstallCompleteMarker, ec);
}

}  // namespace detail

// Empty once `wanted.folder` holds a complete install, or why it could not be made.
inline std::string ensure_cached_install(const CachedInstall& wanted) {
  namespace fs = std::filesystem;
  if (detail::install_complete(wanted.folder)) return "";
  const fs::path parent = wanted.folder.parent_path();
  const std::string name = wanted.folder.filename().string();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fmt::format("cannot create {}: {}", parent.string(), ec.message());

  detail::InstallLock lock(parent / (name + ".lock"));
  if (!lock.acquire(wanted.lock_wait)) return fmt::format("cannot lock the install of {}", wanted.folder.string());
  if (detail::install_complete(wanted.folder)) return "";  // another process finished while we waited

  // Under the lock nobody else is installing: temporary and half-made folders
  // are left over from runs that died, and go.
  const std::string temp_prefix = "." + name + ".tmp-";
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    if (entry.path().filename().string().starts_with(temp_prefix)) fs::remove_all(entry.path(), ec);
  }
  fs::remove_all(wanted.folder, ec);
  if (ec) return fmt::format("cannot remove the incomplete {}: {}", wanted.folder.string(), ec.message());

  std::string pattern = (parent / (temp_prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fmt::format("cannot create a folder under {}", parent.string());
  const fs::path temp = pattern;
  auto fail = [&](std::string why) {
    fs::remove_all(temp, ec);
    return why;
  };
  if (auto failed = wanted.install(temp); !failed.empty()) return fail(failed);
  if (!fs::exists(temp / wanted.expected, ec)) return fail(fmt::format("the install left no {}", wanted.expected.string()));
  {
    std::ofstream marker(temp / kInstallCompleteMarker);
    marker << "complete\n";
    if (!marker.flush()) return fail("cannot write the completion marker");
  }
  fs::rename(temp, wanted.folder, ec);
  if (ec) return fail(fmt::format("cannot move the install into place: {}", ec.message()));
  return "";
}

inline std::filesystem::path reference_cache_folder() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".cache/zarvo-test-npm/server-everything-2026.8.31";
}

inline std::filesystem::path reference_script() {
  return reference_cache_folder() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Installs the package when it is missing; empty, or why it could not be installed.
inline std::string ensure_reference_server() {
  return ensure_cached_install(
      {reference_cache_folder(), "node_modules/@modelcontextprotocol/server-everything/dist/index.js",
       [](const std::filesystem::path& into) -> std::string {
         util::ChildOptions npm;
         npm.argv = {"npm", "install", "--prefix", into.string(), "--no-audit", "--no-fund", "--ignore-scripts",
                     kReferencePackage};
         npm.timeout = std::chrono::seconds(120);
         auto ran = util::run_child(npm);
         if (!ran) return ran.error();
         if (!ran->success()) return ran->err.empty() ? "npm failed" : ran->err;
         return "";
       }});
}

}  // namespace zarvo::mcp
