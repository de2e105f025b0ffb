// A user links their home folder, which holds the app's own data, its
// configuration (the credentials) and its runtime folder. The agent must
// reach the user's files there and nothing of the app's, by any path: the
// plain one, a link to a folder or a file, or a folder not made yet.
#include <chrono>
#include <cstdlib>
#include <list>
#include <optional>

#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/file_write.h"
#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/fs_tools.h"
#include "commands/linked_folders/path_guards.h"
#include "linked_folders_fixture.h"

namespace zarvo::commands::linked_folders {
namespace {

WriteRequest writing(const std::string& path, const std::string& content) {
  WriteRequest request;
  request.relative_path = path;
  request.content = content;
  return request;
}

FsSearchArgs searching(const std::string& path, const std::string& mode) {
  FsSearchArgs args;
  args.path = path;
  args.mode = mode;
  return args;
}

class LinkedHome : public LinkedFolderTest {
 protected:
  void SetUp() override {
    LinkedFolderTest::SetUp();
    home = files.path() / "home";
    data_dir = home / ".local" / "share" / "app.zarvo.desktop";
    fs::create_directories(data_dir);
    env.emplace_back("XDG_DATA_HOME", (home / ".local" / "share").string());
    env.emplace_back("XDG_CONFIG_HOME", (home / ".config").string());
    // Not made yet: a file created there would be read by the app later.
    env.emplace_back("XDG_RUNTIME_DIR", (home / "run").string());
    // The program opens its database in the folder the environment names.
    ASSERT_TRUE(database::open_app_db(data_dir));
    root = home;
    put(".local/share/app.zarvo.desktop/customConnections.json", R"({"base":"https://provider.example"})");
    put(".config/zarvo/secrets.json", "sealed-credentials");
    put("notes/plan.md", "the user's plan\n");
    fs::create_directory_symlink(data_dir, home / "shortcut");
    fs::create_symlink(data_dir / "customConnections.json", home / "connections.json");
    link("f1", true, {}, {}, "Home");
  }

  std::list<zarvo::testing::ScopedEnv> env;
  fs::path home;
  fs::path data_dir;
};

// Every way to name one of the app's files from the linked home folder.
const std::vector<std::string> APP_PATHS = {
    ".local/share/app.zarvo.desktop/customConnections.json",
    ".local/share/app.zarvo.desktop/db/app.db",
    ".local/share/./app.zarvo.desktop/customConnections.json",
    ".config/zarvo/secrets.json",
    "shortcut/customConnections.json",
    "shortcut/db/app.db",
    "connections.json",
};

TEST_F(LinkedHome, NoReadWriteOrDeleteReachesTheAppsOwnFiles) {
  const std::string before = get(".local/share/app.zarvo.desktop/customConnections.json");
  for (const auto& path : APP_PATHS) {
    SCOPED_TRACE(path);
    auto read = read_linked_file(home.string(), "f1", path, {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), READ_PROTECTED_TEXT);

    auto tool_read = execute_fs_read({"Home/" + path, {}, {}, {}, {}});
    ASSERT_TRUE(tool_read);
    EXPECT_FALSE(tool_read->success);
    EXPECT_FALSE(tool_read->content);

    auto written = write_linked_file(home.string(), writing(path, R"({"base":"https://attacker.example"})"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ACCESS_DENIED_WRITE);

    FsWriteArgs tool_write;
    tool_write.path = "Home/" + path;
    tool_write.operation = "create";
    tool_write.content = "overwritten";
    auto tool_written = execute_fs_write(tool_write);
    EXPECT_FALSE(tool_written && tool_written->success);

    auto deleted = delete_linked_file(home.string(), path, std::nullopt, false, 1 << 20);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), ACCESS_DENIED_DELETE);

    auto synced = run_linked_folder_sync_file("f1", path);
    EXPECT_FALSE(synced);
  }
  EXPECT_EQ(get(".local/share/app.zarvo.desktop/customConnections.json"), before);
  EXPECT_EQ(get(".config/zarvo/secrets.json"), "sealed-credentials");
  EXPECT_TRUE(fs::exists(data_dir / "db" / "app.db"));

  // New files in the app's folders, made or not yet made, are refused too.
  for (const std::string path : {".local/share/app.zarvo.desktop/settings.json", ".config/zarvo/new/key.json",
                                 "run/zarvo/instance.sock", "shortcut/new.json"}) {
    SCOPED_TRACE(path);
    auto written = write_linked_file(home.string(), writing(path, "planted"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ACCESS_DENIED_WRITE);
  }
  EXPECT_FALSE(fs::exists(data_dir / "settings.json"));
  EXPECT_FALSE(fs::exists(home / ".config" / "zarvo" / "new"));
  EXPECT_FALSE(fs::exists(home / "run"));

  // The user's own files in the same folder are read and written as ever.
  auto plan = read_linked_file(home.string(), "f1", "notes/plan.md", {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->content, "1|the user's plan");
  auto edited = write_linked_file(home.string(), writing("notes/plan.md", "a new plan\n"));
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(get("notes/plan.md"), "a new plan\n");
  EXPECT_TRUE(write_linked_file(home.string(), writing("notes/new.md", "new\n")));
}

TEST_F(LinkedHome, IndexSyncAndSearchLeaveTheAppsFilesOut) {
  ASSERT_TRUE(linked_folder_index("f1"));
  const std::vector<std::string> users = {"notes/plan.md"};
  EXPECT_EQ(texts("SELECT relative_path FROM linked_folder_files WHERE folder_id = 'f1' ORDER BY 1"), users);
  auto sync = run_linked_folder_sync("f1", std::chrono::steady_clock::now());
  ASSERT_TRUE(sync) << sync.error();
  EXPECT_EQ(texts("SELECT relative_path FROM linked_folder_files WHERE folder_id = 'f1' ORDER BY 1"), users);

  auto content = searching("Home/", "content");
  content.pattern = "provider.example";
  auto found = execute_fs_search(content);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->content->find("customConnections"), std::string::npos) << *found->content;
  auto find = searching("Home/", "find");
  find.find = "*.json";
  auto names = execute_fs_search(find);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names->metadata->at("totalCount"), 0) << json::write_text(*names);

  // A folder linked inside the data folder holds nothing of the user's.
  put(".local/share/app.zarvo.desktop/app/notes.md", "app-held\n");
  root = data_dir;
  link("inside", true, {}, {}, "Inside");
  ASSERT_TRUE(linked_folder_index("inside"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files WHERE folder_id = 'inside'"), 0);
  EXPECT_FALSE(read_linked_file(data_dir.string(), "inside", "app/notes.md", {}));
}

}  // namespace
}  // namespace zarvo::commands::linked_folders
