// The cached install of the reference server: parallel test binaries and an
// interrupted npm must never leave a half package that later runs trust.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "reference_install.h"
#include "support/temp_dir.h"

namespace zarvo::mcp {
namespace {

namespace fs = std::filesystem;

struct FakeInstaller {
  std::atomic<int> runs{0};
  bool fail = false;
  std::string operator()(const fs::path& into) {
    ++runs;
    fs::create_directories(into / "dist/prompts");
    std::ofstream(into / "dist/index.js") << "main";
    // Slow enough that parallel callers overlap the install.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (fail) return "npm timed out";
    std::ofstream(into / "dist/prompts/args.js") << "args";
    return "";
  }
};

CachedInstall install_for(const fs::path& folder, FakeInstaller& installer) {
  return {folder, "dist/prompts/args.js", [&installer](const fs::path& into) { return installer(into); }};
}

TEST(CachedInstall, ParallelCallersInstallOnceAndAllSeeTheWholePackage) {
  testing::TempDir dir;
  FakeInstaller installer;
  auto wanted = install_for(dir.path() / "pkg", installer);
  std::vector<std::thread> callers;
  std::vector<std::string> results(6);
  for (std::size_t i = 0; i < results.size(); ++i)
    callers.emplace_back([&, i] {
      results[i] = ensure_cached_install(wanted);
      // Whoever returns success must find the last file of the package.
      if (results[i].empty() && !fs::exists(dir.path() / "pkg/dist/prompts/args.js")) results[i] = "half package";
    });
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "");
  EXPECT_EQ(installer.runs.load(), 1);
  EXPECT_EQ(ensure_cached_install(wanted), "");
  EXPECT_EQ(installer.runs.load(), 1);
}

TEST(CachedInstall, AFolderWithoutItsMarkerIsInstalledAgain) {
  testing::TempDir dir;
  // What an npm stopped half way leaves: the main script but not the rest.
  fs::create_directories(dir.path() / "pkg/dist");
  std::ofstream(dir.path() / "pkg/dist/index.js") << "main";
  std::ofstream(dir.path() / "pkg/stale.txt") << "old";
  FakeInstaller installer;
  EXPECT_EQ(ensure_cached_install(install_for(dir.path() / "pkg", installer)), "");
  EXPECT_EQ(installer.runs.load(), 1);
  EXPECT_TRUE(fs::exists(dir.path() / "pkg/dist/prompts/args.js"));
  EXPECT_FALSE(fs::exists(dir.path() / "pkg/stale.txt"));
}

TEST(CachedInstall, AFailedInstallLeavesNothingAndTheNextCallRetries) {
  testing::TempDir dir;
  FakeInstaller installer;
  installer.fail = true;
  auto wanted = install_for(dir.path() / "pkg", installer);
  EXPECT_EQ(ensure_cached_install(wanted), "npm timed out");
  EXPECT_FALSE(fs::exists(dir.path() / "pkg"));
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    left += entry.path().filename().string().starts_with(".pkg.tmp-");
  EXPECT_EQ(left, 0u);

  installer.fail = false;
  EXPECT_EQ(ensure_cached_install(wanted), "");
  EXPECT_EQ(installer.runs.load(), 2);
  EXPECT_TRUE(fs::exists(dir.path() / "pkg/dist/prompts/args.js"));
}

}  // namespace
}  // namespace zarvo::mcp
