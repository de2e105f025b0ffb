/*
 * Checks how a folder is turned into an index of files, how that index is searched and ranked, and
 * how finished indexes are kept for reuse. The walk applies ignore rules, fixed exclusions and a
 * bound on entries; the search then works on the index alone without touching the disk. The
 * manager stores indexes under their canonical path, treats them as stale after 30 seconds and
 * drops the oldest when a sixth folder is built. Walk tests compare sets of paths, as the order of
 * entries is not promised, while search tests check the order because ranking is the point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "commands/files/file_index.h"
#include "commands/files/file_index_manager.h"
#include "commands/files/fuzzy_match.h"
#include "support/planted_pipe.h"
#include "support/temp_dir.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders and replaces a file that is already there, so a tree can be
// written in any order.
void put(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Folders get a trailing slash to tell them from files. A set hides duplicates, so where those
// matter its size is compared with the number of entries.
std::set<std::string> files_of(const FileIndex& index) {
  std::set<std::string> out;
  for (const auto& e : index.entries) out.insert(e.relative_path + (e.is_directory ? "/" : ""));
  return out;
}

// Asks the ripgrep program for its own list of the same tree as an independent reference. Error
// output is dropped, and a missing program gives an empty set, which the caller takes as having
// nothing to compare with. `--no-config` keeps the user's own settings from changing the list.
std::set<std::string> rg_files(const fs::path& root) {
  std::set<std::string> out;
  std::string command = "cd '" + root.string() + "' && rg --files --no-config 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.insert(s);
  }
  ::pclose(pipe);
  return out;
}

// Rules come from four places: the exclude file in `.git`, two `.gitignore` files and `.ignore`.
// The tree also has files that come close to a rule without being caught by it.
TEST(FileIndexWalk, FollowsTheIgnoreRulesOfAGitTreeLikeRipgrep) {
  testing::TempDir tmp;
  fs::path root = tmp.path() / "repo";
  fs::create_directories(root / ".git" / "info");
  put(root / ".git" / "info" / "exclude", "excluded.txt\n");
  // The later `!keep.log` wins over `*.log`. The slash in front of `only-top.txt` ties that rule
  // to the root, so `src/only-top.txt` stays in the index while the one at the top goes.
  put(root / ".gitignore", "*.log\nbuild/\n/only-top.txt\n!keep.log\n");
  put(root / "src" / ".gitignore", "gen/\n");
  put(root / ".ignore", "scratch/\n");
  put(root / "src" / "main.ts");
  put(root / "src" / "gen" / "out.ts");
  put(root / "src" / "only-top.txt");
  put(root / "only-top.txt");
  put(root / "app.log");
  put(root / "keep.log");
  put(root / "excluded.txt");
  put(root / "build" / "x.js");
  put(root / "scratch" / "y.md");
  put(root / ".env");
  put(root / "docs" / "a" / "b" / "deep.md");
  fs::create_symlink(root / "src", root / "link-to-src");

  auto index = build_file_index(fs::canonical(root), FileSearchOptions{});
  auto ours = files_of(index);
  EXPECT_EQ(ours, (std::set<std::string>{"src/main.ts", "src/only-top.txt", "keep.log", "docs/a/b/deep.md",
                                          "link-to-src"}));
  // A link is an entry of its own (never entered); the oracle leaves links out.
  std::set<std::string> visible = ours;
  visible.erase("link-to-src");
  auto oracle = rg_files(root);
  // Without ripgrep on the machine the fixed list above is still checked and just this comparison
  // is left out.
  if (!oracle.empty()) {
    EXPECT_EQ(visible, oracle);
  }
  EXPECT_EQ(index.file_count, index.entries.size());
}

// The first walk uses the defaults, the second turns off the rule files and includes hidden
// entries and folders. What is missing from both results is excluded for good.
TEST(FileIndexWalk, FixedExclusionsHiddenEntriesAndNonGitFolders) {
  testing::TempDir tmp;
  fs::path root = tmp.path() / "plain";
  put(root / ".gitignore", "ignored-by-git.txt\n!node_modules/\n");  // no .git: no effect
  put(root / ".ignore", "tmp/\n");
  put(root / ".cursorignore", "secret.txt\n");
  put(root / "ignored-by-git.txt");
  put(root / "tmp" / "t.txt");
  put(root / "secret.txt");
  put(root / "node_modules" / "lib" / "index.js");
  put(root / "pkg" / "node_modules" / "x.js");
  put(root / "pkg" / "mod.pyc");
  put(root / "pkg" / ".DS_Store");
  put(root / "pkg" / "Thumbs.db");
  put(root / "dist" / "bundle.js");
  put(root / ".env");
  put(root / "pkg" / "code.py");

  // `.ignore` and `.cursorignore` work without a git folder, unlike `.gitignore`, so `tmp` and
  // `secret.txt` are gone here. The hidden `.env` is left out by default.
  FileSearchOptions options;
  EXPECT_EQ(files_of(build_file_index(root, options)),
            (std::set<std::string>{"ignored-by-git.txt", "pkg/code.py"}));

  // `node_modules` at both depths, `dist`, `mod.pyc`, `.DS_Store` and `Thumbs.db` stay out even
  // with these switches changed, so those exclusions depend neither on rule files nor on the
  // hidden option.
  options.include_hidden = true;
  options.include_directories = true;
  options.respect_gitignore = false;
  options.respect_cursorignore = false;
  EXPECT_EQ(files_of(build_file_index(root, options)),
            (std::set<std::string>{".gitignore", ".ignore", ".cursorignore", "ignored-by-git.txt", "tmp/",
                                   "tmp/t.txt", "secret.txt", "pkg/", "pkg/code.py", ".env"}));

  testing::TempDir empty;
  EXPECT_EQ(build_file_index(empty.path(), FileSearchOptions{}).file_count, 0u);
}

// Ignore files come from the user's folder: one planted as a named pipe, or
// grown past any real rule file, must neither stall the walk nor be read
// whole; a link to a real rule file elsewhere is still honoured.
TEST(FileIndexWalk, PlantedIgnoreFilesNeitherStallNorFloodTheWalk) {
  testing::TempDir tmp;
  fs::path root = tmp.path() / "repo";
  fs::create_directories(root / ".git");
  put(root / "sub" / "kept.txt");
  put(root / "sub" / "linked-out.txt");
  put(root / "big-out.txt");
  put(root / "plain.txt");
  ASSERT_TRUE(testing::plant_pipe(root / "sub" / ".gitignore"));
  put(tmp.path() / "shared-rules", "linked-out.txt\n");
  fs::create_symlink(tmp.path() / "shared-rules", root / "sub" / ".ignore");
  // A rule at the start of a file larger than any rule file is read for.
  put(root / ".ignore", "big-out.txt\n");
  // Growing the file keeps its first line, so the rule is still there to be found. That
  // `big-out.txt` remains in the index shows that an oversized rule file is skipped altogether,
  // not read up to the limit.
  fs::resize_file(root / ".ignore", IGNORE_FILE_LIMIT + 1);

  // The walk gets five seconds, and an empty result means that it did not return in time.
  auto index = testing::finishes_within(std::chrono::seconds(5), root / "sub" / ".gitignore",
                                        [&] { return build_file_index(root, FileSearchOptions{}); });
  ASSERT_TRUE(index) << "the walk stalled on a pipe";
  // `linked-out.txt` is absent because the rule reached through the link applies, and `kept.txt`
  // is present because the pipe beside it did not stop the walk of `sub`.
  EXPECT_EQ(files_of(*index), (std::set<std::string>{"sub/kept.txt", "big-out.txt", "plain.txt"}));
}

// The folder is the user's: an index holds at most its bound of entries, all
// of them real, however many the folder has; up to the bound nothing is lost.
TEST(FileIndexWalk, AnIndexHoldsAtMostItsBoundOfEntries) {
  testing::TempDir tmp;
  fs::path root = tmp.path() / "many";
  std::set<std::string> all;
  // Three folders of ten files and fifty at the top make 80, so the bounds below cut the walk off
  // at different points: before anything, early, midway and exactly at the full count.
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 10; ++f) {
      const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      put(root / name);
      all.insert(name);
    }
  }
  for (int f = 0; f < 50; ++f) {
    const std::string name = "top" + std::to_string(f) + ".md";
    put(root / name);
    all.insert(name);
  }
  ASSERT_EQ(files_of(build_file_index(root, FileSearchOptions{})), all);
  for (std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{60}, all.size()}) {
    SCOPED_TRACE(bound);
    const FileIndex index = build_file_index(root, FileSearchOptions{}, bound);
    EXPECT_EQ(index.entries.size(), bound);
    EXPECT_EQ(index.file_count, bound);
    const auto kept = files_of(index);
    // A repeated path would shrink the set, so equal sizes show that each entry is a different
    // file.
    EXPECT_EQ(kept.size(), bound) << "an entry recorded twice";
    // `std::includes` needs both ranges sorted, which the sets provide.
    EXPECT_TRUE(std::includes(all.begin(), all.end(), kept.begin(), kept.end()));
  }
}

// The lower-case copies serve searching without regard to case, while the plain names keep their
// spelling for display.
TEST(FileIndexEntries, NamesExtensionsAndDepth) {
  testing::TempDir tmp;
  put(tmp.path() / "Src" / "Types.D.TS");
  put(tmp.path() / "README");
  put(tmp.path() / "Ünï.MD");
  FileSearchOptions options;
  options.include_hidden = true;
  put(tmp.path() / ".bashrc");
  auto index = build_file_index(tmp.path(), options);
  std::map<std::string, FileIndexEntry> by_path;
  for (const auto& e : index.entries) by_path[e.relative_path] = e;
  // Four files give four entries: the folder `Src` is not one of them, as folders were not asked
  // for.
  ASSERT_EQ(by_path.size(), 4u);
  const auto& types = by_path.at("Src/Types.D.TS");
  EXPECT_EQ(types.file_name, "Types.D.TS");
  EXPECT_EQ(types.relative_path_lower, "src/types.d.ts");
  // The extension is what follows the last dot, in lower case. The dot that begins `.bashrc` does
  // not count, so that name has none.
  EXPECT_EQ(types.extension, "ts");
  EXPECT_EQ(types.depth, 1);
  EXPECT_EQ(by_path.at("README").extension, "");
  EXPECT_EQ(by_path.at(".bashrc").extension, "");
  // Lowering the case covers letters beyond ASCII too: `Ü` becomes `ü`.
  EXPECT_EQ(by_path.at("Ünï.MD").file_name_lower, "ünï.md");
}

TEST(FuzzyMatch, SubsequencesWithPositionsAndPreferredAlignments) {
  EXPECT_FALSE(fuzzy_match("xyz", "main.rs"));
  // Both letters occur in `main.rs`, but the `m` comes before the `s`, and the order of the query
  // has to be kept.
  EXPECT_FALSE(fuzzy_match("sm", "main.rs"));
  auto m = fuzzy_match("mrs", "main.rs");
  ASSERT_TRUE(m);
  // In `main.rs` the `m` is at 0, the `r` at 5 and the `s` at 6, counted from zero.
  EXPECT_EQ(m->positions, (std::vector<std::uint32_t>{0, 5, 6}));
  // Consecutive and word-start alignments beat scattered ones.
  EXPECT_GT(fuzzy_match("app", "src/app.ts")->score, fuzzy_match("app", "a/p/p.ts")->score);
  // The run at 1 to 3 is just as unbroken and comes first, but the one at 5 to 7 begins right
  // after a slash, so the start of a word decides.
  EXPECT_EQ(fuzzy_match("app", "xapp/app")->positions, (std::vector<std::uint32_t>{5, 6, 7}));
  // Positions count characters, not bytes.
  EXPECT_EQ(fuzzy_match("ü", "aü")->positions, (std::vector<std::uint32_t>{1}));
}

// Holds an index put together by hand, so the ranking can be tested without a disk: nine files at
// different depths and one folder.
class FileSearch : public ::testing::Test {
 protected:
  FileIndex index;
  void SetUp() override {
    index.root = "/root";
    for (std::string path : {"main.rs", "src/main.rs", "src/components/button.tsx", "src/components/mybutton.tsx",
                             "lib/domain.rs", "notes.txt", "deep/a/b/c/readme", "src/app/page.md", "Makefile"}) {
      FileIndexEntry e;
      e.relative_path = path;
      // Takes what follows the last slash: in `src/main.rs` it is at 3, so the name starts at 4.
      // Without a slash the whole path is the name.
      e.file_name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
      e.relative_path_lower = path;
      e.file_name_lower = e.file_name;
      for (auto& c : e.file_name_lower) c = static_cast<char>(std::tolower(c));
      auto dot = e.file_name.rfind('.');
      e.extension = dot == std::string::npos || dot == 0 ? "" : e.file_name.substr(dot + 1);
      // The depth is the number of slashes, so `main.rs` has 0 and `deep/a/b/c/readme` has 4.
      e.depth = static_cast<std::uint8_t>(std::count(path.begin(), path.end(), '/'));
      index.entries.push_back(e);
    }
    FileIndexEntry dir;
    dir.relative_path = dir.relative_path_lower = "src";
    dir.file_name = dir.file_name_lower = "src";
    // The single folder entry shows whether folders are left out by default and let in on request.
    dir.is_directory = true;
    index.entries.push_back(dir);
    index.file_count = index.entries.size();
  }
  // Runs the search and keeps just the paths in ranked order, for checks where the scores do not
  // matter.
  std::vector<std::string> paths(std::string_view query, FileSearchOptions options = {}) {
    std::vector<std::string> out;
    for (const auto& r : search_file_index(index, query, options)) out.push_back(r.relative_path);
    return out;
  }
};

TEST_F(FileSearch, BonusesDecideTheOrder) {
  auto hits = search_file_index(index, "MAIN.RS", {});
  ASSERT_EQ(hits.size(), 3u);  // "domain.rs" holds the letters in order too
  EXPECT_EQ(hits[2].relative_path, "lib/domain.rs");
  EXPECT_EQ(hits[0].relative_path, "main.rs");
  EXPECT_EQ(hits[0].absolute_path, "/root/main.rs");
  EXPECT_EQ(hits[0].match_indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(hits[1].relative_path, "src/main.rs");  // deeper: less by its depth penalty
  EXPECT_GT(hits[0].score, hits[1].score);
  // The three queries fall into separate bands: the full name scores over 100000, the beginning of
  // a name between 10000 and 100000, and a part from its middle between 1000 and 10000. The fuzzy
  // score must stay small enough not to lift a hit into the next band.
  EXPECT_GT(hits[0].score, 100000);
  auto prefix = search_file_index(index, "main.r", {});
  EXPECT_GT(prefix[0].score, 10000);
  EXPECT_LT(prefix[0].score, 100000);
  auto inside = search_file_index(index, "ain.rs", {});
  EXPECT_GT(inside[0].score, 1000);
  EXPECT_LT(inside[0].score, 10000);
  // A query with "." needs the name to match; "/" may match through the path.
  EXPECT_TRUE(paths("page.x").empty());
  EXPECT_EQ(paths("src/app"), std::vector<std::string>{"src/app/page.md"});
  // The hit came through the path, so the marked positions count from the start of the relative
  // path and not of the file name.
  EXPECT_EQ(search_file_index(index, "src/app", {})[0].match_indices.front(), 0u);
  // Without a slash the letters are not matched across `src/app`, even though they occur there in
  // order.
  EXPECT_TRUE(paths("srcapp").empty());
}

TEST_F(FileSearch, TermsFiltersLimitsAndTheEmptyQuery) {
  // The space splits the query into two terms that both have to match. "comp" is found in the
  // folder name `components`, so a term may match outside the file name.
  EXPECT_EQ(paths("comp button"),
            (std::vector<std::string>{"src/components/button.tsx", "src/components/mybutton.tsx"}));
  auto two = search_file_index(index, "comp button", {});
  // `button.tsx` begins with the term and `mybutton.tsx` merely contains it, which puts the two
  // into different bands and explains the wide gap.
  EXPECT_GT(two[0].score - two[1].score, 9000);
  EXPECT_TRUE(paths("comp\tbutton").empty());  // a tab is not a term break

  auto all = search_file_index(index, "", {});
  ASSERT_EQ(all.size(), 9u);  // files only
  EXPECT_EQ(all[0].relative_path, "main.rs");
  // With no query the depth sets the order: 150 for `main.rs` at the top, down to 60 for `readme`
  // four folders deep.
  EXPECT_EQ(all[0].score, 150);
  EXPECT_EQ(all.back().relative_path, "deep/a/b/c/readme");
  EXPECT_EQ(all.back().score, 60);
  // Three spaces are not treated as an empty query: the last score is 100 lower, -40 instead of
  // 60.
  EXPECT_EQ(search_file_index(index, "   ", {}).back().score, -40);

  FileSearchOptions options;
  options.max_results = 0;
  EXPECT_TRUE(paths("", options).empty());
  options.max_results = 1;
  // The limit is applied after ranking, so the one result is the best and not the first found.
  EXPECT_EQ(paths("", options), std::vector<std::string>{"main.rs"});
  options.max_results = 50;
  // Leading dots and case are ignored in the filter, so these mean `rs` and `txt`. The folder
  // `src` passes without an extension because the filter applies to files.
  options.extensions = {".RS", "..txt"};
  options.include_directories = true;
  auto filtered = paths("", options);
  std::sort(filtered.begin(), filtered.end());
  EXPECT_EQ(filtered, (std::vector<std::string>{"lib/domain.rs", "main.rs", "notes.txt", "src", "src/main.rs"}));
  // A lone dot leaves nothing after its dots are removed and selects files without an extension,
  // here `Makefile` and `readme`.
  options.extensions = {".", "md"};
  options.include_directories = false;
  filtered = paths("", options);
  std::sort(filtered.begin(), filtered.end());
  EXPECT_EQ(filtered, (std::vector<std::string>{"Makefile", "deep/a/b/c/readme", "src/app/page.md"}));
}

// Six folders are one more than the manager keeps, and ages are shifted by hand so that the test
// need not wait for 30 seconds to pass.
TEST(FileIndexManager, CachesByCanonicalPathAgesAndEvicts) {
  testing::TempDir tmp;
  std::vector<fs::path> dirs;
  for (int i = 0; i < 6; ++i) {
    dirs.push_back(tmp.path() / ("d" + std::to_string(i)));
    put(dirs.back() / "f.txt");
  }
  fs::create_symlink(dirs[0], tmp.path() / "alias");
  FileIndexManager manager;
  EXPECT_EQ(manager.status((tmp.path() / "missing").string()).is_stale, true);
  EXPECT_EQ(manager.get_or_build((tmp.path() / "missing").string(), {}).error().rfind("Invalid path: ", 0), 0u);

  auto first = manager.get_or_build(dirs[0].string(), {});
  ASSERT_TRUE(first);
  // A link and a trailing slash both lead to the same canonical path, so the stored index comes
  // back and no second one is built.
  EXPECT_EQ(manager.get_or_build((tmp.path() / "alias").string() + "/", {}).value(), *first);
  put(dirs[0] / "g.txt");
  // The age is moved to 29.8 seconds. The 200 milliseconds left over give the next calls time to
  // run before the limit; the new file `g.txt` stays unseen until then.
  manager.age_for_test(dirs[0].string(), std::chrono::seconds(30) - std::chrono::milliseconds(200));
  EXPECT_EQ(manager.get_or_build(dirs[0].string(), {}).value()->file_count, 1u);  // still fresh
  auto status = manager.status(dirs[0].string());
  EXPECT_TRUE(status.exists);
  EXPECT_FALSE(status.is_stale);
  // One more second makes about 30.8: past the limit, and reported as 30 whole seconds.
  manager.age_for_test(dirs[0].string(), std::chrono::seconds(1));
  EXPECT_TRUE(manager.status(dirs[0].string()).is_stale);
  EXPECT_EQ(manager.status(dirs[0].string()).age_seconds, 30u);
  EXPECT_EQ(manager.get_or_build(dirs[0].string(), {}).value()->file_count, 2u);  // rebuilt

  // Together with `dirs[0]`, rebuilt just before, these four fill the manager with five indexes.
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(manager.get_or_build(dirs[i].string(), {}));
  EXPECT_EQ(manager.size(), 5u);
  manager.age_for_test(dirs[3].string(), std::chrono::seconds(5));  // now the oldest
  // The sixth folder pushes out the oldest index, which is `dirs[3]` after the shift, and the size
  // stays at five.
  ASSERT_TRUE(manager.get_or_build(dirs[5].string(), {}));
  EXPECT_EQ(manager.size(), 5u);
  EXPECT_FALSE(manager.status(dirs[3].string()).exists);
  ASSERT_TRUE(manager.rebuild(dirs[3].string(), {}));  // no eviction on rebuild
  EXPECT_EQ(manager.size(), 6u);
  manager.invalidate(dirs[3].string());
  // Dropping the index of a path that does not exist is accepted without an error.
  manager.invalidate((tmp.path() / "missing").string());
  EXPECT_FALSE(manager.status(dirs[3].string()).exists);
}

// Lists a single level straight from the disk, with no index or manager involved.
TEST(ListDirectory, DirectoriesFirstThenNamesWithoutRegardToCase) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "A");
  put(tmp.path() / "b.txt");
  put(tmp.path() / "a.TXT");
  put(tmp.path() / ".env");
  auto listed = list_directory_entries(tmp.path().string(), false);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& r : *listed) names.push_back(r.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a.TXT", "b.txt"}));
  // The score just reflects the kind of entry here: 100 for a folder and 50 for a file.
  EXPECT_EQ((*listed)[0].score, 100);
  EXPECT_EQ((*listed)[1].score, 50);
  // The extension keeps its case in a listing, unlike in an index entry, where it is lowered.
  EXPECT_EQ((*listed)[1].extension, "TXT");
  EXPECT_EQ((*listed)[1].relative_path, "a.TXT");
  // Still behind the folder `A`, but ahead of the other files, as the dot sorts before letters.
  EXPECT_EQ(list_directory_entries(tmp.path().string(), true).value()[1].file_name, ".env");
  EXPECT_TRUE(list_directory_entries((tmp.path() / "none").string(), false).error().starts_with("Failed to read directory: "));
}

}  // namespace
}  // namespace zarvo::commands::files
