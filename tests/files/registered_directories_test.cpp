/*
 * Checks the stored rows of registered directories and the scan that lists the files below a
 * folder. The row test runs against a real SQLite database in a temporary folder and follows two
 * rows through insert, update, listing and delete. The scan tests need no database: each builds a
 * small tree on disk, fills in ScanOptions and compares the entries or the exact error text. Trees
 * are reused within a test, so later steps depend on the files and options left by earlier ones.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "commands/files/external_files.h"
#include "commands/files/registered_directories.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh database. The folder is declared before the connection, so the
// connection is closed before the folder is removed.
class Directories : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database must be opened in the folder before a connection to it can be asked for; a
    // failed assertion here keeps the test body from running on an empty db_.
    ASSERT_TRUE(database::open_app_db(data_.path()));
    auto connection = database::open_app_db_connection();
    ASSERT_TRUE(connection);
    db_.emplace(std::move(*connection));
  }
  testing::TempDir data_;
  std::optional<database::Connection> db_;
};

TEST_F(Directories, InsertListUpdateDelete) {
  auto first = insert_directory(*db_, {"d1", "/home/u/notes", false, "md,txt", std::nullopt});
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->recursive);
  EXPECT_FALSE(first->last_scan_at);
  EXPECT_EQ(first->file_count, 0);
  EXPECT_TRUE(first->created_at.ends_with("+00:00")) << first->created_at;
  // The first 68 characters end inside the fourth key, which pins the order and spelling of the
  // keys before the timestamps, whose values change from run to run.
  EXPECT_EQ(json::write_text(*first).substr(0, 68),
            R"({"id":"d1","directory_path":"/home/u/notes","recursive":false,"exten)");
  ASSERT_TRUE(insert_directory(*db_, {"d2", "/srv/code", true, "", "**/node_modules/**"}));

  // The same path again: the uniqueness error, nothing stored.
  auto duplicate = insert_directory(*db_, {"d3", "/srv/code", true, "", std::nullopt});
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().find("directories.directory_path"), std::string::npos) << duplicate.error();

  ASSERT_TRUE(update_directory_scan_stats(*db_, "d1", "2026-01-02T03:04:05Z", 42));
  // An id without a row is no error, and the listing of two rows below shows that none was added
  // for it.
  ASSERT_TRUE(update_directory_scan_stats(*db_, "nobody", "x", 1));
  auto listed = list_directories(*db_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "d2");  // newest first
  EXPECT_TRUE((*listed)[0].recursive);
  EXPECT_EQ((*listed)[0].ignore_globs, "**/node_modules/**");
  EXPECT_EQ((*listed)[1].last_scan_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ((*listed)[1].file_count, 42);
  // Updating the scan statistics leaves the creation time alone.
  EXPECT_EQ((*listed)[1].created_at, first->created_at);

  ASSERT_TRUE(delete_directory_row(*db_, "d2"));
  // Deleting is also a success when there is nothing to delete.
  ASSERT_TRUE(delete_directory_row(*db_, "nobody"));
  EXPECT_EQ(list_directories(*db_)->size(), 1u);

  // A row another writer left with a null count fails the listing.
  ASSERT_TRUE(db_->execute("UPDATE directories SET file_count = NULL"));
  EXPECT_FALSE(list_directories(*db_));
}

// Creates missing parent folders first. The stream is a temporary, so the bytes are flushed and
// the file closed before the function returns, and binary mode keeps sizes exact.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorts the paths so that tests do not depend on the order in which the file system lists them;
// expected lists must therefore be written in sorted order too.
std::vector<std::string> relative_paths(const std::vector<DirectoryScanEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.relative_path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(DirectoryScan, FiltersDepthLinksAndLimits) {
  testing::TempDir tmp;
  fs::path root = tmp.path() / "root";
  put(root / "a.txt", "alpha");
  put(root / "b.MD", "bee");
  put(root / "c.json", "{}");
  put(root / "noext", "n");
  put(root / "sub" / "d.txt", "delta");
  put(root / "sub" / "deeper" / "e.txt", "e");
  put(root / "node_modules" / "x" / "f.txt", "f");
  put(tmp.path() / "outside" / "g.txt", "g");
  // One link leads out of the tree and the other back to its top, so both matter only when links
  // are followed.
  fs::create_directory_symlink(tmp.path() / "outside", root / "linked");
  fs::create_directory_symlink(root, root / "sub" / "loop");

  struct Case {
    std::string name;
    ScanOptions options;
    std::vector<std::string> want;
  };
  auto base = [&] {
    ScanOptions o;
    o.directory_path = root.string();
    return o;
  };
  std::vector<Case> cases;
  {
    auto o = base();
    o.recursive = false;
    // A depth of five would reach every file, so the flat result shows that switching recursion
    // off wins over the depth.
    o.max_depth = 5;
    cases.push_back({"flat", o, {"a.txt", "b.MD", "c.json", "noext"}});
  }
  {
    auto o = base();
    // Extensions match in either case: "TXT" finds a.txt and "md" finds b.MD.
    o.extensions = {"TXT", "md"};
    // The lone bracket is no valid glob and must be passed over without failing the scan, while
    // the patterns around it still apply.
    o.ignore_globs = std::vector<std::string>{"**/node_modules/**", "[", "*/deeper/*"};
    cases.push_back({"extensions and globs", o, {"a.txt", "b.MD", "sub/d.txt"}});
  }
  {
    auto o = base();
    // Extensions are compared without their dot, so ".txt" matches nothing.
    o.extensions = {".txt"};
    cases.push_back({"dots are kept", o, {}});
  }
  {
    auto o = base();
    // Files in the root are at depth one and sub/d.txt at two; sub/deeper/e.txt and
    // node_modules/x/f.txt would need three.
    o.max_depth = 2;
    o.extensions = {"txt"};
    cases.push_back({"depth two", o, {"a.txt", "sub/d.txt"}});
  }
  {
    auto o = base();
    o.extensions = {"txt"};
    o.follow_symlinks = true;
    // The link back to the root is a loop and is not entered again.
    cases.push_back({"links followed",
                     o,
                     {"a.txt", "linked/g.txt", "node_modules/x/f.txt", "sub/d.txt", "sub/deeper/e.txt"}});
  }
  for (const auto& c : cases) {
    auto got = scan_directory_files(c.options);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(relative_paths(*got), c.want) << c.name;
  }

  auto flat = base();
  flat.recursive = false;
  auto entries = scan_directory_files(flat);
  ASSERT_TRUE(entries);
  auto a = std::find_if(entries->begin(), entries->end(), [](auto& e) { return e.file_name == "a.txt"; });
  ASSERT_NE(a, entries->end());
  // The path is expected in resolved form, as the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(a->absolute_path, fs::canonical(root / "a.txt").string());
  EXPECT_EQ(a->extension, "txt");
  EXPECT_EQ(a->size, 5u);
  EXPECT_EQ(a->mime_type, "text/plain");
  EXPECT_EQ(a->content_hash, file_content_hash("alpha"));
  // For example 2026-01-02T03:04:05+00:00: 19 characters of date and time and 6 of offset.
  EXPECT_EQ(a->modified_at.size(), 25u);  // whole seconds, +00:00
  auto n = std::find_if(entries->begin(), entries->end(), [](auto& e) { return e.file_name == "noext"; });
  ASSERT_NE(n, entries->end());
  // The type in a scan comes from the extension alone: this file holds plain text, yet without an
  // extension it is listed as binary.
  EXPECT_EQ(n->mime_type, "application/octet-stream");
  EXPECT_EQ(n->extension, "");
}

// Two links in each folder to the next one: followed blindly, the last
// folder is walked once for every path to it, 2^12 times here (2^30 with a
// few more levels, which never ended). A folder already walked is not
// entered again through a link.
TEST(DirectoryScan, LinksFanningOutToOneFolderWalkItOnce) {
  testing::TempDir tmp;
  fs::path root = tmp.path() / "root";
  constexpr int LEVELS = 12;
  for (int i = 0; i <= LEVELS; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
  put(root / ("d" + std::to_string(LEVELS)) / "f.txt", "end");
  for (int i = 0; i < LEVELS; ++i) {
    // A relative target is resolved from the folder that holds the link, so d0/x leads to the
    // sibling d1.
    fs::path next = fs::path("..") / ("d" + std::to_string(i + 1));
    fs::create_directory_symlink(next, root / ("d" + std::to_string(i)) / "x");
    fs::create_directory_symlink(next, root / ("d" + std::to_string(i)) / "y");
  }
  ScanOptions o;
  o.directory_path = root.string();
  o.recursive = true;
  o.follow_symlinks = true;
  auto got = scan_directory_files(o);
  ASSERT_TRUE(got) << got.error();
  // Once by its own path, and at most once more through the first link that
  // reached it before that.
  EXPECT_GE(got->size(), 1u);
  EXPECT_LE(got->size(), 2u);
  for (const auto& entry : *got) EXPECT_EQ(entry.file_name, "f.txt");
}

TEST(DirectoryScan, SizeBoundsHashLimitAndErrors) {
  testing::TempDir tmp;
  put(tmp.path() / "five", "12345");
  put(tmp.path() / "six", "123456");
  ScanOptions o;
  o.directory_path = tmp.path().string();
  // The bound is inclusive: five bytes pass, six do not.
  o.max_file_size = 5;
  auto got = scan_directory_files(o);
  ASSERT_TRUE(got);
  EXPECT_EQ(relative_paths(*got), std::vector<std::string>{"five"});

  // Files of ten million bytes or more are listed without a hash.
  fs::resize_file(tmp.path() / "six", SCAN_HASH_LIMIT);
  put(tmp.path() / "under", "");
  fs::resize_file(tmp.path() / "under", SCAN_HASH_LIMIT - 1);
  // With the five-byte bound still set, both large files would be left out and the hash check
  // would prove nothing.
  o.max_file_size.reset();
  got = scan_directory_files(o);
  ASSERT_TRUE(got);
  for (const auto& e : *got) EXPECT_EQ(e.content_hash.has_value(), e.file_name != "six") << e.file_name;
  // A missing hash is left out of the JSON, not written as null.
  EXPECT_EQ(json::write_text(*got).find("\"content_hash\":null"), std::string::npos);

  o.directory_path = (tmp.path() / "five").string();
  // A file and a missing path give different errors, each ending in the path as it was passed in.
  EXPECT_EQ(scan_directory_files(o).error(), "Path is not a directory: " + o.directory_path);
  o.directory_path = (tmp.path() / "missing").string();
  EXPECT_EQ(scan_directory_files(o).error(), "Directory does not exist: " + o.directory_path);

  // 300 files scan; a 301st ends the scan with the limit.
  testing::TempDir many;
  for (int i = 0; i < 300; ++i) put(many.path() / fmt::format("f{}.txt", i), "");
  o.directory_path = many.path().string();
  got = scan_directory_files(o);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 300u);
  put(many.path() / "f300.txt", "");
  EXPECT_EQ(scan_directory_files(o).error(),
            "Scan limit reached: Found 300 files (maximum: 300). Please select a smaller directory or use ignore "
            "patterns to exclude more files.");
}

}  // namespace
}  // namespace zarvo::commands::files
