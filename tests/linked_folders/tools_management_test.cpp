/*
 * Checks how mount paths and line ranges are parsed, how linked folder records are created,
 * changed and listed, and what the read, search and write tools answer. The parsing tests need no
 * database; the others link a folder through the fixture and index it first where listings or
 * searches depend on the file tables. Tool failures come in two kinds, a result with success false
 * or an error in place of a result, and the tests pin which one applies. Write tests then compare
 * the bytes on disk.
 */
#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/fs_tools.h"
#include "commands/linked_folders/mount_paths.h"
#include "commands/linked_folders/path_guards.h"
#include "linked_folders_fixture.h"

namespace zarvo::commands::linked_folders {
namespace {

// Mount names match in any case and the longest wins: both Notes and Notes/Work fit the first
// path, and taking the shorter would look for work/plan.md in the wrong folder.
TEST(MountPaths, SplitsByTheLongestMountName) {
  std::vector<LinkedFolderRecord> folders(3);
  folders[0].name = "Notes";
  folders[1].name = "Notes/Work";
  folders[2].name = "Docs";
  auto work = split_mount_path("notes/work/plan.md", folders);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->folder.name, "Notes/Work");
  EXPECT_EQ(work->relative_path, "plan.md");
  // A bare mount name gives a dot while a trailing slash gives an empty path, so a caller can tell
  // the two apart.
  EXPECT_EQ(split_mount_path("Notes", folders)->relative_path, ".");
  EXPECT_EQ(split_mount_path("Notes/", folders)->relative_path, "");
  // Backslashes are read as slashes, and the final one is kept.
  EXPECT_EQ(split_mount_path("Notes\\daily\\", folders)->relative_path, "daily/");
  EXPECT_EQ(split_mount_path("Notes/../x", folders).error(), "Path traversal not allowed: '..' detected in path");
  EXPECT_EQ(split_mount_path("./", folders).error(), "Path must start with mount name (e.g., 'mountname/path/to/file')");
  EXPECT_EQ(split_mount_path("Other/x", folders).error(),
            "Mount not found for path 'Other/x'. Available mounts: Notes, Notes/Work, Docs");
}

TEST(MountPaths, ParsesLineRanges) {
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(*parse_line_range("10-15", 20), (Range{10, 15}));
  EXPECT_EQ(*parse_line_range("+3", 20), (Range{3, 3}));
  EXPECT_EQ(*parse_line_range("4-x", 20), (Range{4, 4}));
  // A leading dash leaves the start empty, which gives the range message; x has no dash and gives
  // the single-number one.
  EXPECT_EQ(parse_line_range("-5", 20).error(), "Invalid line range. Use numeric format like \"10\" or \"10-15\".");
  EXPECT_EQ(parse_line_range("x", 20).error(), "Invalid line number. Use numeric format like \"10\" or \"10-15\".");
  EXPECT_EQ(parse_line_range("5-3", 20).error(), "Invalid line range. Lines are 1-based and start must be <= end.");
  EXPECT_EQ(parse_line_range("0", 20).error(), "Invalid line range. Lines are 1-based and start must be <= end.");
  EXPECT_EQ(parse_line_range("4", 3).error(), "Line range 4-4 is out of bounds. File has 3 lines.");
}

class ManagementTest : public LinkedFolderTest {};

TEST_F(ManagementTest, LinkGetListAndUpdates) {
  // A second route to the same folder. Creation stores the canonical path, so linking through it
  // runs into the unique root_path below.
  fs::create_symlink(root, files.path() / "via_link");
  auto first = link("f1", true, {".MD"}, {"**/x/**"});
  EXPECT_EQ(first.root_path, fs::canonical(root).string());
  // Extensions are stored as typed, in JSON text; the leading dot is dealt with when a sync reads
  // them.
  EXPECT_EQ(first.extensions, "[\".MD\"]");
  EXPECT_FALSE(first.last_indexed_at);
  auto c = db();
  EXPECT_EQ(json::write_text(*linked_folder_get(c, "f1")), json::write_text(std::optional(first)));
  // An unknown id is a successful lookup with nothing in it, not an error: the star takes the
  // result and the check looks at the optional inside.
  EXPECT_FALSE(*linked_folder_get(c, "nope"));
  NewLinkedFolder again{"f2", "Again", (files.path() / "via_link").string(), "custom", false, {}, {}, 0};
  EXPECT_EQ(linked_folder_create(again).error(),
            "Failed to create linked folder: UNIQUE constraint failed: linked_folders.root_path");
  NewLinkedFolder file_root{"f3", "F", (root / "missing").string(), "custom", false, {}, {}, 0};
  EXPECT_EQ(linked_folder_create(file_root).error(), "Invalid folder path: " + (root / "missing").string());

  fs::create_directories(files.path() / "second");
  NewLinkedFolder second{"f4", "Second", (files.path() / "second").string(), "obsidian", false, {}, {}, 0};
  ASSERT_TRUE(linked_folder_create(second));
  auto list = linked_folder_list(c);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "f4");  // newest first

  EXPECT_EQ(linked_folder_update_info(c, "f1", " \t", std::string("d")).error(), "Name cannot be empty");
  // Trimming serves only the blank check: the name keeps its outer spaces, while a description of
  // spaces alone is stored as none.
  ASSERT_TRUE(linked_folder_update_info(c, "f1", std::string(" Spaced "), std::string("   ")));
  auto updated = **linked_folder_get(c, "f1");
  EXPECT_EQ(updated.name, " Spaced ");
  EXPECT_FALSE(updated.description);
  EXPECT_GT(updated.updated_at, first.updated_at);
  ASSERT_TRUE(linked_folder_update_assignment(c, "f1", {"a", "b"}));
  ASSERT_TRUE(linked_folder_update_write_permission(c, "f1", false));
  updated = **linked_folder_get(c, "f1");
  EXPECT_EQ(updated.assigned_to, "[\"a\",\"b\"]");
  EXPECT_FALSE(updated.allow_write);
}

// 250 files in docs plus z.txt, DOCS2/y.md and a/b/c.md make 253.
TEST_F(ManagementTest, FileListsPageAndFoldersAreDerived) {
  for (int i = 0; i < 250; ++i) put(fmt::format("docs/f{:03}.md", i), "x");
  put("z.txt", "x");
  put("DOCS2/y.md", "x");
  put("a/b/c.md", "x");
  link("f1");
  ASSERT_TRUE(linked_folder_index("f1"));
  auto c = db();
  // The offset skips 200 of 250 rows, so 50 come back for a limit of 100. total_count covers the
  // whole prefix, not the page.
  auto page = *linked_folder_list_files(c, "f1", std::string("docs/"), 100, 200);
  EXPECT_EQ(page.files.size(), 50u);
  EXPECT_EQ(page.total_count, 250);
  EXPECT_FALSE(page.has_more);
  // No limit given means 100, and larger values are cut to 1500.
  EXPECT_EQ(linked_folder_list_files(c, "f1", std::nullopt, std::nullopt, std::nullopt)->limit, 100);
  EXPECT_EQ(linked_folder_list_files(c, "f1", std::nullopt, 5000, std::nullopt)->limit, 1500);
  // Zero is taken as given: no rows, but has_more still says that files remain.
  auto none = *linked_folder_list_files(c, "f1", std::nullopt, 0, std::nullopt);
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(none.has_more);
  EXPECT_EQ(linked_folder_list_files(c, "f1", std::string("docs"), 1500, 0)->total_count, 251);  // LIKE: DOCS2 too
  auto folders = *linked_folder_list_folders(c, "f1");
  EXPECT_EQ(folders.folders, (std::vector<std::string>{"(root files)", "DOCS2/", "a/", "a/b/", "docs/"}));
  EXPECT_EQ(folders.total_files, 253);
}

// Separates the two ways a write can fail. write() expects a result, which may still carry success
// false and an error text; write_error() expects an error in place of a result. Each fails the
// test when the other kind arrives.
class ToolsTest : public LinkedFolderTest {
 protected:
  FsWriteToolResult write(FsWriteArgs args) {
    auto r = execute_fs_write(args);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(FsWriteToolResult{});
  }
  std::string write_error(FsWriteArgs args) {
    auto r = execute_fs_write(args);
    EXPECT_FALSE(r);
    return r ? "" : r.error();
  }
};

TEST_F(ToolsTest, ReadToolAnswersWithHeaderHintsAndSoftErrors) {
  put("docs/Plan.md", "a\nb\nc\n");
  link();
  ASSERT_TRUE(linked_folder_index("f1"));
  // The mount matches in any case, but the header repeats the path as asked. The final newline
  // does not start a fourth line.
  auto read = *execute_fs_read({"notes/docs/Plan.md", std::string("2-3"), {}, {}, {}});
  EXPECT_TRUE(read.success);
  EXPECT_EQ(*read.content, "File: notes/docs/Plan.md (lines 2-3 of 3)\n2|b\n3|c");
  EXPECT_EQ(*read.raw_content, "a\nb\nc\n");
  EXPECT_EQ(json::dump(*read.metadata),
            R"({"contentHash":")" + linked_file_content_hash("a\nb\nc\n") +
                R"(","endLine":3,"path":"notes/docs/Plan.md","startLine":2,"totalLines":3,"truncated":false})");
  // The read remembered the hash for later writes.
  EXPECT_EQ(cached_read_hash((fs::canonical(root) / "docs/Plan.md").string()), linked_file_content_hash("a\nb\nc\n"));

  auto missing = *execute_fs_read({"Notes/plan.md", {}, {}, {}, {}});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(*missing.hint, "File not found at 'plan.md'. Did you mean 'Notes/docs/Plan.md'? Use "
                           "zarvo_fs_search(mode=\"find\") to confirm the full path.");
  EXPECT_EQ(*execute_fs_read({".", {}, {}, {}, {}})->error, "Path must point to a file.");
  // An empty string still counts as given, unlike the empty optional in the other calls.
  EXPECT_EQ(*execute_fs_read({"Notes/x", {}, std::string(""), {}, {}})->error,
            "zarvo_fs_read only supports file reading. Use zarvo_fs_search for list/find/content search.");
  EXPECT_EQ(*execute_fs_read({"Notes/docs/", {}, {}, {}, {}})->error, "Path must include a file name.");
  EXPECT_EQ(execute_fs_read({"Notes/../x", {}, {}, {}, {}}).error(), "Path traversal not allowed: '..' detected in path");
  // Empty fields are written as null, and raw_content is not part of the JSON.
  EXPECT_EQ(json::write_text(*execute_fs_read({".", {}, {}, {}, {}})),
            R"({"success":false,"content":null,"entries":null,"matches":null,"metadata":null,"error":"Path must point to a file.","hint":"Use zarvo_fs_search(path=\".\", mode=\"list\") to list mounts."})");
}

TEST_F(ToolsTest, SearchToolListsFindsAndSearchesContent) {
  put("Todo.md", "the cat sat\nconcatenate\nhello  world\n");
  put("projects/todo-list.txt", "a.b\naxb\n");
  put("daily/d1.md", "x\r\ncat cat\r\ncat");
  link("f1", true);
  ASSERT_TRUE(linked_folder_index("f1"));
  FsSearchArgs root_list{.path = ".", .mode = "LIST"};
  EXPECT_EQ(*execute_fs_search(root_list)->content, "Available mounts:\n- Notes (3 files, writable)");
  FsSearchArgs list{.path = "Notes/daily/", .mode = "list"};
  EXPECT_EQ(*execute_fs_search(list)->content, "Contents of 'Notes/daily/':\n- daily/d1.md");
  FsSearchArgs find{.path = "Notes", .mode = "find", .find = std::string("todo")};
  EXPECT_EQ(execute_fs_search(find)->metadata->at("totalCount"), 2);
  find.find = "[";
  EXPECT_TRUE(execute_fs_search(find).error().starts_with("Invalid find pattern: "));
  FsSearchArgs unknown{.path = "Notes", .mode = "search"};
  EXPECT_EQ(*execute_fs_search(unknown)->error, "Unknown mode 'search'. Use list, find, or content.");

  const struct {
    std::string pattern;
    std::string mode;
    bool whole_word;
    std::uint64_t expected;
  } cases[] = {
      {"a.b", "literal", false, 1}, {"a.b", "regex", false, 2}, {"cat", "literal", true, 3},
      {"cat", "literal", false, 4}, {"cat", "regex", false, 4}, {"hello world", "fuzzy", false, 1},
  };
  for (const auto& c : cases) {
    FsSearchArgs content{.path = "Notes", .mode = "content", .pattern = c.pattern, .pattern_mode = c.mode,
                         .whole_word = c.whole_word, .output = std::string("count")};
    auto r = execute_fs_search(content);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->metadata->at("totalMatches"), c.expected) << c.pattern << " " << c.mode;
    EXPECT_FALSE(r->matches);
  }
  FsSearchArgs capped{.path = "Notes", .mode = "content", .pattern = std::string("a"), .context = 1,
                      .max_matches = 2};
  auto full = *execute_fs_search(capped);
  // Six lines contain an a; the total stops at the cap and does not tell how many there are.
  EXPECT_EQ(full.metadata->at("totalMatches"), 2);
  EXPECT_EQ(full.matches->at(0).at("matches").at(0).at("contextBefore"), json::Json::array());
  EXPECT_EQ(*full.matches, full.metadata->at("matches"));
}

TEST_F(ToolsTest, LineEditsKeepLineEndingsAndTheFinalNewline) {
  put("crlf.md", "a\r\nb\r\nc\r\n");
  link();
  // line_match is compared without its outer blanks, so " b " fits b, and the new line takes the
  // CRLF of the one it replaces.
  FsWriteArgs edit{.path = "Notes/crlf.md", .operation = "update", .content = std::string("x"),
                   .lines = std::string("2"), .line_match = std::string(" b ")};
  auto r = write(edit);
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(get("crlf.md"), "a\r\nx\r\nc\r\n");

  put("lf.md", "one\ntwo\nthree");
  // The last line has no newline, so one is put before the new line, and the one ending the
  // content is dropped to leave the file without a final newline.
  FsWriteArgs after{.path = "Notes/lf.md", .operation = "update", .content = std::string("four\n"),
                    .lines = std::string("3"), .line_match = std::string("three"), .action = std::string("insert_after")};
  EXPECT_TRUE(write(after).success);
  EXPECT_EQ(get("lf.md"), "one\ntwo\nthree\nfour");
  FsWriteArgs remove{.path = "Notes/lf.md", .operation = "update", .lines = std::string("1-2"),
                     .line_match = std::string("one\ntwo"), .action = std::string("delete_lines")};
  EXPECT_TRUE(write(remove).success);
  EXPECT_EQ(get("lf.md"), "three\nfour");
  after.lines = "9";
  EXPECT_EQ(write_error(after), "Line range 9-9 is out of bounds. File has 2 lines.");
}

// Deleting by pattern removes the whole lines the matches are on; a line
// edit in a file of mixed endings, or of one starting with a byte-order
// mark, changes the edited line only.
TEST_F(ToolsTest, PatternDeletesTakeWholeLinesAndEditsKeepTheirPlace) {
  link();
  // The second case deletes a last line that has no newline, so the break before it goes too and b
  // ends the file. The third has no replace_all, so only the line of the first match goes and k=2
  // stays.
  struct Case {
    std::string text;
    FsWriteArgs args;
    std::string expected;
  } cases[] = {
      {"<svg>\n<circle r=\"1\"/>\n</svg>\n", {.pattern = std::string("<circle"), .action = std::string("delete_lines")},
       "<svg>\n</svg>\n"},
      {"a\r\nTODO 1\r\nb\r\ntodo 2", {.pattern = std::string("todo"), .case_insensitive = true, .replace_all = true,
                                         .action = std::string("delete_lines")},
       "a\r\nb"},
      {"x\nk=1\nk=2\n", {.pattern = std::string("k=\\d"), .pattern_mode = std::string("regex"),
                          .action = std::string("delete_lines")},
       "x\nk=2\n"},
      {"a\nb\r\nc\n", {.content = std::string("B"), .lines = std::string("2"), .line_match = std::string("b")},
       "a\nB\r\nc\n"},
      {"a\r\nb\nc\r\n", {.content = std::string("x"), .lines = std::string("2"), .line_match = std::string("b"),
                           .action = std::string("insert_after")},
       "a\r\nb\nx\nc\r\n"},
      {"\xEF\xBB\xBF# Title\nbody\n", {.content = std::string("# New"), .lines = std::string("1"),
                                         .line_match = std::string("# Title")},
       "\xEF\xBB\xBF# New\nbody\n"},
  };
  // Each case overwrites the same file outside the tool, so an earlier write must not leave a hash
  // that turns the next one into a conflict.
  for (auto& c : cases) {
    put("e.md", c.text);
    c.args.path = "Notes/e.md";
    c.args.operation = "update";
    auto r = write(c.args);
    EXPECT_TRUE(r.success) << c.text << ": " << r.error.value_or("");
    EXPECT_EQ(get("e.md"), c.expected) << c.text;
  }
}

TEST_F(ToolsTest, EditsCheckTheHashOfTheTextTheyRead) {
  put("n.md", "v1\n");
  link();
  // A cached hash from an earlier read that the file no longer has wins.
  ASSERT_TRUE(read_linked_file(root.string(), "f1", "n.md", {.cache_checksum = true}));
  put("n.md", "v2\n");
  // line_match fits the text on disk and no checksum is given, so the remembered hash of v1 alone
  // causes the refusal.
  FsWriteArgs edit{.path = "Notes/n.md", .operation = "update", .content = std::string("mine"),
                   .lines = std::string("1"), .line_match = std::string("v2")};
  auto r = write(edit);
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.error->starts_with("CONFLICT: File changed since last read. Your cached from last read checksum"));
  EXPECT_EQ(get("n.md"), "v2\n");
}

TEST_F(ToolsTest, PatternReplacementModes) {
  link();
  auto replace = [&](std::string text, FsWriteArgs args) {
    put("p.md", text);
    args.path = "Notes/p.md";
    args.operation = "update";
    auto r = write(args);
    EXPECT_TRUE(r.success) << r.error.value_or("");
    return get("p.md");
  };
  // Literal mode: the dot matches only a dot, $1 goes in as plain text, and one occurrence is
  // replaced.
  EXPECT_EQ(replace("a.b axb a.b", {.content = std::string("$1"), .pattern = std::string("a.b")}), "$1 axb a.b");
  EXPECT_EQ(replace("a.b axb a.b", {.content = std::string("X"), .pattern = std::string("a.b"),
                                    .pattern_mode = std::string("regex"), .replace_all = true}),
            "X X X");
  EXPECT_EQ(replace("k=1 k=2", {.content = std::string("[$1]"), .pattern = std::string("k=(\\d)"),
                               .pattern_mode = std::string("regex")}),
            "[1] k=2");
  // Caseless first replace: the engine finds the occurrence, so a longer
  // lower-case form ("İ" lower-cases to "i̇") cannot shift the bytes replaced.
  EXPECT_EQ(replace("İİ abc ABC", {.content = std::string("x"), .pattern = std::string("abc"),
                                   .case_insensitive = true}),
            "İİ x ABC");
  EXPECT_EQ(replace("Straße STRASSE", {.content = std::string("road"), .pattern = std::string("straße"),
                                       .case_insensitive = true}),
            "road STRASSE");
  // $0 becomes the matched text, so each hit keeps its own case; the case-sensitive literal
  // replace above inserted $1 unexpanded.
  EXPECT_EQ(replace("Ab ab AB", {.content = std::string("<$0>"), .pattern = std::string("ab"),
                                 .case_insensitive = true, .replace_all = true}),
            "<Ab> <ab> <AB>");
  // With a pattern the content goes straight behind the match, with no line break, unlike an
  // insert by line number.
  EXPECT_EQ(replace("x", {.content = std::string("y"), .pattern = std::string("x"),
                          .action = std::string("insert_after")}),
            "xy");
  put("p.md", "abc");
  EXPECT_EQ(write_error({.path = "Notes/p.md", .operation = "update", .content = std::string("y"),
                         .pattern = std::string("zzz")}),
            "Pattern 'zzz' not found");
  EXPECT_TRUE(write_error({.path = "Notes/p.md", .operation = "update", .content = std::string("y"),
                           .pattern = std::string("("), .pattern_mode = std::string("regex")})
                  .starts_with("Invalid regex: "));
}

TEST_F(ToolsTest, WriteToolOperationsAndRefusals) {
  link("f1", true);
  EXPECT_EQ(write_error({.path = "Notes/", .operation = "update", .content = std::string("x")}),
            "Cannot write to mount root. Provide a file path.");
  auto created = write({.path = "Notes/new/file.md", .operation = "create", .content = std::string("hi\n")});
  EXPECT_TRUE(created.applied);
  EXPECT_EQ(get("new/file.md"), "hi\n");
  EXPECT_EQ(write_error({.path = "Notes/new/file.md", .operation = "create", .content = std::string("x")}),
            "A file already exists at this path. Use operation=\"update\" instead.");
  EXPECT_EQ(write_error({.path = "Notes/new/file.md", .operation = "update"}),
            "Missing required parameter `content` for zarvo_fs_write operation=\"update\" action=\"replace\". Provide "
            "content for create, replace, insert_before, and insert_after. Omit content only for "
            "action=\"delete_lines\".");
  // The caller's checksum is compared with the file before the edit, and a mismatch gives a result
  // with success false, not an error.
  auto stale = write({.path = "Notes/new/file.md", .operation = "update", .content = std::string("x"),
                      .checksum = std::string("0000000000000000")});
  EXPECT_FALSE(stale.success);
  EXPECT_FALSE(stale.applied);
  EXPECT_TRUE(stale.error->starts_with("CONFLICT: File changed since last read. Your provided checksum"));
  // success says the delete would go through, applied says whether the disk changed.
  auto dry = write({.path = "Notes/new/file.md", .operation = "delete", .dry_run = true});
  EXPECT_TRUE(dry.success);
  EXPECT_FALSE(dry.applied);
  EXPECT_TRUE(fs::exists(root / "new/file.md"));
  // The hash of the text first written still fits, so none of the calls in between changed the
  // file.
  auto gone = write({.path = "Notes/new/file.md", .operation = "delete",
                     .checksum = linked_file_content_hash("hi\n")});
  EXPECT_TRUE(gone.applied);
  EXPECT_FALSE(fs::exists(root / "new/file.md"));

  auto c = db();
  ASSERT_TRUE(linked_folder_update_write_permission(c, "f1", false));
  // a.md does not exist, but the answer is about the mount: write permission is checked before the
  // file.
  EXPECT_EQ(write_error({.path = "Notes/a.md", .operation = "update", .content = std::string("x")}),
            "Mount 'Notes' is read-only");
}

}  // namespace
}  // namespace zarvo::commands::linked_folders
