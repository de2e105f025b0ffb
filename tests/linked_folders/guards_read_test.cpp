/*
 * Checks the way from a relative path to the numbered text a reader gets back: resolution inside
 * the linked root, refusal of protected places, then the read itself. The first two tests judge
 * paths as plain text with no files behind them. The later ones put real files and links below the
 * fixture's root, first against the resolver alone and then through the reader. Refusals are
 * compared with exact wording or with the helpers that build it, so a changed message fails here.
 * The last test fills the hash cache directly, without reading a file.
 */
#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/path_guards.h"
#include "linked_folders_fixture.h"

namespace zarvo::commands::linked_folders {
namespace {

TEST(ProtectedLocation, TextTestOnTheRelativePath) {
  // Case and the kind of slash make no difference, and a protected name may go on: ".envrc" and
  // "node_modules_old" count too. A bare ".ssh" does not match while ".ssh/config" does, and
  // "my.env" passes because its dot does not start the name.
  const std::pair<const char*, bool> cases[] = {
      {".gitignore", true},          {".github/workflows/ci.yml", true}, {"docs/.env.example", true},
      {"src/.envrc", true},          {"lib/node_modules_old/x.js", true}, {"Node_Modules/pkg/index.js", true},
      {"sub\\.git\\config", true},   {"SUB/.GIT/CONFIG", true},           {".ssh/config", true},
      {".ssh", false},               {".gnupg", false},                   {"my.env", false},
      {"src/environment.ts", false}, {"notes/plan.md", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_protected_location(path), expected) << path;
}

TEST(NormalizeLexically, FoldsDotsWithoutTheFileSystem) {
  EXPECT_EQ(normalize_lexically("/r/a/./b/../c"), fs::path("/r/a/c"));
  // An absolute path cannot climb above "/", so surplus ".." parts vanish. In the relative case
  // below, "a" cancels the first ".." and the second has to stay, giving "../b".
  EXPECT_EQ(normalize_lexically("/r/../../x"), fs::path("/x"));
  EXPECT_EQ(normalize_lexically("a/../../b"), fs::path("../b"));
}

class GuardTest : public LinkedFolderTest {};

TEST_F(GuardTest, ResolveRefusesTraversalEscapesAndNamesMissingFiles) {
  put("todo.md", "x");
  fs::create_directories(files.path() / "notes2");
  std::ofstream(files.path() / "notes2" / "a.md") << "x";
  fs::create_symlink(files.path() / "notes2" / "a.md", root / "out.md");
  const std::pair<std::string, std::string> refusals[] = {
      {"notes/../todo.md", "Path traversal not allowed: '..' detected in path"},
      {"a..b.md", "Path traversal not allowed: '..' detected in path"},
      {std::string("a\0b", 3), "Invalid path: null byte detected"},
      {"/etc/hostname", "Path escape detected: '/etc/hostname' resolves outside folder boundary"},
      {"out.md", "Path escape detected: 'out.md' resolves outside folder boundary"},
      {"nope.md", not_found_hint("nope.md")},
  };
  for (const auto& [relative, text] : refusals) {
    auto r = resolve_linked_file_path(root.string(), relative);
    ASSERT_FALSE(r) << relative;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(*resolve_linked_file_path(root.string(), "todo.md"), fs::canonical(root / "todo.md"));
  // An empty path resolves to the root itself, so turning away the folder is left to the read.
  EXPECT_EQ(*resolve_linked_file_path(root.string(), ""), fs::canonical(root));
}

class ReadTest : public LinkedFolderTest {
 protected:
  TextResult<LinkedFolderReadResult> read(const std::string& relative, ReadOptions options = {}) {
    return read_linked_file(root.string(), "f1", relative, options);
  }
};

TEST_F(ReadTest, NumbersLinesAndReportsRangesAndHints) {
  put("crlf.md", "a\r\nb\r\n");
  auto r = read("crlf.md");
  ASSERT_TRUE(r) << r.error();
  // The carriage returns are dropped and the final newline opens no third line, yet the hash below
  // covers the bytes as stored, "\r\n" included.
  EXPECT_EQ(r->content, "1|a\n2|b");
  EXPECT_EQ(r->total_lines, 2u);
  EXPECT_EQ(r->content_hash, linked_file_content_hash("a\r\nb\r\n"));
  EXPECT_EQ(r->hint, "File read complete (2 lines). Checksum: " + r->content_hash +
                         ". To edit: use zarvo_fs_write with expectedHash='" + r->content_hash + "'.");

  put("empty.md", "");
  auto empty = read("empty.md");
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->start_line, 1u);
  // An empty result is told by an end one below its start: 1 and 0 here, 300 and 299 for the start
  // past the end of long.md.
  EXPECT_EQ(empty->end_line, 0u);

  std::string long_text;
  for (int i = 1; i <= 250; ++i) long_text += "line " + std::to_string(i) + "\n";
  put("long.md", long_text);
  auto middle = read("long.md", {.start_line = 95, .end_line = 105});
  // 95 is padded to three places to line up with 105, the last line of the range. Both ends count,
  // so 105 - 95 + 1 = 11 lines come back.
  EXPECT_TRUE(middle->content.starts_with(" 95|line 95\n"));
  EXPECT_EQ(middle->returned_lines, 11u);
  auto whole = read("long.md");
  EXPECT_TRUE(whole->hint.starts_with("File has 250 lines. Showing lines 1-250."));
  auto past = read("long.md", {.start_line = 300});
  EXPECT_EQ(past->returned_lines, 0u);
  EXPECT_EQ(past->start_line, 300u);
  EXPECT_EQ(past->end_line, 299u);

  put("latin1.md", "caf\xe9");
  auto latin = read("latin1.md", {.include_raw = true});
  // The lone byte E9 is not valid UTF-8 and is shown as U+FFFD, three bytes long. The hash is
  // still taken from the stored byte, so it matches the file and not the text shown.
  EXPECT_EQ(*latin->raw_content, "caf\xEF\xBF\xBD");
  EXPECT_EQ(latin->content_hash, linked_file_content_hash("caf\xe9"));
}

TEST_F(ReadTest, RefusesProtectedLargeRawAndDirectories) {
  put(".env", "SECRET=1");
  EXPECT_EQ(read(".env").error(), "Access denied: path is in a protected location");
  EXPECT_EQ(read(".git/config").error(), not_found_hint(".git/config"));  // missing: the guard answers first
  put("big.txt", std::string(600000, 'x'));
  // Asking for one line does not help: that line is the whole 600000 bytes. Without the raw text
  // the same file is cut to 500000 bytes instead of refused.
  EXPECT_EQ(read("big.txt", {.start_line = 1, .end_line = 1, .include_raw = true}).error(), raw_too_large_text());
  auto cut = read("big.txt");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->content.size(), 500000u);
  EXPECT_TRUE(read("").error().starts_with("Failed to read file: "));
}

TEST_F(ReadTest, LinksAreJudgedByTheirTargets) {
  // A link inside the root to its ".git" folder, and one to a secret file.
  put(".git/config", "[core]");
  put("secrets/.env", "K=1");
  fs::create_symlink(root / ".git", root / "g");
  fs::create_symlink(root / "secrets" / ".env", root / "innocent.txt");
  // Neither "g/config" nor "innocent.txt" looks protected as text, so these refusals can only come
  // from testing the path after its links are followed.
  EXPECT_EQ(read("g/config").error(), "Access denied: path is in a protected location");
  EXPECT_EQ(read("innocent.txt").error(), "Access denied: path is in a protected location");
  // A link that stays inside and leads to an ordinary file reads through.
  put("real.md", "real");
  fs::create_symlink(root / "real.md", root / "alias.md");
  EXPECT_EQ(read("alias.md")->content, "1|real");
}

TEST_F(ReadTest, CacheKeepsTheNewest100Hashes) {
  // With room for 100 hashes, 101 different paths push out exactly one of these. The pause sets
  // entry 0 apart in time, so that it is the one to go and not a neighbour stored at the same
  // instant.
  for (int i = 0; i < 101; ++i) {
    remember_read_hash("/p/" + std::to_string(i), "h" + std::to_string(i));
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // make entry 0 the oldest
  }
  EXPECT_FALSE(cached_read_hash("/p/0"));
  EXPECT_EQ(cached_read_hash("/p/100"), "h100");
}

}  // namespace
}  // namespace zarvo::commands::linked_folders
