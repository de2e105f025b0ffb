/*
 * Runs folder indexing, sync and search against a real database and real files on disk. Tests
 * write files below the root, link it as f1, run an index or sync, then compare the file table,
 * the text table and the folder's counters with what should be there. Files must exist before the
 * run that is meant to see them, and searches work from the rows that run left. Index and sync
 * differ in hash length and in how they store undecodable text, and both behaviours are pinned
 * here.
 */
#include <sys/time.h>

#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/folder_search.h"
#include "linked_folders_fixture.h"

namespace zarvo::commands::linked_folders {
namespace {

class IndexTest : public LinkedFolderTest {
 protected:
  std::vector<std::string> indexed_paths() {
    return texts("SELECT relative_path FROM linked_folder_files WHERE folder_id = 'f1' ORDER BY 1");
  }
  std::vector<std::string> text_paths() { return texts("SELECT relative_path FROM linked_folder_files_fts ORDER BY 1"); }
  void set_mtime(const std::string& relative, std::int64_t seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes((root / relative).c_str(), times);
  }
};

// Six files go in and four are recorded: Makefile has no md extension and node_modules is ignored,
// while README.MD shows that extensions match in any case.
TEST_F(IndexTest, IndexRecordsFilesWithCapsAndTexts) {
  put("a.md", "alpha text");
  put("README.MD", "readme");
  put("Makefile", "all:");
  put("big.md", std::string(1001, 'b'));
  put("latin.md", "caf\xe9");
  put("node_modules/x/y.md", "dep");
  auto folder = link("f1", false, {"md"}, {"**/node_modules/**"});
  auto db_handle = db();
  // link() fixes the limit at 2097152 bytes, so the row is changed directly, before the index run;
  // big.md is then one byte over.
  ASSERT_TRUE(db_handle.execute("UPDATE linked_folders SET max_file_size = 1000 WHERE id = 'f1'"));
  auto progress = linked_folder_index("f1");
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->current, 4u);
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"README.MD", "a.md", "big.md", "latin.md"}));
  // big.md is recorded but not read; latin.md is read but has no text row.
  EXPECT_EQ(text_paths(), (std::vector<std::string>{"README.MD", "a.md"}));
  EXPECT_EQ(count("SELECT is_indexed FROM linked_folder_files WHERE relative_path = 'big.md'"), 0);
  // The index run stores a hash of 16 characters, where the sync test below expects 64.
  EXPECT_EQ(count("SELECT length(content_hash) FROM linked_folder_files WHERE relative_path = 'a.md'"), 16);
  // The byte that is not valid UTF-8 becomes U+FFFD in the preview: after c, a and f it is
  // character 4, counted from 1.
  EXPECT_EQ(count("SELECT instr(content_preview, char(65533)) FROM linked_folder_files WHERE relative_path = "
                  "'latin.md'"),
            4);
  // Packs both counters into one number: 4 recorded files plus 10 times the 3 that were read gives
  // 34.
  EXPECT_EQ(count("SELECT file_count + 10 * indexed_count FROM linked_folders WHERE id = 'f1'"), 4 + 10 * 3);
  // Text rows carry their file row's key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files f JOIN linked_folder_files_fts t ON t.rowid = f.rowid "
                  "AND t.relative_path = f.relative_path"),
            2);
  // A second run replaces the first.
  ASSERT_TRUE(linked_folder_index("f1"));
  EXPECT_EQ(indexed_paths().size(), 4u);
  EXPECT_EQ(text_paths().size(), 2u);
}

// The empty extension list filters nothing, so only the guards can keep .env, .git and the outward
// links out. A link is judged by its target: alias.md points inside the root and is indexed under
// its own name.
TEST_F(IndexTest, ProtectedFilesAndLinksOutOfTheRootStayOutOfTheIndex) {
  fs::path outside = files.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.md") << "outside secret";
  fs::create_symlink(outside / "secret.md", root / "linked.md");
  fs::create_symlink(outside, root / "outdir");
  put(".env", "TOKEN=abc");
  put(".git/config", "[remote] url = secret");
  put("ok.md", "fine");
  put("real.md", "inside");
  fs::create_symlink(root / "real.md", root / "alias.md");
  link("f1", false, {}, {});
  ASSERT_TRUE(linked_folder_index("f1"));
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"alias.md", "ok.md", "real.md"}));
  LinkedFolderSyncResult sync = *run_linked_folder_sync("f1", std::chrono::steady_clock::now());
  EXPECT_EQ(sync.total_files, 3u);
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"alias.md", "ok.md", "real.md"}));
  auto texts = text_paths();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "linked.md"), 0);
  // Asking for one file goes through the guards too: .env is refused for its name, linked.md for
  // where it resolves.
  EXPECT_EQ(run_linked_folder_sync_file("f1", ".env").error(), "Access denied: path is in a protected location");
  EXPECT_EQ(run_linked_folder_sync_file("f1", "linked.md").error(),
            "Path escape detected: 'linked.md' resolves outside folder boundary");
  EXPECT_EQ(text_paths().size(), 3u);
}

TEST_F(IndexTest, SyncAddsUpdatesAndRemovesByModificationTime) {
  put("keep.md", "same");
  put("edit.md", "old words");
  put("gone.md", "bye");
  put(".hidden/x.md", "hidden");
  put("skip/s.md", "ignored");
  put("other.txt", "wrong extension");
  // The sync strips leading dots from configured extensions and reads ignore
  // globs as plain text.
  link("f1", false, {".MD"}, {"**/skip/**"});
  auto first = run_linked_folder_sync("f1", std::chrono::steady_clock::now());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->files_added, 3u);
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"edit.md", "gone.md", "keep.md"}));

  // Only the time changes, not the bytes, and it moves into the past, so a differing time must
  // count as an update, not just a newer one.
  set_mtime("edit.md", 1000);
  put("new.md", "fresh");
  // Not valid UTF-8. The sync still adds it, with an empty text row, where the index run stores no
  // text row at all.
  put("bad.md", "\xff\xfe");
  fs::remove(root / "gone.md");
  auto result = run_linked_folder_sync("f1", std::chrono::steady_clock::now());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files_added, 2u);
  EXPECT_EQ(result->files_updated, 1u);
  EXPECT_EQ(result->files_removed, 1u);
  EXPECT_EQ(result->total_files, 4u);
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"bad.md", "edit.md", "keep.md", "new.md"}));
  EXPECT_EQ(count("SELECT length(content_hash) FROM linked_folder_files WHERE relative_path = 'edit.md'"), 64);
  EXPECT_EQ(count("SELECT mtime_ms FROM linked_folder_files WHERE relative_path = 'edit.md'"), 1000000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts WHERE relative_path = 'gone.md'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts WHERE content = '' AND relative_path = 'bad.md'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts"), 4);
  EXPECT_EQ(count("SELECT file_count FROM linked_folders WHERE id = 'f1'"), 4);

  // A second sync finds nothing to do.
  auto again = run_linked_folder_sync("f1", std::chrono::steady_clock::now());
  EXPECT_EQ(again->files_added + again->files_updated + again->files_removed, 0u);

  // Single file: new, known and gone.
  put("one.md", "single");
  // True means the file is there and recorded, new or known. The second call must not count it
  // again, so file_count goes from 4 to 5.
  EXPECT_EQ(run_linked_folder_sync_file("f1", "one.md"), true);
  EXPECT_EQ(run_linked_folder_sync_file("f1", "one.md"), true);
  EXPECT_EQ(count("SELECT file_count FROM linked_folders WHERE id = 'f1'"), 5);
  fs::remove(root / "one.md");
  // False is not a failure: the file is gone from disk and its text row goes with it.
  EXPECT_EQ(run_linked_folder_sync_file("f1", "one.md"), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts WHERE relative_path = 'one.md'"), 0);
  // A single-file sync reports undecodable text as an error, although the full sync accepted the
  // same file.
  EXPECT_TRUE(run_linked_folder_sync_file("f1", "bad.md").error().starts_with("Failed to read file: "));
  EXPECT_EQ(run_linked_folder_sync("nope", std::chrono::steady_clock::now()).error(),
            "Folder not found: Query returned no rows");
}

// A text row left behind would belong to a folder that no longer exists, so all three tables must
// end up empty.
TEST_F(IndexTest, DeletingAFolderTakesItsTextsAlong) {
  put("a.md", "words");
  link("f1");
  ASSERT_TRUE(linked_folder_index("f1"));
  ASSERT_EQ(text_paths().size(), 1u);
  auto c = db();
  ASSERT_TRUE(linked_folder_delete(c, "f1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folders"), 0);
}

// A query with an operator passes through untouched. Otherwise stop words are dropped and each
// word left becomes a quoted prefix term, joined by OR.
TEST(MatchExpression, BuildsTermsFromTheQuery) {
  // "the of" has nothing but stop words, so the whole query is kept as one phrase. A quote inside
  // a word is doubled to stay literal, which puts three quotes on each side of the word quoted.
  const std::pair<const char*, const char*> cases[] = {
      {"cats|dogs", "cats OR dogs"},
      {"cats or dogs", "cats or dogs"},
      {"the notes", "\"notes\"*"},
      {"the of", "\"the of\"*"},
      {"", "\"\"*"},
      {"Big \"quoted\" word", "\"Big\"* OR \"\"\"quoted\"\"\"* OR \"word\"*"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(build_match_expression(query), expected) << query;
}

class SearchTest : public IndexTest {
 protected:
  // A failed search is reported and then turned into an empty result, so the caller's checks never
  // read a missing value.
  LinkedFolderSearchResult search(const std::string& query, std::optional<std::string> preset = std::nullopt,
                                  std::uint64_t max = 20) {
    SearchRequest r{root.string(), "f1", query, std::move(preset), max, 2};
    auto result = run_linked_folder_search(r);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(LinkedFolderSearchResult{});
  }
};

TEST_F(SearchTest, FullTextFindsLinesNamesAndHints) {
  put("plan.md", "one\ntwo\nThe Budget line\nfour\nfive\n");
  put("budget.md", "nothing here");
  std::string many;
  for (int i = 0; i < 12; ++i) many += "budget item\n";
  put("many.md", many);
  link("f1");
  ASSERT_TRUE(linked_folder_index("f1"));
  auto result = search("budget");
  EXPECT_EQ(result.files_searched, 3u);
  ASSERT_EQ(result.results.size(), 3u);
  for (const auto& file : result.results) {
    if (file.relative_path == "budget.md") {
      // Found by its name only.
      EXPECT_EQ(file.rank, 2.0);
      ASSERT_EQ(file.matches.size(), 1u);
      // There is no matching line to show, so a made-up one names the term and the file.
      EXPECT_EQ(file.matches[0].line_content, "[Matched 'budget' in filename: budget.md]");
    } else if (file.relative_path == "plan.md") {
      ASSERT_EQ(file.matches.size(), 1u);
      EXPECT_EQ(file.matches[0].line_number, 3u);
      // Offsets count from 0 and the end is exclusive: "The " takes 0 to 3, so Budget covers 4 up
      // to 10.
      EXPECT_EQ(file.matches[0].match_start, 4u);
      EXPECT_EQ(file.matches[0].match_end, 10u);
      EXPECT_EQ(file.matches[0].context_before, (std::vector<std::string>{"one", "two"}));
      EXPECT_EQ(file.matches[0].context_after, (std::vector<std::string>{"four", "five"}));
    } else {
      EXPECT_EQ(file.matches.size(), 5u);  // twelve matching lines, five kept
    }
  }
  // Counts kept matches, not matching lines: 1 for budget.md, 1 for plan.md and 5 for many.md.
  EXPECT_EQ(result.total_matches, 7u);
  // The hint says 0 files although three are indexed: a text search counts the candidates it
  // finds, not the folder's files.
  auto empty = search("zebra");
  EXPECT_EQ(empty.hint,
            "No matches found for 'zebra' in 0 files. Try different search terms or use a preset like 'tasks_open' or "
            "'wikilinks'.");
}

TEST_F(SearchTest, ResultsNeverShowProtectedOrOutsideFiles) {
  put("notes.md", "password rotation");
  link("f1");
  ASSERT_TRUE(linked_folder_index("f1"));
  // Rows that an older index left for places that are now protected or lead
  // outside: the search reads through the guards and shows none of them.
  fs::path outside = files.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "p.md") << "password outside";
  fs::create_symlink(outside / "p.md", root / "link.md");
  put(".env", "password=1");
  auto c = db();
  // These rows have no file row behind them and their stored text matches, so the database alone
  // would return them.
  ASSERT_TRUE(c.execute("INSERT INTO linked_folder_files_fts (folder_id, relative_path, file_name, content) VALUES "
                        "('f1', '.env', '.env', 'password'), ('f1', 'link.md', 'link.md', 'password')"));
  auto result = search("password");
  std::vector<std::string> paths;
  for (const auto& r : result.results) {
    paths.push_back(r.relative_path);
    for (const auto& m : r.matches) EXPECT_EQ(m.line_content.find("outside"), std::string::npos);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"notes.md"}));
}

// A preset runs a fixed pattern over the lines of the indexed files, so files_searched counts
// other.md too, although nothing in it matches.
TEST_F(SearchTest, PresetsScanIndexedFiles) {
  put("tasks.md", "- [ ] open one\n- [x] done\ntext\n- [ ] open two\n");
  put("other.md", "no tasks");
  link("f1");
  ASSERT_TRUE(linked_folder_index("f1"));
  auto open = search("", "tasks_open");
  ASSERT_EQ(open.results.size(), 1u);
  EXPECT_EQ(open.results[0].matches.size(), 2u);
  EXPECT_EQ(open.results[0].matches[1].line_number, 4u);
  EXPECT_EQ(open.files_searched, 2u);
  // A maximum of 0 searches no file; it does not mean "no limit".
  EXPECT_EQ(search("", "tasks_open", 0).files_searched, 0u);
  auto done = search("", "tasks_done");
  EXPECT_EQ(done.hint, "Found 1 match in tasks.md at line 2. To read more context: zarvo_fs_read with lines=\"0-22\".");
  EXPECT_FALSE(linked_folder_preset_pattern("Tags"));
}

}  // namespace
}  // namespace zarvo::commands::linked_folders
