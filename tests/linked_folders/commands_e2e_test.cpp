// The commands end to end, through a real `zarvo --headless` process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "json/json.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::commands::linked_folders {
namespace {

using json::Json;

TEST(LinkedFolderCommands, LinkIndexSearchReadWriteAndDelete) {
  testing::TempDir home;
  testing::TempDir files;
  std::filesystem::create_directories(files.path() / "vault" / "daily");
  std::ofstream(files.path() / "vault" / "daily" / "plan.md") << "# Plan\n- [ ] call the bank\n";
  testing::BridgeProcess zarvo(home.path());
  auto ok = [&](const std::string& cmd, const Json& args) {
    auto answer = zarvo.call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  };
  std::string root = (files.path() / "vault").string();

  auto preflight = ok("linked_folder_preflight", {{"directoryPath", root}});
  EXPECT_EQ(preflight["fileCount"], 1);
  EXPECT_EQ(preflight["sampleFiles"], Json::array({"daily/plan.md"}));
  auto folder = ok("linked_folder_create", {{"id", "v1"}, {"name", "Vault"}, {"rootPath", root},
                                            {"folderType", "custom"}, {"allowWrite", true},
                                            {"extensions", Json::array({"md"})}, {"ignoreGlobs", Json::array()},
                                            {"maxFileSize", 1000000}});
  EXPECT_EQ(folder["lastIndexedAt"], nullptr);
  EXPECT_EQ(ok("linked_folder_get", {{"folderId", "missing"}}), nullptr);
  EXPECT_EQ(ok("linked_folder_index", {{"folderId", "v1"}}),
            Json({{"folderId", "v1"}, {"phase", "complete"}, {"current", 1}, {"total", 1}, {"currentFile", nullptr}}));
  auto found = ok("linked_folder_search", {{"folderId", "v1"}, {"query", "bank"}});
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["matches"][0]["lineNumber"], 2);
  auto bad_preset = zarvo.call("linked_folder_search", {{"folderId", "v1"}, {"query", ""}, {"preset", "Tags"}});
  EXPECT_TRUE(bad_preset.value("error", std::string()).starts_with("Unknown preset: 'Tags'."));

  auto read = ok("execute_fs_read_tool", {{"path", "Vault/daily/plan.md"}});
  std::string hash = read["metadata"]["contentHash"];
  auto written = ok("execute_fs_write_tool", {{"path", "Vault/daily/plan.md"}, {"operation", "update"},
                                              {"pattern", "call"}, {"content", "phone"}, {"checksum", hash}});
  EXPECT_EQ(written["success"], true);
  EXPECT_EQ(testing::read_file(files.path() / "vault" / "daily" / "plan.md"), "# Plan\n- [ ] phone the bank\n");
  EXPECT_EQ(zarvo.call("linked_folder_write_file", {{"folderId", "v1"}, {"relativePath", ".git/config"}, {"content", "x"}})
                .value("error", std::string()),
            "ACCESS_DENIED: Cannot write to protected location (.git, node_modules, etc.)");
  auto sync = ok("linked_folder_sync", {{"folderId", "v1"}});
  EXPECT_EQ(sync["totalFiles"], 1);
  EXPECT_EQ(ok("linked_folder_delete", {{"folderId", "v1"}}), nullptr);
  EXPECT_EQ(ok("linked_folder_list", Json::object()), Json::array());
}

}  // namespace
}  // namespace zarvo::commands::linked_folders
