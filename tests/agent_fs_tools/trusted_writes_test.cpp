// A write runs without asking when it lands in a folder the run trusts:
// decided on the folder the write tool resolves the path to, not on the
// path's text.
#include <gtest/gtest.h>

#include "commands/agent/core/app_adapters/tool_server_resolution.h"
#include "commands/agent/core/fs_tools/fs_tools.h"
#include "linked_folders/linked_folders_fixture.h"

namespace zarvo::commands::agent::core::fs_tools {
namespace {

using json::Json;

class TrustedWrites : public linked_folders::LinkedFolderTest {
 protected:
  void SetUp() override {
    LinkedFolderTest::SetUp();
    install_fs_tools();
    folder("p1", "Projects");
    folder("p2", "Projects/site");
    folder("u1", "uploads");
    folder("d1", "docs");
  }
  // Each folder on a root of its own.
  void folder(const std::string& id, const std::string& name) {
    root = files.path() / id;
    std::filesystem::create_directories(root);
    link(id, true, {}, {}, name);
  }
  bool approved(const std::vector<std::string>& trusted, const std::string& path) {
    AppToolExecutor executor;
    executor.trusted_folders = trusted;
    return is_tool_call_auto_approved(executor, "zarvo", "zarvo_fs_write", Json{{"path", path}});
  }
};

TEST_F(TrustedWrites, TheFolderTheWriteLandsInDecides) {
  const std::vector<std::string> trusted{"Projects", "uploads", "docs"};
  const std::pair<const char*, bool> cases[] = {
      {"Projects/a.txt", true},
      {"Projects\\a.txt", true},
      // The write tool folds ASCII case and drops a leading separator.
      {"projects/a.txt", true},
      {"/Projects/a.txt", true},
      // A longer folder name wins: this lands in "Projects/site".
      {"Projects/site/index.html", false},
      {"Projects2/a.txt", false},
      // The built-in mounts come first, whatever folder shares their name.
      {"uploads/a.txt", false},
      {"docs/uploads/a.txt", false},
      {"docs/artifacts/a.md", false},
      {"docs/a.md", true},
      {"Projects/../secret.txt", false},
      {"Projects", false},
      {"Projects/", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(approved(trusted, path), expected) << path;
}

TEST_F(TrustedWrites, ANestedTrustedFolderIsTrustedAlone) {
  EXPECT_TRUE(approved({"projects/site/"}, "Projects/site/index.html"));
  EXPECT_FALSE(approved({"projects/site"}, "Projects/a.txt"));
  EXPECT_FALSE(approved({}, "Projects/a.txt"));
  EXPECT_FALSE(approved({" "}, "Projects/a.txt"));
}

}  // namespace
}  // namespace zarvo::commands::agent::core::fs_tools
