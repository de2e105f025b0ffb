// The commands end to end, through a real `zarvo --headless` process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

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

// A folder as users have them: a named pipe, links to devices, links to
// itself and to its parent, two names that differ only in invalid bytes, a
// 2 GB file and a file that grows to 2 GB after it was indexed. Every command
// answers, and while slow searches and reads of the pipe are under way an
// unrelated command answers at once.
TEST(LinkedFolderCommands, AHostileFolderIsServedWhileOtherCommandsAnswer) {
  namespace fs = std::filesystem;
  testing::TempDir home;
  testing::TempDir files;
  fs::path vault = files.path() / "vault";
  fs::create_directories(vault / "sub");
  auto put = [&](const fs::path& relative, const std::string& bytes) {
    std::ofstream(vault / relative, std::ios::binary) << bytes;
  };
  put("a.md", "alpha needle\n");
  put("sub/b.md", "beta needle\n");
  put("grows.log", "needle before it grew\n");
  put("x\xff.md", "first");
  put("x\xfe.md", "second");
  std::string slow;  // costly for (a+)+$ on every line, yet below the engine's limit
  for (int i = 0; i < 2000; ++i) slow += std::string(19, 'a') + "c\n";
  put("slow.md", slow);
  ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", vault / "zero.md");
  fs::create_symlink("/dev/urandom", vault / "random.md");
  fs::create_directory_symlink(".", vault / "self");
  fs::create_directory_symlink("..", vault / "sub" / "up");
  constexpr std::uintmax_t TWO_GB = 2ull << 30;
  put("huge.bin", "");
  fs::resize_file(vault / "huge.bin", TWO_GB);

  testing::BridgeProcess zarvo(home.path());
  auto answer = [&](const std::string& cmd, const Json& args) {
    auto started = std::chrono::steady_clock::now();
    auto got = zarvo.call(cmd, args);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << cmd << " " << args.dump();
    return got;
  };
  auto ok = [&](const std::string& cmd, const Json& args) {
    auto got = answer(cmd, args);
    EXPECT_TRUE(got.contains("ok")) << cmd << ": " << got.dump();
    return got.value("ok", Json());
  };
  ok("linked_folder_create", {{"id", "v1"}, {"name", "Vault"}, {"rootPath", vault.string()}, {"folderType", "custom"},
                              {"allowWrite", true}, {"extensions", Json::array()}, {"ignoreGlobs", Json::array()},
                              {"maxFileSize", 1000000}});
  // Regular files only, each once: a.md, sub/b.md, grows.log, both x?.md
  // under their escaped names, slow.md and huge.bin (recorded, not read).
  EXPECT_EQ(ok("linked_folder_index", {{"folderId", "v1"}})["current"], 7);

  // Past the folder's maximum a file is not read again, though the index
  // still holds its text.
  fs::resize_file(vault / "grows.log", TWO_GB);
  auto found = ok("linked_folder_search", {{"folderId", "v1"}, {"query", "needle"}});
  std::vector<std::string> hits;
  for (const auto& r : found["results"]) hits.push_back(r["relativePath"]);
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"a.md", "sub/b.md"}));
  auto content = ok("execute_fs_search_tool", {{"path", "Vault"}, {"mode", "content"}, {"pattern", "needle"},
                                               {"output", "count"}});
  EXPECT_EQ(content["metadata"]["totalMatches"], 2) << content.dump();
  // What it did not read it names: the two large files.
  EXPECT_EQ(content["content"],
            "Found 2 matches in 2 files\n2 files larger than the folder's maximum of 1000000 bytes were not "
            "searched.");

  for (const char* special : {"Vault/pipe.md", "Vault/zero.md", "Vault/random.md"}) {
    EXPECT_EQ(ok("execute_fs_read_tool", {{"path", special}})["success"], false) << special;
  }
  // The 2 GB file is read only as far as the answer goes.
  EXPECT_TRUE(ok("execute_fs_read_tool", {{"path", "Vault/huge.bin"}, {"lines", "1-5"}})["error"]
                  .get<std::string>()
                  .starts_with("RAW_TOO_LARGE"));
  auto huge = ok("linked_folder_read_file", {{"folderId", "v1"}, {"relativePath", "huge.bin"}, {"endLine", 5}});
  EXPECT_EQ(huge["truncated"], true);
  EXPECT_EQ(huge["contentHash"], "");
  EXPECT_EQ(huge["content"].get<std::string>().size(), 500000u);  // "1|" and the line, cut
  EXPECT_TRUE(answer("linked_folder_write_file", {{"folderId", "v1"}, {"relativePath", "pipe.md"}, {"content", "x"}})
                  .contains("error"));
  ok("linked_folder_write_file", {{"folderId", "v1"}, {"relativePath", "new.md"}, {"content", "new"}});
  // a.md, sub/b.md, slow.md, both x?.md and new.md, and the two large files
  // above the maximum, listed unread.
  EXPECT_EQ(ok("linked_folder_sync", {{"folderId", "v1"}})["totalFiles"], 8);

  // Sixteen costly searches and sixteen reads of the pipe at once, then an
  // unrelated command: it is answered before the searches are.
  std::map<long, std::string> pending;
  long id = 1000;
  for (int i = 0; i < 16; ++i) {
    pending[id] = "search";
    zarvo.send_line(json::dump(Json{{"id", id++}, {"cmd", "execute_fs_search_tool"},
                                    {"args", {{"path", "Vault/slow.md"}, {"mode", "content"}, {"pattern", "(a+)+$"},
                                              {"patternMode", "regex"}, {"output", "count"}}}}));
    pending[id] = "pipe";
    zarvo.send_line(json::dump(Json{{"id", id++}, {"cmd", "execute_fs_read_tool"}, {"args", {{"path", "Vault/pipe.md"}}}}));
  }
  const long list_id = id;
  auto sent = std::chrono::steady_clock::now();
  zarvo.send_line(json::dump(Json{{"id", list_id}, {"cmd", "linked_folder_list"}, {"args", Json::object()}}));
  pending[list_id] = "list";
  std::optional<std::chrono::steady_clock::duration> list_took;
  std::size_t searches_done_before_list = 0;
  while (!pending.empty()) {
    auto got = zarvo.next_answer(std::chrono::seconds(60));
    ASSERT_TRUE(got) << "no answer; still waiting for " << pending.size();
    long at = (*got)["id"].get<long>();
    ASSERT_TRUE(pending.contains(at)) << got->dump();
    EXPECT_TRUE(got->contains("ok")) << got->dump();
    if (pending[at] == "list") list_took = std::chrono::steady_clock::now() - sent;
    bool searched = pending[at] == "search" && got->contains("ok") && (*got)["ok"].value("success", false);
    if (searched && !list_took) ++searches_done_before_list;
    pending.erase(at);
  }
  ASSERT_TRUE(list_took);
  EXPECT_LT(*list_took, std::chrono::seconds(2));
  EXPECT_EQ(searches_done_before_list, 0u);
}

}  // namespace
}  // namespace zarvo::commands::linked_folders
