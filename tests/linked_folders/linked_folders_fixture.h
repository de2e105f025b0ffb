#pragma once
// A real application database in a temporary folder, a folder of files on
// disk beside it, and helpers to link, write and read them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/linked_folders/folder_management.h"
#include "commands/linked_folders/folder_records.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace zarvo::commands::linked_folders {

namespace fs = std::filesystem;

class LinkedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::open_app_db(data.path()));
    root = files.path() / "notes";
    fs::create_directories(root);
  }

  void put(const std::string& relative, const std::string& bytes) {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string get(const std::string& relative) { return testing::read_file(root / relative); }

  // Links `root` as folder `id` and returns its record.
  LinkedFolderRecord link(const std::string& id = "f1", bool allow_write = true,
                          std::vector<std::string> extensions = {}, std::vector<std::string> ignore = {},
                          const std::string& name = "Notes") {
    NewLinkedFolder f{id, name, root.string(), "custom", allow_write, std::move(extensions), std::move(ignore), 2097152};
    auto created = linked_folder_create(f);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created.value_or(LinkedFolderRecord{});
  }

  database::Connection db() {
    auto connection = database::open_app_db_connection();
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }
  std::int64_t count(const std::string& sql) {
    auto c = db();
    auto n = c.query_row(sql, [](const database::Statement& r) { return r.get<std::int64_t>(0); });
    EXPECT_TRUE(n) << sql;
    return n.value_or(-1);
  }

  // The first column of every row `sql` yields, as text.
  std::vector<std::string> texts(const std::string& sql) {
    auto c = db();
    auto rows = c.prepare(sql);
    EXPECT_TRUE(rows) << sql;
    std::vector<std::string> out;
    while (rows && *rows->step() == database::StepResult::Row) out.push_back(*rows->get<std::string>(0));
    return out;
  }

  testing::TempDir data;
  testing::TempDir files;  // the linked folder lives below, "outside" beside it
  fs::path root;
};

}  // namespace zarvo::commands::linked_folders
