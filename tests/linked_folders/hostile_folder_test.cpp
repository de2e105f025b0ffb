// A linked folder as users really have them: pipes, device files, links to
// folders and to "." itself, names that are not valid text, large files, and
// more files than one page of rows. Every command must answer, promptly and
// truthfully.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/file_write.h"
#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/fs_tools.h"
#include "linked_folders_fixture.h"

namespace zarvo::commands::linked_folders {
namespace {

// Runs of "a" that `(a+)+$` takes milliseconds to give up on, well below the
// engine's limit.
constexpr std::size_t COSTLY_RUN = 19;

class HostileFolder : public LinkedFolderTest {
 protected:
  std::vector<std::string> indexed_paths() {
    return texts("SELECT relative_path FROM linked_folder_files WHERE folder_id = 'f1' ORDER BY 1");
  }
  std::uint64_t synced_total() {
    auto sync = run_linked_folder_sync("f1", std::chrono::steady_clock::now());
    EXPECT_TRUE(sync) << (sync ? "" : sync.error());
    return sync ? sync->total_files : 0;
  }
  // What `run` gives when f1's folder is moved away as soon as it is opened.
  template <class Run>
  auto while_the_root_moves(Run run) {
    int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, root.c_str(), IN_OPEN), 0);
    std::thread mover([&] {
      char event[4096];
      if (::read(watch, event, sizeof event) > 0) fs::rename(root, files.path() / "moved");
    });
    auto result = run();
    mover.join();
    ::close(watch);
    return result;
  }
  TextResult<LinkedFolderIndexProgress> index_while_the_root_moves() {
    return while_the_root_moves([] { return linked_folder_index("f1"); });
  }
  FsToolResult search(FsSearchArgs args) {
    auto r = execute_fs_search(args);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(FsToolResult{});
  }
};

// Runs `body` on its own thread. A body stuck opening a pipe is released by
// opening the pipe's other end, so a regression fails here instead of
// hanging the whole run.
void finishes_promptly(const fs::path& pipe, std::function<void()> body) {
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    done.get();
    return;
  }
  ADD_FAILURE() << "an operation blocked on the named pipe";
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(HostileFolder, PipesAndDevicesAreRefusedWithoutBlockingAnything) {
  put("a.md", "alpha\n");
  fs::path pipe = root / "pipe.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  link();
  finishes_promptly(pipe, [&] {
    ASSERT_TRUE(linked_folder_index("f1"));
    EXPECT_EQ(indexed_paths(), std::vector<std::string>{"a.md"});
    EXPECT_EQ(synced_total(), 1u);
    EXPECT_EQ(read_linked_file(root.string(), "f1", "pipe.md", {}).error(), "Failed to read file: Not a regular file");
    EXPECT_EQ(run_linked_folder_sync_file("f1", "pipe.md").error(), "Failed to read file: Not a regular file");
    auto written = write_linked_file(root.string(), {"pipe.md", "x", std::nullopt, false, true, std::nullopt});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to read file for conflict check: Not a regular file");
    EXPECT_FALSE(delete_linked_file(root.string(), "pipe.md", std::nullopt, false));
    // The process-wide write lock was let go: other writes go on.
    EXPECT_TRUE(write_linked_file(root.string(), {"b.md", "b", std::nullopt, false, true, std::nullopt}));
    FsSearchArgs content{.path = "Notes", .mode = "content", .pattern = std::string("alpha")};
    EXPECT_EQ(search(content).metadata->at("totalMatches"), 1);
  });
  EXPECT_TRUE(fs::is_fifo(pipe));

  // A folder of devices: reading one is refused instead of growing without end.
  EXPECT_EQ(read_linked_file("/dev", "dev", "zero", {}).error(), "Failed to read file: Not a regular file");
  EXPECT_EQ(read_linked_file("/dev", "dev", "null", {.include_raw = true, .text_only = true}).error(),
            "Failed to read file: Not a regular file");
}

TEST_F(HostileFolder, LinksToFoldersAreNeverEntered) {
  put("a.md", "a");
  put("sub/b.md", "b");
  put("sub/deeper/c.md", "c");
  fs::create_directory_symlink(".", root / "self");
  fs::create_directory_symlink("..", root / "sub" / "up");
  link();
  ASSERT_TRUE(linked_folder_index("f1"));
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"a.md", "sub/b.md", "sub/deeper/c.md"}));
  EXPECT_EQ(synced_total(), 3u);
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"a.md", "sub/b.md", "sub/deeper/c.md"}));
  FsSearchArgs content{.path = "Notes", .mode = "content", .pattern = std::string("a"), .output = std::string("count")};
  EXPECT_EQ(search(content).metadata->at("totalMatches"), 1);
}

// A name that is not valid UTF-8 is listed with its odd bytes escaped, and
// that name leads back to the file for every reader and writer.
TEST_F(HostileFolder, NamesThatAreNotUtf8AreShownEscapedAndStillReached) {
  // Each listed name against the name on disk.
  const std::pair<std::string, std::string> names[] = {
      {"back\\xZZ.md", "back\\xZZ.md"}, {"caf\\xE9.md", "caf\xe9.md"}, {"x\\xFF\\xFE.md", "x\xff\xfe.md"}};
  for (const auto& [shown, on_disk] : names) put(on_disk, "text of " + shown + "\n");
  link();
  auto progress = linked_folder_index("f1");
  ASSERT_TRUE(progress) << progress.error();
  const std::vector<std::string> shown_names{names[0].first, names[1].first, names[2].first};
  EXPECT_EQ(indexed_paths(), shown_names);
  EXPECT_EQ(synced_total(), 3u);
  EXPECT_EQ(indexed_paths(), shown_names);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files WHERE content_hash IS NULL"), 0);
  for (const auto& [shown, on_disk] : names) {
    auto read = read_linked_file(root.string(), "f1", shown, {});
    ASSERT_TRUE(read) << shown << ": " << read.error();
    EXPECT_EQ(read->content_hash, linked_file_content_hash(get(on_disk))) << shown;
  }
  // The agent reaches such a file by the path it was shown, also below a
  // folder so named: the escape's backslash is no separator.
  put("d\xfe/in.md", "inner\n");
  for (const std::string path : {"Notes/x\\xFF\\xFE.md", "Notes/d\\xFE/in.md", "Notes\\d\\xFE\\in.md"}) {
    auto read = execute_fs_read({.path = path});
    ASSERT_TRUE(read) << path << ": " << read.error();
    EXPECT_TRUE(read->success) << path << ": " << read->error.value_or("");
  }
  auto found = search({.path = "Notes", .mode = "content", .pattern = std::string("of x"),
                       .output = std::string("list")});
  EXPECT_EQ(found.metadata->at("files"), json::Json::array({"x\\xFF\\xFE.md"})) << *found.content;
  EXPECT_TRUE(run_linked_folder_sync_file("f1", "caf\\xE9.md"));
  auto written = linked_folder_write_file("f1", {"caf\\xE9.md", "new text\n", std::nullopt, false, true, std::nullopt});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(get("caf\xe9.md"), "new text\n");
  EXPECT_FALSE(fs::exists(root / "caf\\xE9.md"));
}

// Two names that read the same once escaped (one holds the escape as text)
// keep the first and go on.
TEST_F(HostileFolder, NamesEqualOnceEscapedKeepTheFirstAndGoOn) {
  put("x\\xFF.md", "first");
  put("x\xff.md", "second");
  put("ok.md", "fine");
  link();
  auto progress = linked_folder_index("f1");
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->current, 2u);
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"ok.md", "x\\xFF.md"}));
  EXPECT_EQ(synced_total(), 2u);
  EXPECT_EQ(indexed_paths().size(), 2u);
  // The row's text is the file's its name leads to.
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts WHERE content = 'first'"), 1);
}

TEST_F(HostileFolder, IgnoreGlobsMatchThePathBelowTheRootInIndexAndSync) {
  // The fixture's folders lie below the system's temporary folder: a glob
  // naming "tmp" must not match where the root lies.
  ASSERT_NE(root.string().find("/tmp/"), std::string::npos);
  put("a.md", "a");
  put("x.log", "log");
  put("logs/y.log", "log");
  put("tmp/t.md", "t");
  put("keep/tmpfile.md", "k");
  link("f1", false, {}, {"**/tmp/**", "*.log"});
  ASSERT_TRUE(linked_folder_index("f1"));
  const std::vector<std::string> expected{"a.md", "keep/tmpfile.md"};
  EXPECT_EQ(indexed_paths(), expected);
  EXPECT_EQ(synced_total(), 2u);
  EXPECT_EQ(indexed_paths(), expected);
}

TEST_F(HostileFolder, SyncReadsRowsTheIndexLeftUnread) {
  put("a.md", "apple");
  put("b.md", "berry");
  link();
  ASSERT_TRUE(linked_folder_index("f1"));
  // As the full index leaves files past its read budget.
  auto c = db();
  ASSERT_TRUE(c.execute("UPDATE linked_folder_files SET is_indexed = 0, content_hash = NULL, content_preview = NULL "
                        "WHERE relative_path = 'b.md'"));
  ASSERT_TRUE(c.execute("DELETE FROM linked_folder_files_fts WHERE relative_path = 'b.md'"));
  auto sync = run_linked_folder_sync("f1", std::chrono::steady_clock::now());
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->files_updated, 1u);
  EXPECT_EQ(count("SELECT is_indexed FROM linked_folder_files WHERE relative_path = 'b.md'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts WHERE content = 'berry'"), 1);
  EXPECT_EQ(run_linked_folder_sync("f1", std::chrono::steady_clock::now())->files_updated, 0u);
}

// A file above the folder's maximum stays listed through a sync, unread, so
// that a search still says it left it out.
TEST_F(HostileFolder, SyncKeepsFilesAboveTheMaximumListedUnread) {
  put("small.md", "needle");
  put("big.md", std::string(40, 'x') + " needle");
  link();
  ASSERT_TRUE(db().execute("UPDATE linked_folders SET max_file_size = 20 WHERE id = 'f1'"));
  ASSERT_TRUE(linked_folder_index("f1"));
  put("new-big.md", std::string(40, 'y') + " needle");
  auto sync = run_linked_folder_sync("f1", std::chrono::steady_clock::now());
  ASSERT_TRUE(sync) << sync.error();
  EXPECT_EQ(sync->total_files, 3u);
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"big.md", "new-big.md", "small.md"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files WHERE is_indexed = 0 AND content_hash IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts WHERE linked_folder_files_fts MATCH 'needle'"), 1);
  auto found = search({.path = "Notes", .mode = "content", .pattern = std::string("needle"),
                       .output = std::string("count")});
  EXPECT_EQ(found.metadata->at("totalMatches"), 1);
  EXPECT_NE(found.content->find("2 files larger than the folder's maximum of 20 bytes were not searched."),
            std::string::npos)
      << *found.content;
  // Unchanged, they are not touched again.
  EXPECT_EQ(run_linked_folder_sync("f1", std::chrono::steady_clock::now())->files_updated, 0u);
}

TEST_F(HostileFolder, LargeFilesAreReadInChunksAndBoundedByTheFolderMaximum) {
  std::string big;
  for (int i = 1; big.size() < 3'000'000; ++i) big += "line " + std::to_string(i) + "\r\n";
  put("big.log", big);
  link();
  auto middle = read_linked_file(root.string(), "f1", "big.log", {.start_line = 10, .end_line = 12});
  ASSERT_TRUE(middle) << middle.error();
  EXPECT_EQ(middle->content, "10|line 10\n11|line 11\n12|line 12");
  EXPECT_EQ(middle->content_hash, linked_file_content_hash(big));
  EXPECT_EQ(middle->total_lines, static_cast<std::uint64_t>(std::count(big.begin(), big.end(), '\n')));
  auto whole = read_linked_file(root.string(), "f1", "big.log", {});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->truncated);
  EXPECT_EQ(whole->content.size(), 500000u);
  std::size_t width = std::to_string(whole->total_lines).size();
  EXPECT_TRUE(whole->content.starts_with(fmt::format("{:>{}}|line 1\n{:>{}}|line 2\n", 1, width, 2, width)));
  EXPECT_EQ(read_linked_file(root.string(), "f1", "big.log", {.include_raw = true}).error(), raw_too_large_text());
  // Through its folder, a file above the folder's maximum is read only as far
  // as the answer goes: lines are not counted past it and there is no hash.
  auto bounded = linked_folder_read_file("f1", "big.log", {.start_line = 10, .end_line = 12});
  ASSERT_TRUE(bounded) << bounded.error();
  EXPECT_EQ(bounded->content, middle->content);
  EXPECT_EQ(bounded->content_hash, "");
  EXPECT_TRUE(bounded->truncated);
  EXPECT_LT(bounded->total_lines, middle->total_lines);
  EXPECT_TRUE(bounded->hint.starts_with(
      fmt::format("LARGE FILE: {} bytes, above the folder's maximum file size of 2097152 bytes.", big.size())))
      << bounded->hint;
  // The single-file sync and the writer keep to the folder's maximum (2 MiB here).
  EXPECT_EQ(run_linked_folder_sync_file("f1", "big.log").error(), "Failed to read file: File too large");
  // A hash to check takes a read of the old text; a plain whole replacement
  // needs none.
  EXPECT_EQ(linked_folder_write_file("f1", {"big.log", "x", linked_file_content_hash(big), false, true, std::nullopt})
                .error(),
            "Failed to read file for conflict check: File too large");
  EXPECT_EQ(linked_folder_write_file("f1", {"big.log", "x", std::nullopt, false, true, std::string("h")}).error(),
            "Failed to read file for conflict check: File too large");
  EXPECT_EQ(linked_folder_delete_file("f1", "big.log", linked_file_content_hash(big), false).error(),
            "Failed to read file before delete: File too large");
  EXPECT_EQ(get("big.log"), big);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files WHERE relative_path = 'big.log'"), 0);
  auto replaced = linked_folder_write_file("f1", {"big.log", "x", std::nullopt, false, true, std::nullopt});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(replaced->applied);
  EXPECT_FALSE(replaced->diff);
  EXPECT_EQ(get("big.log"), "x");
}

// A folder the sync cannot list (here for want of file descriptors) is not
// a folder whose files are gone: the sync fails instead of dropping their
// rows and reporting success. Every limit from barely above what the process
// holds upwards is tried, so the test does not depend on how many
// descriptors the database or a listing takes.
TEST_F(HostileFolder, ASyncThatCannotListAFolderKeepsItsRows) {
  std::string level;
  for (int i = 0; i < 10; ++i) {
    level += fmt::format("l{}/", i);
    put(level + "f.md", fmt::format("level {}\n", i));
  }
  link();
  ASSERT_TRUE(run_linked_folder_sync("f1", std::chrono::steady_clock::now()));
  ASSERT_EQ(count("SELECT COUNT(*) FROM linked_folder_files"), 10);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto open_now = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  bool some_failed = false;
  for (rlim_t extra = 0; extra < 40; ++extra) {
    rlimit tight = saved;
    tight.rlim_cur = open_now + extra;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto sync = run_linked_folder_sync("f1", std::chrono::steady_clock::now());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (sync) {
      EXPECT_EQ(sync->total_files, 10u) << "with " << extra << " descriptors to spare";
      EXPECT_EQ(sync->files_removed, 0u) << "with " << extra << " descriptors to spare";
    } else {
      some_failed = true;
    }
    ASSERT_EQ(count("SELECT COUNT(*) FROM linked_folder_files"), 10) << "with " << extra << " descriptors to spare";
  }
  EXPECT_TRUE(some_failed);
}

// The page may allow a folder files of gigabytes; still no operation holds a
// file past the ceiling whole. The file is sparse: it costs no disk, only the
// reads that must not happen.
TEST_F(HostileFolder, AFolderAllowingHugeFilesStillReadsNoneWholePastTheCeiling) {
  put("huge.log", "line 1\nline 2\n");
  fs::resize_file(root / "huge.log", WHOLE_FILE_CEILING + 1);
  link();
  ASSERT_TRUE(db().execute("UPDATE linked_folders SET max_file_size = 10737418240 WHERE id = 'f1'"));
  auto failure = [](const auto& result) { return result ? std::string("(succeeded)") : result.error(); };
  const std::string too_large = "File too large";
  EXPECT_EQ(failure(run_linked_folder_sync_file("f1", "huge.log")), "Failed to read file: " + too_large);
  EXPECT_EQ(failure(linked_folder_write_file(
                "f1", {"huge.log", "x", std::string("0123456789abcdef"), false, true, std::nullopt})),
            "Failed to read file for conflict check: " + too_large);
  EXPECT_EQ(failure(linked_folder_delete_file("f1", "huge.log", std::string("0123456789abcdef"), false)),
            "Failed to read file before delete: " + too_large);
  auto read = linked_folder_read_file("f1", "huge.log", {.start_line = 1, .end_line = 2});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->content, "1|line 1\n2|line 2");
  EXPECT_EQ(read->content_hash, "");
  auto sync = run_linked_folder_sync("f1", std::chrono::steady_clock::now());
  ASSERT_TRUE(sync) << sync.error();
  EXPECT_EQ(sync->total_files, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files WHERE relative_path = 'huge.log' AND is_indexed = 0 "
                  "AND content_hash IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts"), 0);
  EXPECT_EQ(fs::file_size(root / "huge.log"), WHOLE_FILE_CEILING + 1);
}

TEST_F(HostileFolder, SearchesSeeEveryRowAndSayWhatTheyLeftOut) {
  for (int i = 0; i < 1600; ++i) put(fmt::format("d{:02}/n{:04}.md", i / 100, i), fmt::format("note {}\nneedle\n", i));
  put("d15/special-name.md", "no match here");
  link();
  ASSERT_TRUE(linked_folder_index("f1"));
  FsSearchArgs content{.path = "Notes", .mode = "content", .pattern = std::string("needle"),
                       .output = std::string("count"), .max_matches = 100000};
  auto all = search(content);
  EXPECT_EQ(all.metadata->at("totalMatches"), 1600);
  EXPECT_FALSE(all.metadata->contains("filesNotSearched"));

  FsSearchArgs find{.path = "Notes", .mode = "find", .find = std::string("special")};
  EXPECT_EQ(search(find).metadata->at("totalCount"), 1);
  auto hint = suggest_missing_file_hint("f1", "Notes", "special-name.md");
  ASSERT_TRUE(hint);
  EXPECT_NE(hint->find("Did you mean 'Notes/d15/special-name.md'"), std::string::npos) << *hint;

  // A bound that cuts says so, with the count left out.
  content.max_matches = 10;
  auto capped = search(content);
  EXPECT_EQ(capped.metadata->at("totalMatches"), 10);
  EXPECT_EQ(capped.metadata->at("truncated"), true);
  EXPECT_EQ(capped.metadata->at("filesNotSearched"), 1601 - 10);
  EXPECT_NE(capped.content->find("Search stopped early (maxMatches=10 reached): 1591 of 1601 files not searched"),
            std::string::npos)
      << *capped.content;

  set_content_search_budget(std::chrono::milliseconds(0));
  content.max_matches = 100000;
  auto out_of_time = search(content);
  set_content_search_budget(std::chrono::milliseconds(20'000));
  EXPECT_EQ(out_of_time.metadata->at("filesNotSearched"), 1601);
  EXPECT_NE(out_of_time.content->find("time budget"), std::string::npos) << *out_of_time.content;

  auto c = db();
  ASSERT_TRUE(c.execute("UPDATE linked_folders SET max_file_size = 10 WHERE id = 'f1'"));
  auto small = search(content);
  EXPECT_EQ(small.metadata->at("totalMatches"), 0);
  EXPECT_EQ(small.metadata->at("filesNotSearched"), 1601);
  EXPECT_NE(small.content->find("1601 files larger than the folder's maximum of 10 bytes were not searched."),
            std::string::npos)
      << *small.content;
}

// A literal is searched as text: its length is no expression's size.
TEST_F(HostileFolder, ALongLiteralIsSearchedAsText) {
  const std::string literal(100'000, 'q');
  put("long.md", "a\n" + literal + "!\n");
  put("short.md", "q\n");
  link();
  ASSERT_TRUE(linked_folder_index("f1"));
  auto r = search({.path = "Notes", .mode = "content", .pattern = literal, .output = std::string("list")});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.metadata->at("files"), json::Json::array({"long.md"}));
  EXPECT_EQ(r.metadata->at("totalMatches"), 1);
}

TEST_F(HostileFolder, BacktrackingPatternsAnswerWithAnErrorNotAFalseMiss) {
  // A "b" later in the line keeps the engine's quick "b is absent" exit
  // from hiding the backtracking.
  const std::string line = std::string(42, 'a') + "cb\n";
  put("a.md", line);
  link();
  ASSERT_TRUE(linked_folder_index("f1"));
  FsSearchArgs content{.path = "Notes", .mode = "content", .pattern = std::string("(a+)+b"),
                       .pattern_mode = std::string("regex")};
  auto r = search(content);
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("Pattern '(a+)+b' is too costly to match: ")) << *r.error;

  FsWriteArgs edit{.path = "Notes/a.md", .operation = "update", .content = std::string("x"),
                   .pattern = std::string("(a+)+b"), .pattern_mode = std::string("regex")};
  auto written = execute_fs_write(edit);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Pattern '(a+)+b' is too costly to match: ")) << written.error();
  EXPECT_EQ(get("a.md"), line);
}

TEST_F(HostileFolder, TheTimeBudgetHoldsInsideOneFile) {
  // Every line costs the engine much but stays below its limit: only the
  // budget can end the scan of this one file.
  std::string slow;
  for (int i = 0; i < 2000; ++i) slow += std::string(COSTLY_RUN, 'a') + "c\n";
  put("slow.md", slow);
  put("z.md", "after");
  link();
  ASSERT_TRUE(linked_folder_index("f1"));
  set_content_search_budget(std::chrono::milliseconds(200));
  FsSearchArgs content{.path = "Notes", .mode = "content", .pattern = std::string("(a+)+$"),
                       .pattern_mode = std::string("regex"), .output = std::string("count")};
  auto started = std::chrono::steady_clock::now();
  auto r = search(content);
  auto took = std::chrono::steady_clock::now() - started;
  set_content_search_budget(std::chrono::milliseconds(20'000));
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_NE(r.content->find("Search stopped early (time budget of 200 ms used up): 1 of 2 files not searched"),
            std::string::npos)
      << *r.content;
  EXPECT_NE(r.content->find("'slow.md' was searched only up to line "), std::string::npos) << *r.content;
}

TEST_F(HostileFolder, AFolderGoneDuringIndexingIsNoCompleteIndex) {
  for (int i = 0; i < 3000; ++i) put(fmt::format("n{:04}.md", i), "x");
  link();
  auto indexed = index_while_the_root_moves();
  ASSERT_FALSE(indexed);
  EXPECT_EQ(indexed.error(), "Folder root no longer exists: " + root.string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folders WHERE id = 'f1' AND last_indexed_at IS NULL"), 1);

  // A folder unlinked meanwhile: its rows cannot be written, its counters
  // have no row to go to. Neither run is complete.
  fs::rename(files.path() / "moved", root);
  fs::path empty = files.path() / "empty";
  fs::create_directories(empty);
  for (const fs::path& folder : {root, empty}) {
    auto gone = run_linked_folder_index(folder.string(), {}, {}, "unlinked", 2097152);
    ASSERT_FALSE(gone) << folder;
    EXPECT_EQ(gone.error(), "Linked folder not found: unlinked");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files WHERE folder_id = 'unlinked'"), 0);
}

// Folders deleted while the walk runs are skipped, and the walk goes on to
// the rest: nothing after them is lost.
TEST_F(HostileFolder, TheWalkSkipsFoldersThatVanishAndGoesOn) {
  for (const char* name : {"a/1.md", "b/2.md", "b/deep/3.md", "c/4.md", "c/sub/5.md", "d/6.md"}) put(name, "x");
  std::vector<std::string> seen;
  auto walked = walk_folder_tree(root, 10, [&](const WalkEntry& entry) {
    std::string relative = entry.path.lexically_relative(root).generic_string();
    seen.push_back(relative);
    // Listed already, gone before they are entered.
    if (relative == "a") fs::remove_all(root / "b");
    if (relative == "c") fs::remove_all(root / "c" / "sub");
    return true;
  });
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/1.md", "c", "c/4.md", "d", "d/6.md"}));

  // Stopping early is no failure; a root that cannot be listed is one.
  int visits = 0;
  EXPECT_TRUE(walk_folder_tree(root, 10, [&](const WalkEntry&) { return ++visits < 2; }));
  EXPECT_EQ(visits, 2);
  auto missing = walk_folder_tree(root / "none", 10, [](const WalkEntry&) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to list folder " + (root / "none").string() + ": No such file or directory");
}

// An index that fails leaves the one before it in place.
TEST_F(HostileFolder, AFailedIndexKeepsTheOldOne) {
  // Enough files that the run outlasts the move by far.
  for (int i = 0; i < 1000; ++i) put(fmt::format("d{:02}/n{:04}.md", i % 20, i), "kept words");
  link();
  ASSERT_TRUE(linked_folder_index("f1"));
  ASSERT_EQ(indexed_paths().size(), 1000u);
  auto indexed = index_while_the_root_moves();
  ASSERT_FALSE(indexed);
  EXPECT_EQ(indexed.error(), "Folder root no longer exists: " + root.string());
  EXPECT_EQ(indexed_paths().size(), 1000u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM linked_folder_files_fts WHERE linked_folder_files_fts MATCH 'kept'"), 1000);

  // Nor does a sync that saw only part of the folder drop the rest.
  fs::rename(files.path() / "moved", root);
  auto synced = while_the_root_moves([] { return run_linked_folder_sync("f1", std::chrono::steady_clock::now()); });
  ASSERT_FALSE(synced) << synced->files_removed << " rows removed";
  EXPECT_EQ(synced.error(), "Folder path no longer exists: " + root.string());
  EXPECT_EQ(indexed_paths().size(), 1000u);
}

TEST_F(HostileFolder, EditsRefuseBytesThatAreNotUtf8) {
  const std::string latin = "caf\xe9\nsecond\n";
  const std::string binary("\x89PNG\r\n\x1a\n\x00\xff\xfe\nend\n", 16);
  put("latin.md", latin);
  put("blob.md", binary);
  link();
  FsWriteArgs lines{.path = "Notes/latin.md", .operation = "update", .content = std::string("x"),
                    .lines = std::string("2"), .line_match = std::string("second")};
  FsWriteArgs pattern{.path = "Notes/blob.md", .operation = "update", .content = std::string("END"),
                      .pattern = std::string("end")};
  for (const auto& edit : {lines, pattern}) {
    auto r = execute_fs_write(edit);
    ASSERT_FALSE(r) << edit.path;
    EXPECT_TRUE(r.error().starts_with("Cannot edit: the file is not valid UTF-8 text.")) << r.error();
  }
  EXPECT_EQ(get("latin.md"), latin);
  EXPECT_EQ(get("blob.md"), binary);
}

TEST_F(HostileFolder, WritePathsNamesAndLinks) {
  link();
  // A NUL cuts nothing short: the whole path is refused.
  EXPECT_EQ(write_linked_file(root.string(), {std::string("a\0b.md", 6), "x", std::nullopt, false, true, std::nullopt})
                .error(),
            "Invalid path: null byte detected");
  EXPECT_FALSE(fs::exists(root / "a"));
  // The longest name the system allows is written (the temporary name stays short).
  std::string long_name(250, 'n');
  auto written = write_linked_file(root.string(), {long_name, "long", std::nullopt, false, true, std::nullopt});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(get(long_name), "long");
  // Deleting a link removes the link, not the file it names.
  put("real.md", "real");
  fs::create_symlink("real.md", root / "alias.md");
  ASSERT_TRUE(delete_linked_file(root.string(), "alias.md", linked_file_content_hash("real"), false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "alias.md")));
  EXPECT_EQ(get("real.md"), "real");

  // After the tool's own edit, the next edit without a checksum goes through.
  put("n.md", "one\ntwo\n");
  ASSERT_TRUE(execute_fs_read({"Notes/n.md", {}, {}, {}, {}}));
  FsWriteArgs first{.path = "Notes/n.md", .operation = "update", .content = std::string("ONE"),
                    .lines = std::string("1"), .line_match = std::string("one")};
  ASSERT_TRUE(execute_fs_write(first)->success);
  FsWriteArgs second{.path = "Notes/n.md", .operation = "update", .content = std::string("TWO"),
                     .lines = std::string("2"), .line_match = std::string("two")};
  auto again = execute_fs_write(second);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success) << again->error.value_or("");
  EXPECT_EQ(get("n.md"), "ONE\nTWO\n");
}

}  // namespace
}  // namespace zarvo::commands::linked_folders
