// Where the Codex agent is looked for: the search folders (PATH first, then
// the package and version managers' folders, without repeats), the executable
// (a regular file with execute permission), the child's PATH, the version
// managers' variables and the Codex home.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_sdk/codex/codex_discovery.h"
#include "support/temp_dir.h"

namespace zarvo::agent_sdk::testing {
namespace {

namespace fs = std::filesystem;
using namespace codex;
using zarvo::testing::ScopedEnv;
using zarvo::testing::TempDir;

void executable(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

class CodexDiscoveryTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "user"; }
  TempDir dir_;
  ScopedEnv home_env_{"HOME", (dir_.path() / "user").string()};
  ScopedEnv path_env_{"PATH", (dir_.path() / "a").string() + "::relative/bin:" + (dir_.path() / "a").string() + "/:" +
                                  (dir_.path() / "user/.local/bin").string()};
};

TEST_F(CodexDiscoveryTest, SearchFoldersKeepPathOrderWithoutRepeats) {
  for (const char* version : {"9.0.0", "18.0.0", "20.0.0"}) fs::create_directories(home() / ".nvm/versions/node" / version);
  std::ofstream(home() / ".nvm/versions/node/file") << "x";
  fs::create_directories(home() / ".fnm/node-versions/v1");
  const auto dirs = codex_search_path();
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], dir_.path() / "a");
  EXPECT_EQ(dirs[1], home() / ".local/bin") << "the PATH position wins over the profile folder's";
  EXPECT_EQ(dirs[2], home() / "bin");
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), home() / ".local/bin"), 1);
  auto at = [&](const fs::path& p) { return std::find(dirs.begin(), dirs.end(), p) - dirs.begin(); };
  const auto nine = at(home() / ".nvm/versions/node/9.0.0/bin");
  const auto twenty = at(home() / ".nvm/versions/node/20.0.0/bin");
  const auto eighteen = at(home() / ".nvm/versions/node/18.0.0/bin");
  ASSERT_LT(eighteen, static_cast<long>(dirs.size()));
  EXPECT_LT(nine, twenty);
  EXPECT_LT(twenty, eighteen) << "descending by bytes, not by version";
  EXPECT_EQ(at(home() / ".nvm/versions/node/file/bin"), static_cast<long>(dirs.size()));
  EXPECT_EQ(at(home() / ".fnm/node-versions/v1/installation/bin") + 1, at(home() / ".fnm/node-versions/v1/bin"));
}

TEST_F(CodexDiscoveryTest, TheExecutableIsTheFirstExecutableRegularFile) {
  EXPECT_FALSE(find_codex_executable("codex"));
  fs::create_directories(dir_.path() / "a/codex");  // a folder is no executable
  executable(home() / ".local/bin/codex", fs::perms::owner_read | fs::perms::owner_write);
  executable(home() / "bin/codex");
  EXPECT_EQ(find_codex_executable("codex"), home() / "bin/codex");
  executable(home() / ".local/bin/codex");
  EXPECT_EQ(find_codex_executable("codex"), home() / ".local/bin/codex");
}

TEST_F(CodexDiscoveryTest, TheChildsPathStartsWithTheExecutablesFolder) {
  const std::string path = codex_child_path("/opt/codex/bin/codex");
  EXPECT_TRUE(path.starts_with("/opt/codex/bin:" + (dir_.path() / "a").string() + ":" +
                               (home() / ".local/bin").string() + ":" + (home() / "bin").string() + ":"))
      << path;
  EXPECT_TRUE(codex_child_path("codex").starts_with((dir_.path() / "a").string() + ":")) << "a bare name adds no folder";
  // A folder holding ":" cannot be written in a PATH: our own PATH goes instead.
  EXPECT_EQ(codex_child_path("/opt/co:dex/codex"), std::getenv("PATH"));
  ::unsetenv("PATH");
  EXPECT_EQ(codex_child_path("/opt/co:dex/codex"), "");
}

TEST_F(CodexDiscoveryTest, VersionManagerVariablesOnlyWhereMissingAndPresent) {
  fs::create_directories(home() / ".nvm");
  fs::create_directories(home() / ".volta");
  ScopedEnv volta("VOLTA_HOME", "/elsewhere");
  ::unsetenv("NVM_DIR");
  ::unsetenv("FNM_DIR");
  ChildEnv env;
  set_node_manager_env(env);
  EXPECT_EQ(env, (ChildEnv{{"NVM_DIR", (home() / ".nvm").string()}}));
}

TEST_F(CodexDiscoveryTest, TheHomeFolder) {
  ::unsetenv("ZARVO_CODEX_HOME");
  ::unsetenv("CODEX_HOME");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(resolve_codex_home(), fs::path("/data/Zarvo/codex-home"));
  }
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(resolve_codex_home(), home() / ".local/share/Zarvo/codex-home");
  ScopedEnv codex_home("CODEX_HOME", "/codex");
  EXPECT_EQ(resolve_codex_home(), fs::path("/codex"));
  {
    ScopedEnv not_text("ZARVO_CODEX_HOME", "\xff\xfe");
    EXPECT_EQ(resolve_codex_home(), fs::path("/codex")) << "not valid UTF-8 counts as unset";
  }
  ScopedEnv empty("ZARVO_CODEX_HOME", "");
  EXPECT_EQ(resolve_codex_home(), fs::path(""));
  ::unsetenv("ZARVO_CODEX_HOME");
  ::unsetenv("CODEX_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(resolve_codex_home().error(), "failed to resolve app data directory for Codex home");
}

}  // namespace
}  // namespace zarvo::agent_sdk::testing
