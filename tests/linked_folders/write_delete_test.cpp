/*
 * Exercises writing and deleting files in a linked folder against real files on disk. The tests
 * put files in place, send a write or a delete, then compare both the exact error text and what is
 * left on disk. A write can be tied to known text by a hash from the caller, from an earlier
 * cached read, or from the read an edit was made from. The last two tests go beyond single calls:
 * one kills a writer in a child process, the other runs writers and index runs in parallel
 * threads.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/file_write.h"
#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/path_guards.h"
#include "linked_folders_fixture.h"

namespace zarvo::commands::linked_folders {
namespace {

// Calls write_linked_file directly on the fixture's root, so the permission check that
// linked_folder_write_file makes does not take part.
class WriteTest : public LinkedFolderTest {
 protected:
  // The defaults give a real write with no expected hash that creates missing parents. The last
  // request field, base_hash, stays unset here, so a test of that guard builds its own
  // WriteRequest.
  TextResult<LinkedFolderWriteResult> write(const std::string& relative, const std::string& content,
                                            std::optional<std::string> expected = std::nullopt, bool dry_run = false,
                                            bool create_dirs = true) {
    WriteRequest r{relative, content, std::move(expected), dry_run, create_dirs, std::nullopt};
    return write_linked_file(root.string(), r);
  }
  std::string hash_of(const std::string& relative) { return linked_file_content_hash(get(relative)); }
};

TEST_F(WriteTest, CreatesUpdatesAndChecksHashes) {
  // "absent" as the expected hash means the file must not exist yet: this write passes, and the
  // same expectation fails with CONFLICT_EXISTS once the file is there. A real hash for a file
  // that does not exist gives CONFLICT_REMOVED.
  auto created = write("a/b/new.md", "one\ntwo\n", "absent");
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->applied);
  EXPECT_EQ(get("a/b/new.md"), "one\ntwo\n");
  EXPECT_EQ(created->base_content, "");
  EXPECT_EQ(created->hint, "Created new file (2 lines). New hash: " + linked_file_content_hash("one\ntwo\n") +
                               ". Use this hash as expectedHash for future edits.");
  EXPECT_EQ(write("a/b/new.md", "x", "absent").error(), CONFLICT_EXISTS);
  EXPECT_EQ(write("gone.md", "x", "0123456789abcdef").error(), CONFLICT_REMOVED);
  EXPECT_EQ(write("a/b/new.md", "x", "").error(),
            stale_conflict_text("provided", "", linked_file_content_hash("one\ntwo\n")));

  auto updated = write("a/b/new.md", "one\nTWO\n", hash_of("a/b/new.md"));
  ASSERT_TRUE(updated) << updated.error();
  // The diff headers put a/ and b/ before the relative path, so a/b/new.md shows as a/a/b/new.md.
  // The hunk covers two old and two new lines, with the unchanged "one" as context.
  EXPECT_EQ(*updated->diff, "--- a/a/b/new.md\n+++ b/a/b/new.md\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n");
  auto same = write("a/b/new.md", "one\nTWO\n");
  EXPECT_EQ(*same->diff, "(no changes)");
  // Writing identical text still counts as applied and reports a modification time; only the diff
  // tells that nothing changed.
  EXPECT_TRUE(same->applied);
  EXPECT_GT(same->mtime_ms, 0);
  // No temporary file is left beside the target.
  for (const auto& entry : fs::directory_iterator(root / "a" / "b")) {
    EXPECT_EQ(entry.path().filename(), "new.md");
  }
}

TEST_F(WriteTest, CachedReadHashGuardsWritesWithoutExpectedHash) {
  put("n.md", "v1");
  // Reading with cache_checksum remembers the hash of "v1". The write below passes no hash, so it
  // is checked against this remembered one and fails because the disk now holds other text.
  ASSERT_TRUE(read_linked_file(root.string(), "f1", "n.md", {.cache_checksum = true}));
  put("n.md", "v2 changed elsewhere");
  auto stale = write("n.md", "mine");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), stale_conflict_text("cached from last read", linked_file_content_hash("v1"),
                                               linked_file_content_hash("v2 changed elsewhere")));
  EXPECT_EQ(get("n.md"), "v2 changed elsewhere");
}

// An edit computed from a read checks that read's hash when the caller gave
// none, so a change between the two is not overwritten.
TEST_F(WriteTest, BaseHashOfTheTextAnEditWasMadeFrom) {
  put("n.md", "changed after the edit's read");
  WriteRequest r{"n.md", "edited", std::nullopt, false, true, linked_file_content_hash("as read")};
  auto stale = write_linked_file(root.string(), r);
  ASSERT_FALSE(stale);
  // The first argument names where the hash came from. "provided", "cached from last read" and
  // "read for this edit" are the three sources, and the message must name the right one.
  EXPECT_EQ(stale.error(), stale_conflict_text("read for this edit", linked_file_content_hash("as read"),
                                               linked_file_content_hash("changed after the edit's read")));
  // The same request passes once base_hash matches the disk, which shows that the hash alone
  // caused the refusal.
  r.base_hash = linked_file_content_hash("changed after the edit's read");
  EXPECT_TRUE(write_linked_file(root.string(), r));
  EXPECT_EQ(get("n.md"), "edited");
}

TEST_F(WriteTest, DryRunAndMissingParent) {
  // A dry run succeeds even though the parent is missing and create_dirs is false, and it creates
  // no folder. The same request as a real write fails with MISSING_PARENT_TEXT below.
  auto dry = write("deep/dir/x.md", "x\n", std::nullopt, true, false);
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_FALSE(dry->applied);
  EXPECT_EQ(dry->mtime_ms, 0);
  EXPECT_TRUE(dry->hint.starts_with("DRY RUN: Would create new file with 1 lines."));
  EXPECT_FALSE(fs::exists(root / "deep"));
  EXPECT_EQ(write("deep/dir/x.md", "x\n", std::nullopt, false, false).error(), MISSING_PARENT_TEXT);
  // Two dots inside a plain file name are refused too, so the traversal check is not limited to
  // whole ".." path parts.
  EXPECT_EQ(write("a..b.md", "x").error(), PATH_ESCAPE_TRAVERSAL);
  EXPECT_EQ(write("/tmp/escape.md", "x").error(), PATH_ESCAPE_NEW_TARGET);
}

TEST_F(WriteTest, ProtectionIsCheckedBeforeHashesAndOnLinkTargets) {
  put(".env", "KEY=1");
  // A wrong hash on a protected file must not reveal its current hash.
  EXPECT_EQ(write(".env", "x", "0000000000000000").error(), ACCESS_DENIED_WRITE);
  // The file does not exist at this point: protection goes by the path and must not depend on the
  // target being there.
  EXPECT_EQ(write(".git/config", "x", "absent").error(), ACCESS_DENIED_WRITE);
  // Through a link to ".git", to an existing and to a new file.
  put(".git/config", "[core]");
  // The link stays inside the root and its own name is harmless, so a check of the path text alone
  // would let g/config through. The decision has to use the resolved target.
  fs::create_symlink(root / ".git", root / "g");
  EXPECT_EQ(write("g/config", "[alias] x = !rm -rf ~").error(), ACCESS_DENIED_WRITE);
  EXPECT_EQ(write("g/hooks/pre-commit", "#!/bin/sh").error(), ACCESS_DENIED_WRITE);
  EXPECT_EQ(get(".git/config"), "[core]");
  // Parents are created by default, so a check made after that step would leave the hooks folder
  // behind even though the write was refused.
  EXPECT_FALSE(fs::exists(root / ".git" / "hooks"));
}

TEST_F(WriteTest, AncestorLinkOutOfTheRootIsRefusedAndNothingIsCreatedOutside) {
  fs::path outside = files.path() / "outside";
  fs::create_directories(outside);
  // For a/b/c.txt the direct parent does not exist yet, so the check has to climb to the nearest
  // existing ancestor, this link, and resolve it before creating b.
  fs::create_symlink(outside, root / "a");
  EXPECT_EQ(write("a/b/c.txt", "x").error(), PATH_ESCAPE_PARENT);
  EXPECT_EQ(write("a/c.txt", "x").error(), PATH_ESCAPE_PARENT);
  EXPECT_FALSE(fs::exists(outside / "b"));
  EXPECT_FALSE(fs::exists(outside / "c.txt"));
  // An existing file reached through the link is refused by its canonical target.
  std::ofstream(outside / "old.txt") << "keep";
  EXPECT_EQ(write("a/old.txt", "x").error(), PATH_ESCAPE_TARGET);
  EXPECT_EQ(testing::read_file(outside / "old.txt"), "keep");
}

TEST_F(WriteTest, WritingThroughAnInsideLinkKeepsTheLinkAndTheMode) {
  put("real.md", "old");
  fs::permissions(root / "real.md", fs::perms(0640));
  fs::create_symlink("real.md", root / "alias.md");
  // A rename onto alias.md itself would replace the link with a plain file, so the link has to be
  // resolved first. The temporary file also needs the old mode, or 0640 would be lost in the
  // rename.
  ASSERT_TRUE(write("alias.md", "new"));
  EXPECT_TRUE(fs::is_symlink(root / "alias.md"));
  EXPECT_EQ(get("real.md"), "new");
  EXPECT_EQ(fs::status(root / "real.md").permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(WriteTest, DeleteChecksHashProtectionAndKind) {
  put("d.md", "bye\n");
  put("dir/x.md", "x");
  put(".env", "K=1");
  auto del = [&](const std::string& rel, std::optional<std::string> expected, bool dry) {
    return delete_linked_file(root.string(), rel, expected, dry);
  };
  // The hash "h" matches nothing, yet the first three errors do not mention it: directory,
  // protection and existence are checked before the hash.
  EXPECT_EQ(del("dir", "h", false).error(), INVALID_TARGET_DIRECTORY);
  EXPECT_EQ(del(".env", "h", false).error(), ACCESS_DENIED_DELETE);
  EXPECT_EQ(del("missing.md", "h", false).error(), not_found_hint("missing.md"));
  EXPECT_EQ(del("d.md", "0000000000000000", false).error(),
            "stale delete: expected hash 0000000000000000, current hash " + hash_of("d.md") + ". Reread required.");
  // A dry delete needs no hash. Its diff removes the one old line, and "+0,0" stands for a new
  // side with no lines.
  auto dry = del("d.md", std::nullopt, true);
  ASSERT_TRUE(dry);
  EXPECT_FALSE(dry->applied);
  EXPECT_EQ(*dry->diff, "--- a/d.md\n+++ b/d.md\n@@ -1 +0,0 @@\n-bye\n");
  EXPECT_TRUE(fs::exists(root / "d.md"));
  ASSERT_TRUE(del("d.md", hash_of("d.md"), false));
  EXPECT_FALSE(fs::exists(root / "d.md"));
}

TEST_F(WriteTest, FolderLevelChecksComeFirst) {
  link("ro", false);
  EXPECT_EQ(linked_folder_write_file("ro", {"x.md", "x", std::nullopt, false, true, std::nullopt}).error(),
            PERMISSION_DENIED_TEXT);
  // The folder does not exist either, but the blank hash is reported first. The dry run below
  // needs no hash and so gets as far as the folder lookup.
  EXPECT_EQ(linked_folder_delete_file("nope", "x.md", "   ", false).error(),
            "expectedHash is required for file deletion. Re-read the file and retry.");
  EXPECT_EQ(linked_folder_delete_file("nope", "x.md", std::nullopt, true).error(), "Linked folder not found: nope");
}

TEST(VerifyLineMatch, SingleAndMultiLine) {
  std::vector<std::string_view> lines{"alpha", "beta", "gamma", "delta"};
  EXPECT_TRUE(verify_line_match(lines, 2, 4, "  beta "));
  EXPECT_TRUE(verify_line_match(lines, 2, 3, "beta\ngamma"));
  EXPECT_EQ(verify_line_match(lines, 1, 1, "x").error(),
            "lineMatch failed at line 1. Expected to find 'x', actual line: 'alpha'. Re-read the file or range and "
            "retry with lineMatch copied from the latest zarvo_fs_read output.");
  // The message quotes the first three of the four selected lines and writes their line breaks as
  // a backslash and an n, so it stays on one line.
  EXPECT_EQ(verify_line_match(lines, 1, 4, "a\nb").error(),
            "lineMatch failed for lines 1-4. Expected selected range to match the provided multi-line lineMatch. "
            "Actual selected range starts with 'alpha\\nbeta\\ngamma'. Re-read the range and retry with the latest "
            "content.");
  EXPECT_EQ(verify_line_match(lines, 1, 1, " \t").error(),
            "lineMatch is required when using lines. Use exact line content from zarvo_fs_read.");
}

// A writer killed at any moment leaves the old file whole: the new bytes go
// to a temporary file that only a complete rename puts in place.
TEST_F(WriteTest, KilledWriteLeavesTheOldFileWhole) {
  std::string old_text(1 << 20, 'o');
  put("big.md", old_text);
  // 64 MiB keeps the child busy long enough for the parent to catch it while the temporary file is
  // there.
  std::string new_text(64 << 20, 'n');
  for (int round = 0; round < 3; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      WriteRequest r{"big.md", new_text, std::nullopt, false, true, std::nullopt};
      (void)write_linked_file(root.string(), r);
      // Leaves without running exit handlers or destructors, so the child does not clean up test
      // state that belongs to the parent.
      _exit(0);
    }
    // Kill it once the temporary file is being filled.
    bool seen = false;
    // The wait is bounded. If the temporary file is not seen in time, the kill may hit a child
    // that has already finished, which is why the new text is also accepted below.
    for (int i = 0; i < 20000 && !seen; ++i) {
      for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename().string().find(".zarvo.tmp.") != std::string::npos) seen = true;
      }
      if (!seen) std::this_thread::yield();
    }
    kill(child, SIGKILL);
    int status = 0;
    // The file may be read only after the child is reaped, because until then it could still be
    // writing or renaming.
    waitpid(child, &status, 0);
    std::string now = get("big.md");
    EXPECT_TRUE(now == old_text || now == new_text) << "size " << now.size();
    for (const auto& entry : fs::directory_iterator(root)) {
      // A killed writer cannot remove its temporary file. Left here, it would make the next
      // round's search succeed at once, before that round's child had started writing.
      if (entry.path().filename().string().find(".zarvo.tmp.") != std::string::npos) fs::remove(entry.path());
    }
  }
}

// Writes and index runs on one folder at once: every write lands whole, the
// index keeps one row per file, and nothing fails on a held lock.
TEST_F(WriteTest, ConcurrentWritesAndIndexRuns) {
  link();
  // Every file exists before the threads start, so writers only replace files and the expected row
  // count stays 40.
  for (int i = 0; i < 40; ++i) put("f" + std::to_string(i) + ".md", "seed " + std::to_string(i));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Each writer starts 7 files after the previous one and covers 30 of the 40, so their
        // ranges overlap: writer 0 takes f0 to f29, writer 1 takes f7 to f36.
        std::string rel = "f" + std::to_string((t * 7 + i) % 40) + ".md";
        WriteRequest r{rel, "writer " + std::to_string(t) + " round " + std::to_string(i), std::nullopt, false,
                       true, std::nullopt};
        if (!write_linked_file(root.string(), r)) failed = true;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto indexed = linked_folder_index("f1");
        if (!indexed) {
          ADD_FAILURE() << indexed.error();
          failed = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed);
  for (int i = 0; i < 40; ++i) {
    std::string text = get("f" + std::to_string(i) + ".md");
    EXPECT_TRUE(text.starts_with("seed ") || text.starts_with("writer ")) << text;
  }
  // A last run after all writers have ended, so the counts are taken from a settled folder. A file
  // indexed twice by the parallel runs would push them above 40.
  ASSERT_TRUE(linked_folder_index("f1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files WHERE folder_id = 'f1'"), 40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts"), 40);
}

}  // namespace
}  // namespace zarvo::commands::linked_folders
