/*
 * Drives the read, search and write tools as plain functions against a temporary linked folder, a
 * documents table and an uploads directory, and compares the answers down to their wording. A test
 * first puts files and then links and indexes the folder, or stores uploads; after that it makes
 * calls through the fixture's run helper and looks at both the JSON answer and the bytes left on
 * disk. Linked files are addressed below the folder's mount name, uploads below uploads/ or docs/.
 * Calls made through run share one context and cancellation token, and the artifact mount is
 * shared by the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "commands/agent/core/fs_tools/artifact_mount.h"
#include "commands/agent/core/fs_tools/fs_tools.h"
#include "commands/documents/document_library.h"
#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/folder_records.h"
#include "framework/application.h"
#include "framework/cancellation.h"
#include "linked_folders/linked_folders_fixture.h"
#include "util/utf8.h"

namespace zarvo::commands::agent::core::fs_tools {
namespace {

namespace fs = std::filesystem;
using linked_folders::LinkedFolderTest;

// Adds an application, an uploads directory and a tool executor to the linked folder fixture.
// Order matters among the members: app is declared before executor, so it is destroyed after it,
// and the executor's pointer to the application handle stays valid for as long as the executor
// lives.
class FsToolsTest : public LinkedFolderTest {
 protected:
  void SetUp() override {
    LinkedFolderTest::SetUp();
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    // Created only after XDG_DATA_HOME points to the temporary home. The tools then find uploads
    // below home/zarvo-fs-test, which is the path kept in app_data.
    app = std::make_unique<framework::Application>(framework::AppConfig{"zarvo-fs-test", "Zarvo", "0"}, 1, 1);
    executor.app = &app->handle();
    app_data = home.path() / "zarvo-fs-test";
    // Starts each test without an artifact mount, which the artifact test relies on for its first
    // check.
    set_artifact_mount({});
  }
  // The mount outlives the fixture, and its callbacks may capture a test's local variables by
  // reference. Clearing it keeps a later call from reaching variables that are gone.
  void TearDown() override { set_artifact_mount({}); }

  using Tool = NativeToolResult (*)(NativeToolInvocation&);
  // Builds one call and runs the tool on it. The assistant is written into the shared context each
  // time, so leaving it out means "no assistant" and not "the one from the last call". Because of
  // that write, run must not be used from several threads at once.
  NativeToolResult run(Tool tool, json::Json args, std::optional<std::string> assistant = std::nullopt,
                       std::string name = "") {
    context.assistant_id = std::move(assistant);
    NativeToolInvocation call{executor, name, std::move(args), "call-1", context};
    call.token = token;
    if (call.tool_name.empty()) {
      // The name is worked out from the function pointer unless the caller gives one, as the
      // refusal test does to call the write tool under the name zarvo_fs_patch.
      call.tool_name = tool == &run_fs_read_tool ? "zarvo_fs_read" : tool == &run_fs_search_tool ? "zarvo_fs_search"
                                                                                                 : "zarvo_fs_write";
    }
    return tool(call);
  }
  // Falls back to the whole JSON when the answer has no content, as with many errors. A check that
  // some text is absent therefore covers the complete output in that case.
  static std::string text_of(const NativeToolResult& r) {
    return r.output.contains("content") ? r.output["content"][0]["text"].get<std::string>() : r.output.dump();
  }
  // Links the folder under the mount name "notes" and indexes what is on disk at that moment, so
  // files have to be put before this call. A failed ASSERT in here ends only the helper, not the
  // test that called it.
  void indexed_folder(bool writable = true) {
    link("f1", writable, {}, {}, "notes");
    ASSERT_TRUE(linked_folders::linked_folder_index("f1"));
  }
  // An upload stored below app/uploads, assigned as `assigned_to`.
  void upload(const std::string& id, const std::string& name, const std::string& bytes,
              const std::string& assigned_to, const std::string& mime = "text/plain") {
    // The file is written first and the row after it. The row stores the path relative to the
    // application's data directory, and assigned_to is JSON text such as ["a1"].
    fs::create_directories(app_data / "app" / "uploads");
    std::ofstream(app_data / "app" / "uploads" / name, std::ios::binary) << bytes;
    auto c = db();
    documents::CreateDocumentArgs a{id, name, name, mime, "app/uploads/" + name, static_cast<std::int64_t>(bytes.size())};
    a.assigned_to = assigned_to;
    ASSERT_TRUE(documents::create_document(c, a));
    // Newest first is by creation time: each upload is a minute newer.
    ASSERT_TRUE(c.execute("UPDATE documents SET created_at = ?2 WHERE id = ?1", id,
                          fmt::format("2026-01-01T00:{:02}:00Z", ++uploads)));
  }
  // Counts uploads within one test and becomes the minute of created_at: the first upload gets
  // 00:01:00, the second 00:02:00. The value stays a valid time only below 60 uploads.
  int uploads = 0;

  testing::TempDir home;
  fs::path app_data;
  std::unique_ptr<framework::Application> app;
  AppToolExecutor executor;
  ToolCallContext context;
  const framework::CancellationToken* token = nullptr;  // the call's, as the executor hands it
};

// The shown text and the raw text differ on purpose. The first carries line numbers and has no
// final line break, the second is the exact slice of the file, "three\nfour\n". The leading slash
// in the path is accepted and echoed.
TEST_F(FsToolsTest, ReadGivesNumberedRangeRawTextAndHash) {
  put("todo.md", "one\ntwo\nthree\nfour\n");
  indexed_folder();
  auto r = run(run_fs_read_tool, {{"path", "/notes/todo.md"}, {"lines", "3-4"}});
  ASSERT_FALSE(r.is_error) << r.output.dump();
  EXPECT_EQ(text_of(r), "File: /notes/todo.md (lines 3-4 of 4)\n3|three\n4|four");
  const auto& data = r.output["structuredContent"]["data"];
  EXPECT_EQ(data["rawContent"], "three\nfour\n");
  EXPECT_EQ(data["metadata"]["contentHash"].get<std::string>().size(), 16u);
  EXPECT_EQ(r.output["metadata"], data["metadata"]);
  EXPECT_EQ(r.output["structuredContent"]["action"], "zarvo_fs_read");
}

// The file has 13 bytes in two short lines and 20000 lines of 41 bytes, 820,013 in all. Reading it
// whole is refused, but a range is measured by its own size, while totalLines still counts the
// whole file: 2 + 20000 = 20002.
TEST_F(FsToolsTest, RangedReadOfALargeFileGetsTheRangesRawText) {
  std::string big;
  big += "first\nsecond\n";
  for (int i = 0; i < 20000; ++i) big += std::string(40, 'x') + "\n";
  put("big.txt", big);
  indexed_folder();
  auto ranged = run(run_fs_read_tool, {{"path", "notes/big.txt"}, {"lines", "1-2"}});
  ASSERT_FALSE(ranged.is_error) << ranged.output.dump();
  EXPECT_EQ(ranged.output["structuredContent"]["data"]["rawContent"], "first\nsecond\n");
  EXPECT_EQ(ranged.output["metadata"]["totalLines"], 20002);
  auto whole = run(run_fs_read_tool, {{"path", "notes/big.txt"}});
  ASSERT_TRUE(whole.is_error);
  EXPECT_TRUE(whole.output["error"].get<std::string>().starts_with("RAW_TOO_LARGE")) << whole.output.dump();
}

TEST_F(FsToolsTest, ReadRefusalsAndFailures) {
  put("a.md", "a\n");
  indexed_folder();
  struct Case {
    json::Json args;
    json::Json output;
  };
  // Outputs are compared whole, so the hints are fixed too. A mode key is refused even when its
  // value is null. "Makefile" has no extension and is answered as if it were a directory, while
  // "missing.md" gets the not-found answer; its hint spells the mount "notes" although the call
  // wrote "NOTES".
  const Case cases[] = {
      {{{"path", "notes/a.md"}, {"mode", nullptr}},
       {{"error", "zarvo_fs_read does not accept mode. Use zarvo_fs_search for list/find/content search."}}},
      {json::Json::object(),
       {{"error", "Path must point to a file."},
        {"hint", "Use zarvo_fs_search(path=\".\", mode=\"list\") to list mounts."}}},
      {{{"path", "notes/a.md"}, {"find", "x"}},
       {{"error", "zarvo_fs_read does not support name search."},
        {"hint", "Use zarvo_fs_search(path=\"<mount>/\", mode=\"find\", find=\"...\")."}}},
      {{{"path", "notes/Makefile"}},
       {{"error", "Path must point to a file."},
        {"hint", "Use zarvo_fs_search(path=\"<mount>/\", mode=\"list\") to browse directories."}}},
      {{{"path", "NOTES/missing.md"}},
       {{"error",
         "File or directory 'missing.md' not found. Use zarvo_fs_search with mode=\"list\" to explore mounts or "
         "mode=\"find\" to locate a filename."},
        {"hint", "Use zarvo_fs_search(path=\"notes/\", mode=\"find\", find=\"missing.md\") to locate the file."}}},
  };
  for (const auto& c : cases) {
    auto r = run(run_fs_read_tool, c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.output, c.output) << c.args.dump();
  }
  // Unlike the answers in the table, this one also carries a structured error code.
  auto traversal = run(run_fs_read_tool, {{"path", "notes/../secret.txt"}});
  EXPECT_EQ(traversal.output["error"], "Path traversal not allowed: '..' detected in path");
  EXPECT_EQ(traversal.output["structuredContent"]["code"], "TOOL_ERROR");
  auto unknown = run(run_fs_read_tool, {{"path", "x/y.md"}});
  EXPECT_EQ(unknown.output["error"], "Mount not found for path 'x/y.md'. Available mounts: notes");
}

TEST_F(FsToolsTest, SearchListsMountsFilesAndFinds) {
  put("a.md", "x");
  put("sub/b.MD", "y");
  put("sub/c.txt", "z");
  indexed_folder(false);
  // An empty path means the root and is reported as ".", and the mode is read without regard to
  // case. The file count of the mount comes from the index: a.md, sub/b.MD and sub/c.txt.
  auto root = run(run_fs_search_tool, {{"path", ""}, {"mode", "LIST"}});
  ASSERT_FALSE(root.is_error) << root.output.dump();
  EXPECT_EQ(text_of(root),
            "Available mounts:\n- notes (3 files)\n- docs (assistant documents and saved artifacts, writable where "
            "applicable)\n- artifacts (saved generated artifacts, writable)");
  EXPECT_EQ(root.output["structuredContent"]["data"]["path"], ".");
  auto root_find = run(run_fs_search_tool, {{"path", "."}, {"mode", "find"}});
  EXPECT_TRUE(root_find.is_error);
  EXPECT_EQ(root_find.output["error"], "Root path only supports mode=\"list\".");

  // The type filter ignores case, so "md" keeps b.MD and drops c.txt. The total of 2 is counted
  // after filtering. Modification times are asked for with details.
  auto listed = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "list"}, {"types", {"md"}}, {"details", true}});
  ASSERT_FALSE(listed.is_error) << listed.output.dump();
  EXPECT_EQ(text_of(listed), "Contents of 'notes/':\n- a.md\n- sub/b.MD");
  EXPECT_EQ(listed.output["totalCount"], 2);
  EXPECT_TRUE(listed.output["entries"][0].contains("mtimeMs"));

  // The search text "B.md" differs in case from the stored name in both parts and still finds it;
  // the answer keeps the spelling of the file.
  auto found = run(run_fs_search_tool, {{"path", "notes"}, {"mode", "find"}, {"find", "B.md"}});
  EXPECT_EQ(text_of(found), "Found 1 files matching 'B.md' in 'notes':\n- sub/b.MD");
  auto none = run(run_fs_search_tool, {{"path", "notes"}, {"mode", "find"}, {"find", "zzz"}});
  EXPECT_EQ(text_of(none), "No files matching 'zzz' found in 'notes'");
  EXPECT_EQ(run(run_fs_search_tool, {{"path", "notes"}}).output["error"], "mode is required (list | find | content)");
  EXPECT_EQ(run(run_fs_search_tool, {{"path", "notes"}, {"mode", "find"}}).output["error"],
            "mode=\"find\" requires find parameter");
  EXPECT_EQ(run(run_fs_search_tool, {{"path", "notes"}, {"mode", "grep"}}).output["error"],
            "Unknown mode. Use list, find, or content.");
}

// A find answers from the whole index, not from its first page: a file the
// listing orders after the first hundred is found, and a find cut by
// maxFiles says how many more matched.
TEST_F(FsToolsTest, FindLooksAtEveryIndexedFile) {
  // Names run from a000 to a119, and z/target.md sorts behind all of them. That puts it beyond a
  // first page of one hundred.
  for (int i = 0; i < 120; ++i) put(fmt::format("a{:03}.md", i), "x");
  put("z/target.md", "y");
  indexed_folder(false);
  auto found = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "find"}, {"find", "target"}});
  ASSERT_FALSE(found.is_error) << found.output.dump();
  EXPECT_EQ(text_of(found), "Found 1 files matching 'target' in 'notes/':\n- z/target.md");
  // The pattern fits a100 to a119, which is 20 files. Two are shown because of maxFiles, and
  // matchedCount still gives the full 20.
  auto cut = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "find"}, {"find", "a1*"}, {"maxFiles", 2}});
  ASSERT_FALSE(cut.is_error) << cut.output.dump();
  EXPECT_EQ(text_of(cut),
            "Found 2 files matching 'a1*' in 'notes/':\n- a100.md\n- a101.md\nShowing the first 2 of 20 matching "
            "files; raise maxFiles to see more.");
  EXPECT_EQ(cut.output["structuredContent"]["data"]["matchedCount"], 20);
  // A range that runs backwards is not a valid pattern and has to end in an error. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "find"}, {"find", "[z-a]"}}).output["error"]
                .get<std::string>()
                .rfind("Invalid find pattern: ", 0),
            0u);
}

TEST_F(FsToolsTest, ContentSearchShapesAndErrors) {
  std::string seven;
  for (int i = 1; i <= 7; ++i) seven += "cat line " + std::to_string(i) + "\n";
  put("a.md", seven);
  put("b.md", "concatenate\n- [ ] open task\n");
  indexed_folder();
  // The whole-word option keeps "concatenate" in b.md from matching, yet b.md still counts as
  // searched. The readable text lists five matches per file, so of seven the last two are only
  // counted.
  auto full = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}, {"pattern", "cat"},
                                       {"wholeWord", true}, {"context", 1}});
  ASSERT_FALSE(full.is_error) << full.output.dump();
  EXPECT_EQ(text_of(full),
            "Search results for 'cat' in 'notes/':\nFound 7 matches in 1 files\n\n### a.md\n  L1: cat line 1\n  L2: "
            "cat line 2\n  L3: cat line 3\n  L4: cat line 4\n  L5: cat line 5\n  ... and 2 more matches");
  const auto& results = full.output["structuredContent"]["data"]["results"];
  EXPECT_EQ(results["filesSearched"], 2);
  EXPECT_EQ(results["matches"][0]["matches"][0]["contextBefore"], json::Json::array());
  EXPECT_EQ(results["matches"][0]["matches"][0]["contextAfter"], json::Json::array({"cat line 2"}));

  // Needs no pattern: the preset brings its own and finds the "- [ ]" line in b.md.
  auto tasks = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}, {"preset", "tasks_open"},
                                        {"output", "count"}});
  EXPECT_EQ(text_of(tasks), "Found 1 matches in 1 files");
  auto limited = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}, {"pattern", "cat"},
                                          {"maxMatches", 2}, {"output", "list"}});
  // The cap of 2 is already used up inside a.md, so b.md is not listed although "concatenate"
  // holds the pattern and whole words were not asked for.
  EXPECT_TRUE(text_of(limited).starts_with("Found matches in 1 files:\na.md")) << text_of(limited);
  EXPECT_NE(text_of(limited).find("maxMatches=2"), std::string::npos) << "a cut search says so";
  // The cap under the name the schema offers.
  auto offered = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}, {"pattern", "cat"},
                                          {"maxResults", 2}, {"output", "list"}});
  EXPECT_EQ(text_of(offered), text_of(limited));

  EXPECT_EQ(run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}, {"preset", "nope"}}).output["error"],
            "Unknown preset: nope");
  // An unclosed group is invalid as a regular expression. The message goes on with a detail that
  // is left unchecked, hence the prefix test.
  auto bad = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}, {"pattern", "("}, {"patternMode", "regex"}});
  EXPECT_TRUE(bad.output["error"].get<std::string>().starts_with("Invalid pattern: ")) << bad.output.dump();
  EXPECT_EQ(run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}}).output["error"],
            "mode=\"content\" requires pattern or preset");
}

// A cancelled call stops its walk over the folder instead of searching on:
// no file is searched, nothing is answered as found.
TEST_F(FsToolsTest, ACancelledContentSearchStopsWithoutSearching) {
  for (int i = 0; i < 40; ++i) put(fmt::format("f{:02}.md", i), "cat\n");
  indexed_folder();
  framework::CancellationToken cancelled;
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancelled.cancel();
  // run copies this pointer into the call, so the token must live for as long as runs are made
  // with it.
  token = &cancelled;
  for (const char* output : {"full", "count"}) {
    SCOPED_TRACE(output);
    auto found = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}, {"pattern", "cat"}, {"output", output}});
    EXPECT_TRUE(found.is_error) << found.output.dump().substr(0, 300);
    EXPECT_EQ(found.output["error"], "Search cancelled");
  }
  // The same search with a token that is not cancelled finds all 40 files. This shows that the
  // cancel stopped the earlier calls, and not the folder or the pattern.
  framework::CancellationToken live;
  token = &live;
  auto found = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}, {"pattern", "cat"}, {"output", "count"}});
  EXPECT_EQ(text_of(found), "Found 40 matches in 40 files");
}

// A common word asked for with a large maxMatches: every match is counted,
// but only the first thousand come back with their lines, and the answer
// says how many it left out.
TEST_F(FsToolsTest, ContentSearchShowsAThousandMatchesAndCountsTheRest) {
  std::string many;
  for (int i = 0; i < 1005; ++i) many += "cat\n";
  put("a.md", many);
  put("b.md", "one cat\n");
  indexed_folder();
  // Asks for far more than the cap of 1000 shown matches. The 1005 lines of a.md use it up alone,
  // so the one match in b.md is counted but not listed, which gives 1006 matches in 2 files.
  auto found = run(run_fs_search_tool, {{"path", "notes/"}, {"mode", "content"}, {"pattern", "cat"},
                                        {"maxMatches", 100000}, {"context", 0}});
  ASSERT_FALSE(found.is_error) << found.output.dump().substr(0, 500);
  const auto& results = found.output["structuredContent"]["data"]["results"];
  EXPECT_EQ(results["totalMatches"], 1006);
  EXPECT_EQ(results["filesMatched"], 2);
  ASSERT_EQ(results["matches"].size(), 1u) << "b.md's match lies past the cap";
  EXPECT_EQ(results["matches"][0]["matches"].size(), 1000u);
  // matchCount is the true number for the file, five more than the entries listed beside it.
  EXPECT_EQ(results["matches"][0]["matchCount"], 1005);
  EXPECT_EQ(results["matchesShown"], 1000);
  EXPECT_EQ(results["truncated"], true);
  EXPECT_NE(text_of(found).find("Found 1006 matches in 2 files"), std::string::npos) << text_of(found);
  EXPECT_NE(text_of(found).find("Showing the first 1000 of 1006 matches; the others are only counted."),
            std::string::npos)
      << text_of(found);
}

// A linked docs folder longer than one listing page, a text past the
// reader's 500 KB limit with the word near its end, a file grown past the
// folder's maximum and one that is no longer a regular file: the docs/ search
// and find look at every row, and the answer says what each bound left out.
TEST_F(FsToolsTest, DocsSearchSeesTheWholeLinkedFolderAndSaysWhatItLeftOut) {
  for (int i = 0; i < 1510; ++i) put(fmt::format("a{:04}.md", i), "x\n");
  put("big.md", std::string(600'000, 'y') + "\nneedle at the end\n");
  put("grown.md", "needle\n");
  put("pipe.md", "needle\n");
  put("zz/last.md", "the needle\n");
  link("f1", true, {}, {}, "docs");
  ASSERT_TRUE(linked_folders::linked_folder_index("f1"));
  // Changed after indexing, so the index still holds a row for the small file. The search has to
  // measure the file as it is now: 2,200,000 bytes against a maximum of 2,097,152.
  put("grown.md", std::string(2'200'000, 'n'));
  fs::remove(root / "pipe.md");
  // Opening a named pipe for reading blocks until someone opens it for writing, and nobody does
  // here. A search that opened it like a normal file would hang.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  upload("d1", "notes.txt", "a needle in an upload\n", R"(["a1"])");

  auto found = run(run_fs_search_tool, {{"path", "docs/"}, {"mode", "content"}, {"pattern", "needle"}}, "a1");
  ASSERT_FALSE(found.is_error) << found.output.dump();
  // Of the four files and one upload that held the word, three are found. grown.md is too large
  // and pipe.md cannot be read, and each gets its own sentence.
  EXPECT_EQ(text_of(found),
            "Found 3 matches in 3 assistant file(s)\n1 files larger than the folder's maximum of 2097152 bytes were "
            "not searched.\n1 files could not be read and were skipped.");
  const auto& results = found.output["searchResults"];
  EXPECT_EQ(results["matches"],
            json::Json::parse(R"([
              {"file": "docs/big.md", "canonicalPath": "docs/big.md", "source": "linked-folder",
               "matches": [{"line": 2, "text": "needle at the end"}]},
              {"file": "docs/zz/last.md", "canonicalPath": "docs/zz/last.md", "source": "linked-folder",
               "matches": [{"line": 1, "text": "the needle"}]},
              {"file": "docs/uploads/notes.txt", "canonicalPath": "uploads/notes.txt", "source": "upload",
               "matches": [{"line": 1, "text": "a needle in an upload"}]}])"));
  // One file too large and one unreadable make 2. Neither counts as truncation, which is kept for
  // searches stopped by a bound on their number.
  EXPECT_EQ(results.value("filesNotSearched", json::Json()), 2);
  EXPECT_EQ(results.value("truncated", json::Json()), false);

  // maxFiles counts the items of all sources together; the cut is named in both.
  auto cut = run(run_fs_search_tool,
                 {{"path", "docs/"}, {"mode", "content"}, {"pattern", "needle"}, {"maxFiles", 3}}, "a1");
  // The folder has 1510 + 4 = 1514 rows. The first three use up maxFiles, which leaves 1511 of
  // them and the one upload, together the 1512 reported below.
  EXPECT_EQ(text_of(cut),
            "Found 0 matches in 0 assistant file(s)\nSearch stopped early (maxFiles=3 reached): 1511 of 1514 files not "
            "searched; matches there are not shown.\nSearch stopped early (maxFiles=3 reached): 1 of 1 uploads and "
            "artifacts not searched; matches there are not shown.");
  EXPECT_EQ(cut.output["searchResults"].value("filesNotSearched", json::Json()), 1512);
  EXPECT_EQ(cut.output["searchResults"].value("truncated", json::Json()), true);

  auto last = run(run_fs_search_tool, {{"path", "docs/"}, {"mode", "find"}, {"find", "LAST"}}, "a1");
  EXPECT_EQ(text_of(last), "Found 1 assistant files matching 'LAST':\n- docs/zz/last.md");

  // The listing too: every row, past the folder listing's page, unless
  // maxFiles stops it, and then it says so.
  auto listed = run(run_fs_search_tool, {{"path", "docs/"}, {"mode", "list"}}, "a1");
  ASSERT_FALSE(listed.is_error) << listed.output.dump().substr(0, 500);
  // 1514 folder rows and one upload. The folder comes first, so index 1513 is its last row.
  EXPECT_EQ(listed.output["entries"].size(), 1515u);
  EXPECT_EQ(listed.output["entries"][1513]["path"], "docs/zz/last.md");
  // The key is absent, not false, when a listing is complete; value() then returns the null
  // default.
  EXPECT_EQ(listed.output.value("truncated", json::Json()), json::Json());
  EXPECT_TRUE(text_of(listed).ends_with("- docs/zz/last.md\n- docs/uploads/notes.txt")) << text_of(listed).substr(0, 200);
  auto short_list = run(run_fs_search_tool, {{"path", "docs/"}, {"mode", "list"}, {"maxFiles", 1500}}, "a1");
  // In a listing maxFiles bounds the linked folder alone: 1500 rows and then the upload make 1501.
  // A content search counts both together, as shown above.
  EXPECT_EQ(short_list.output["entries"].size(), 1501u) << "the upload is listed after the cut folder";
  EXPECT_EQ(short_list.output["truncated"], true);
  EXPECT_NE(text_of(short_list).find("Listed the first 1500 of 1514 files of the linked docs folder (maxFiles=1500)."),
            std::string::npos)
      << text_of(short_list).substr(text_of(short_list).size() - 300);
}

TEST_F(FsToolsTest, WriteEditsByLinesGuardedByLineMatchAndHash) {
  put("todo.md", "one\ntwo\nthree\n");
  indexed_folder();
  auto read = run(run_fs_read_tool, {{"path", "notes/todo.md"}});
  const std::string hash = read.output["metadata"]["contentHash"];
  // The line number and its text are right, so nothing but the outdated hash can be the reason for
  // the refusal.
  auto stale = run(run_fs_write_tool, {{"path", "notes/todo.md"}, {"lines", "2"}, {"lineMatch", "two"},
                                       {"content", "2"}, {"expectedHash", "0000000000000000"}});
  ASSERT_TRUE(stale.is_error);
  EXPECT_TRUE(stale.output["error"].get<std::string>().starts_with("CONFLICT: ")) << stale.output.dump();
  auto wrong_line = run(run_fs_write_tool, {{"path", "notes/todo.md"}, {"lines", "2"}, {"lineMatch", "one"},
                                            {"content", "2"}});
  EXPECT_TRUE(wrong_line.is_error);
  EXPECT_EQ(get("todo.md"), "one\ntwo\nthree\n");

  // Spaces around the guard text are ignored when it is compared. The preview reports applied as
  // false and leaves the file as it was.
  auto dry = run(run_fs_write_tool, {{"path", "notes/todo.md"}, {"lines", "2"}, {"lineMatch", " two "},
                                     {"content", "2"}, {"dryRun", true}, {"expectedHash", hash}});
  ASSERT_FALSE(dry.is_error) << dry.output.dump();
  EXPECT_TRUE(text_of(dry).starts_with("DRY RUN preview for: notes/todo.md\n\n")) << text_of(dry);
  EXPECT_EQ(dry.output["metadata"]["applied"], false);
  EXPECT_EQ(get("todo.md"), "one\ntwo\nthree\n");

  // The hash read at the start is still good, since neither the refusals nor the dry run wrote
  // anything. The answer repeats the path as the caller spelled it, here with a capital N.
  auto written = run(run_fs_write_tool, {{"path", "Notes/todo.md"}, {"lines", "2"}, {"lineMatch", "two"},
                                         {"content", "2"}, {"expectedHash", hash}});
  ASSERT_FALSE(written.is_error) << written.output.dump();
  EXPECT_EQ(text_of(written), "Written: Notes/todo.md");
  EXPECT_EQ(written.output["structuredContent"]["data"]["operation"], "update");
  EXPECT_EQ(get("todo.md"), "one\n2\nthree\n");

  // The blank in the fuzzy pattern also matches a line break: "2 three" finds "2\nthree", and both
  // lines are replaced by one.
  auto fuzzy = run(run_fs_write_tool, {{"path", "notes/todo.md"}, {"pattern", "2 three"}, {"patternMode", "fuzzy"},
                                       {"content", "two-three"}});
  ASSERT_FALSE(fuzzy.is_error) << fuzzy.output.dump();
  EXPECT_EQ(get("todo.md"), "one\ntwo-three\n");
}

TEST_F(FsToolsTest, WriteRefusalsLeaveTheFileAlone) {
  put("a.md", "a\nb\n");
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. An editor that decoded and rewrote the text
  // would change them even when the edit is on another line.
  put("bin.txt", std::string("ok\n\xff\xfe\n", 6));
  indexed_folder();
  // Called under another tool name to show that the message and the structured fields use it. The
  // call gives no operation, and the answer reports it as "update".
  auto missing = run(run_fs_write_tool, {{"path", "notes/a.md"}, {"action", "insert_after"}}, std::nullopt,
                     "zarvo_fs_patch");
  ASSERT_TRUE(missing.is_error);
  EXPECT_EQ(missing.output["code"], "missing_required_parameter");
  EXPECT_EQ(missing.output["error"],
            "Missing required parameter `content` for zarvo_fs_patch operation=\"update\" action=\"insert_after\".");
  EXPECT_EQ(missing.output["structuredContent"]["patchAction"], "insert_after");

  struct Case {
    json::Json args;
    std::string error;
  };
  // Some of these guard against an edit larger than intended. A null pattern is refused instead of
  // being treated as absent, which would turn the edit into a replacement of the whole file; an
  // insert that does not say where it applies is refused for a like reason.
  const Case cases[] = {
      {{{"content", "x"}}, "path is required"},
      {{{"path", "notes/a.md"}, {"operation", "create"}, {"content", "x"}},
       "A file already exists at this path. Use operation=\"update\" instead."},
      {{{"path", "notes/a.md"}, {"operation", "delete"}},
       "expectedHash is required for file deletion. Re-read the file and retry."},
      {{{"path", "notes/a.md"}, {"pattern", nullptr}, {"content", "x"}}, "pattern must be a string"},
      {{{"path", "notes/a.md"}, {"lines", 10}, {"lineMatch", "a"}, {"content", "x"}},
       "lines must be a string like \"10\" or \"10-15\""},
      {{{"path", "notes/a.md"}, {"action", "insert_before"}, {"content", "x"}},
       "action=\"insert_before\" needs lines (with lineMatch) or pattern to say where it applies. To replace the "
       "whole file, use action=\"replace\" with the full content."},
      {{{"path", "notes/bin.txt"}, {"pattern", "ok"}, {"content", "OK"}},
       "Cannot edit: the file is not valid UTF-8 text. Line and pattern edits would corrupt its bytes; replace the "
       "whole file with content instead."},
  };
  for (const auto& c : cases) {
    auto r = run(run_fs_write_tool, c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.output["error"], c.error) << c.args.dump();
  }
  // Checked once after all the cases: any of them that had written in spite of its error would
  // show here.
  EXPECT_EQ(get("a.md"), "a\nb\n");
  EXPECT_EQ(get("bin.txt"), std::string("ok\n\xff\xfe\n", 6));

  // The folder new/ does not exist yet and is created along with the file.
  auto created = run(run_fs_write_tool, {{"path", "notes/new/c.md"}, {"operation", "create"}, {"content", "c\n"}});
  ASSERT_FALSE(created.is_error) << created.output.dump();
  EXPECT_EQ(get("new/c.md"), "c\n");
  // A preview of a deletion needs no expectedHash, whereas the real deletion in the table above is
  // refused without it.
  auto dry_delete = run(run_fs_write_tool, {{"path", "notes/new/c.md"}, {"operation", "delete"}, {"dryRun", true}});
  ASSERT_FALSE(dry_delete.is_error) << dry_delete.output.dump();
  EXPECT_EQ(text_of(dry_delete), "DRY RUN - Would delete: notes/new/c.md");
  EXPECT_TRUE(fs::exists(root / "new/c.md"));
}

// The same folder linked without write permission. The refusal names the mount, and the file keeps
// its text.
TEST_F(FsToolsTest, ReadOnlyMountRefusesWrites) {
  put("a.md", "a\n");
  indexed_folder(false);
  auto r = run(run_fs_write_tool, {{"path", "notes/a.md"}, {"content", "b"}});
  EXPECT_EQ(r.output["error"], "Mount 'notes' is read-only. Enable write permission in settings.");
  EXPECT_EQ(get("a.md"), "a\n");
}

TEST_F(FsToolsTest, UploadsAreThoseAssignedExactlyToTheAssistant) {
  upload("d1", "report.txt", "l1\nl2\nl3\n", R"(["a1"])");
  // "a10" contains "a1", so comparing assistants by substring would give this document to a1 by
  // mistake.
  upload("d2", "other.txt", "x\n", R"(["a10"])");
  upload("d3", "scan.pdf", "%PDF", R"(["a1"])", "application/pdf");
  auto listed = run(run_fs_search_tool, {{"path", "uploads/"}, {"mode", "list"}}, "a1");
  ASSERT_FALSE(listed.is_error) << listed.output.dump();
  // scan.pdf was uploaded last and is listed first. The document of a10 is missing from the list.
  EXPECT_EQ(text_of(listed), "Directory: uploads/\n\n- scan.pdf [read-only]\n- report.txt");
  // The id "a" is a prefix of "a1" and must not match either.
  auto none = run(run_fs_search_tool, {{"path", "uploads/"}, {"mode", "list"}}, "a");
  EXPECT_EQ(none.output["error"], "No documents assigned to this assistant. Upload documents and assign them first.");

  auto read = run(run_fs_read_tool, {{"path", "docs/uploads/REPORT.txt"}, {"lines", "2-999"}}, "a1");
  ASSERT_FALSE(read.is_error) << read.output.dump();
  EXPECT_EQ(text_of(read), "File: uploads/report.txt (lines 2-3 of 3)\n   2|l2\n   3|l3");
  // The hash of an upload has a sha256: prefix and must be sent back as it was received.
  const std::string hash = read.output["contentHash"];
  EXPECT_TRUE(hash.starts_with("sha256:"));

  auto stale = run(run_fs_write_tool, {{"path", "uploads/report.txt"}, {"pattern", "l2"}, {"content", "L2"},
                                       {"expectedHash", "sha256:00"}}, "a1");
  EXPECT_EQ(stale.output["error"], "The uploaded document changed after it was read. Re-read it and retry the edit.");
  auto written = run(run_fs_write_tool, {{"path", "uploads/report.txt"}, {"lines", "2"}, {"lineMatch", "l2"},
                                         {"content", "second"}, {"expectedHash", hash}}, "a1");
  ASSERT_FALSE(written.is_error) << written.output.dump();
  EXPECT_EQ(text_of(written), "Written: uploads/report.txt");
  EXPECT_EQ(testing::read_file(app_data / "app/uploads/report.txt"), "l1\nsecond\nl3\n");
  // The row follows the file.
  EXPECT_EQ(count("SELECT size FROM documents WHERE id = 'd1'"), 13);
  // The new text is 3 + 7 + 3 = 13 bytes. It is plain ASCII, so the character count is the same as
  // the size.
  EXPECT_EQ(count("SELECT character_count FROM documents WHERE id = 'd1'"), 13);
  EXPECT_EQ(count("SELECT length(content_hash) FROM documents WHERE id = 'd1'"), 64);

  // Refused even as a dry run, so a preview never promises a write that could not follow.
  auto pdf = run(run_fs_write_tool, {{"path", "uploads/scan.pdf"}, {"content", "x"}, {"dryRun", true}}, "a1");
  EXPECT_EQ(pdf.output["error"], "Cannot write to PDF documents. PDFs are read-only.");
  auto foreign = run(run_fs_write_tool, {{"path", "uploads/other.txt"}, {"content", "x"}}, "a1");
  // The answer for another assistant's document is "not found", and the names it offers are those
  // of the caller alone.
  EXPECT_EQ(foreign.output["error"], "Document 'other.txt' not found in uploads. Available: scan.pdf, report.txt");
  EXPECT_EQ(testing::read_file(app_data / "app/uploads/other.txt"), "x\n");
}

// A call that knows no assistant sees no assistant's documents: neither in
// uploads/ nor in docs/, and none can be read or overwritten through them.
TEST_F(FsToolsTest, ACallOfNoKnownAssistantSeesNoDocuments) {
  upload("d1", "report.txt", "secret\n", R"(["a1"])");
  auto listed = run(run_fs_search_tool, {{"path", "uploads/"}, {"mode", "list"}});
  EXPECT_EQ(listed.output["error"], "No documents assigned to this assistant. Upload documents and assign them first.");
  auto docs = run(run_fs_search_tool, {{"path", "docs/"}, {"mode", "list"}});
  // text_of falls back to the full JSON, so this check holds whether the listing is an error or
  // lists other entries.
  EXPECT_EQ(text_of(docs).find("report.txt"), std::string::npos) << text_of(docs);
  auto read = run(run_fs_read_tool, {{"path", "uploads/report.txt"}});
  EXPECT_TRUE(read.is_error);
  EXPECT_EQ(text_of(read).find("secret"), std::string::npos);
  auto written = run(run_fs_write_tool, {{"path", "uploads/report.txt"}, {"content", "x"}});
  EXPECT_TRUE(written.is_error);
  // The write gave the full replacement text and no hash, so the missing assistant is what kept it
  // from the file.
  EXPECT_EQ(testing::read_file(app_data / "app/uploads/report.txt"), "secret\n");
  // Its own assistant still sees it.
  EXPECT_EQ(text_of(run(run_fs_search_tool, {{"path", "uploads/"}, {"mode", "list"}}, "a1")),
            "Directory: uploads/\n\n- report.txt");
}

// One read of an upload shows at most 500,000 bytes of numbered lines, cut
// between lines so that the lines the note names read on without a gap; only
// a first line too long for the bound is shown in part, on a whole character.
TEST_F(FsToolsTest, UploadReadIsBoundedAndCutBetweenLines) {
  constexpr std::size_t BOUND = 500000;
  std::string many;  // 6000 lines of 99 bytes: about 630 KB numbered
  for (int i = 1; i <= 6000; ++i) many += fmt::format("{:<99}\n", fmt::format("line {}", i));
  std::string wide;  // one line of 600 KB in two-byte characters
  for (int i = 0; i < 300000; ++i) wide += "\xc3\xa9";
  struct Case {
    std::string name, bytes, lines;
    std::uint64_t end;  // the last line shown
    bool truncated;
    std::string note;  // how the text ends
  };
  const std::vector<Case> cases{
      {"small.txt", "a\r\nb\n\nc\n", "", 4, false, "File: uploads/small.txt (lines 1-4 of 4)\n   1|a\n   2|b\n   3|\n   4|c"},
      {"many.txt", many, "", 4761, true,
       "[Cut at 500000 bytes after line 4761. To read on, ask for lines 4762-6000 (the lines argument).]"},
      {"many.txt", many, "10-5990", 4770, true,
       "[Cut at 500000 bytes after line 4770. To read on, ask for lines 4771-5990 (the lines argument).]"},
      {"wide.txt", wide, "", 1, true,
       "[Cut at 500000 bytes inside line 1. The rest of line 1 is not shown by this tool.]"},
      {"wide-then-more.txt", wide + "\nnext\n", "", 1, true,
       "[Cut at 500000 bytes inside line 1. To read on, ask for lines 2-2 (the lines argument). The rest of line 1 "
       "is not shown by this tool.]"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.lines);
    // many.txt is read by two cases but stored once; the document id moves on only when a file is
    // new.
    if (!fs::exists(app_data / "app" / "uploads" / c.name)) upload(fmt::format("d{}", ++id), c.name, c.bytes, R"(["a1"])");
    json::Json args{{"path", "uploads/" + c.name}};
    if (!c.lines.empty()) args["lines"] = c.lines;
    auto r = run(run_fs_read_tool, args, "a1");
    ASSERT_FALSE(r.is_error) << r.output.dump().substr(0, 500);
    const std::string body = text_of(r);
    const auto& data = r.output["structuredContent"]["data"];
    const std::string content = data["content"];
    EXPECT_EQ(data["metadata"]["endLine"], c.end);
    EXPECT_EQ(data["metadata"]["truncated"], c.truncated);
    EXPECT_TRUE(body.ends_with(c.note)) << body.substr(body.size() > 300 ? body.size() - 300 : 0);
    EXPECT_TRUE(util::is_valid_utf8(body));
    if (!c.truncated) {
      // The raw text keeps "\r\n" and the final line break byte for byte. The content has plain
      // line breaks and none at its end.
      EXPECT_EQ(data["rawContent"], c.bytes);
      EXPECT_EQ(content, "a\nb\n\nc");
      continue;
    }
    // The numbered lines alone fill the bound as far as whole lines go.
    const auto first_break = body.find('\n');
    // Takes out what lies between the header line and the closing note. rfind is used so that the
    // note at the very end is the one found.
    const auto numbered = body.substr(first_break + 1, body.rfind("\n[Cut") - first_break - 1);
    EXPECT_LE(numbered.size(), BOUND);
    // A numbered line with its line break takes 105 bytes here. If more than 110 were left,
    // another whole line would have fitted.
    EXPECT_GT(numbered.size(), BOUND - 110);
    EXPECT_EQ(data["rawContent"], content);
    const std::uint64_t start = data["metadata"]["startLine"];
    const auto all = linked_folders::split_text_lines(c.bytes);
    std::string expected;
    // Line numbers start at 1 and the vector at 0, hence i - 1. The break is put between lines
    // only, as in the content.
    for (std::uint64_t i = start; i <= c.end; ++i) expected += (i > start ? "\n" : "") + std::string(all[i - 1]);
    if (c.name.starts_with("wide")) {
      EXPECT_EQ(content, wide.substr(0, content.size()));
      // The prefix takes 5 of the 500,000 bytes and leaves 499,995, an odd number. Characters are
      // two bytes long, so the last byte stays unused and 499,994 are shown.
      EXPECT_EQ(content.size(), BOUND - 6);  // "   1|" and a character that would cross the bound
    } else {
      EXPECT_EQ(content, expected);
    }
  }
  // Reading on from the line the note names gives the rest, nothing lost.
  auto rest = run(run_fs_read_tool, {{"path", "uploads/many.txt"}, {"lines", "4762-6000"}}, "a1");
  const auto& data = rest.output["structuredContent"]["data"];
  EXPECT_EQ(data["metadata"]["truncated"], false);
  auto first = run(run_fs_read_tool, {{"path", "uploads/many.txt"}}, "a1");
  // The two added line breaks are the one between the parts and the one at the end, which content
  // leaves out.
  EXPECT_EQ(first.output["structuredContent"]["data"]["content"].get<std::string>() + "\n" +
                data["content"].get<std::string>() + "\n",
            many);
}

TEST_F(FsToolsTest, ConcurrentEditsOfOneUploadWithTheSameHashLetOneThrough) {
  upload("d1", "notes.txt", "count: 0\n", R"(["a1"])");
  auto read = run(run_fs_read_tool, {{"path", "uploads/notes.txt"}}, "a1");
  const std::string hash = read.output["contentHash"];
  std::atomic<int> written{0};
  std::atomic<int> stale{0};
  std::vector<std::thread> writers;
  for (int i = 1; i <= 6; ++i) {
    writers.emplace_back([&, i] {
      // Each thread has a context of its own, because run writes to the one in the fixture.
      ToolCallContext own;
      own.assistant_id = "a1";
      // All six expect the same hash, and each would store a different number from 1 to 6.
      // Whichever is first changes the text, so the hash no longer fits for the others.
      NativeToolInvocation call{executor, "zarvo_fs_write",
                                json::Json{{"path", "uploads/notes.txt"}, {"pattern", "count: 0"},
                                           {"content", fmt::format("count: {}", i)}, {"expectedHash", hash}},
                                "call", own};
      auto r = run_fs_write_tool(call);
      if (!r.is_error) ++written;
      if (r.output.value("error", std::string()).starts_with("The uploaded document changed")) ++stale;
    });
  }
  for (auto& t : writers) t.join();
  // Each edit is computed from the text the one before it stored.
  EXPECT_EQ(written.load(), 1);
  // One success and five refusals for the outdated hash account for all six calls, so none failed
  // for another reason.
  EXPECT_EQ(stale.load(), 5);
}

TEST_F(FsToolsTest, LinkedDocumentThatIsNotUtf8IsNeverWrittenBack) {
  // The length is given because the data contains a zero byte, at which a plain C string would
  // end.
  const std::string docx("PK\x03\x04\xff\x00 text\n", 11);
  put("letter.docx", docx);
  upload("d1", "letter.docx", "", R"(["a1"])", "application/octet-stream");
  {
    auto c = db();
    // Turns the row of the upload into a linked document that points to the file in the folder.
    // The block closes this connection before the tool is called.
    ASSERT_TRUE(c.execute("UPDATE documents SET source_type = 'linked', path = ?1 WHERE id = 'd1'",
                          (root / "letter.docx").string()));
  }
  // The pattern does occur in the bytes, so the refusal comes from the encoding and not from a
  // missing match.
  auto r = run(run_fs_write_tool, {{"path", "uploads/letter.docx"}, {"pattern", "text"}, {"content", "word"}}, "a1");
  ASSERT_TRUE(r.is_error);
  EXPECT_TRUE(r.output["error"].get<std::string>().starts_with("Cannot edit this document")) << r.output.dump();
  EXPECT_EQ(get("letter.docx"), docx);
}

TEST_F(FsToolsTest, ArtifactPathsGoToThePluggedInMount) {
  // No mount is plugged in yet, so the path is recognised but nothing can serve it.
  auto unavailable = run(run_fs_read_tool, {{"path", "artifacts/x/index.html"}});
  EXPECT_EQ(unavailable.output["error"], "The artifacts mount is not available.");
  std::vector<std::string> seen;
  ArtifactMount mount;
  // Records the path it is given, which shows what the tool passes on after cleaning up the
  // caller's spelling.
  mount.write = [&](NativeToolInvocation& call) {
    seen.push_back(call.arguments["path"].get<std::string>());
    return NativeToolResult{call.call_id, call.tool_name, json::Json{{"ok", true}}, false};
  };
  mount.list_rows = [](NativeToolInvocation&) -> std::expected<std::vector<artifacts::ArtifactRecord>, std::string> {
    artifacts::ArtifactRecord a;
    a.id = "art1";
    a.title = "Café Report";
    a.type = "html";
    a.source_path = "artifacts/art1/index.html";
    return std::vector<artifacts::ArtifactRecord>{a};
  };
  mount.read_source = [](NativeToolInvocation&, const std::string&) -> std::expected<std::string, std::string> {
    return std::string("<h1>cafe</h1>\n<p>menu</p>\n");
  };
  set_artifact_mount(mount);
  auto written = run(run_fs_write_tool, {{"path", "DOCS/Artifacts/art1/index.html"}, {"content", "<p/>"}});
  EXPECT_FALSE(written.is_error);
  // The docs/ prefix is gone and the mount name is in lower case: "DOCS/Artifacts/art1/index.html"
  // arrives as "artifacts/art1/index.html".
  EXPECT_EQ(seen, std::vector<std::string>{"artifacts/art1/index.html"});

  auto found = run(run_fs_search_tool, {{"path", "docs/"}, {"mode", "find"}, {"find", " cafe "}});
  ASSERT_FALSE(found.is_error) << found.output.dump();
  // The blanks around the search text are dropped. The path itself does not contain "cafe", so
  // find must look at more than paths; the title spells the word with an accent.
  EXPECT_EQ(text_of(found), "Found 1 assistant files matching 'cafe':\n- docs/artifacts/art1/index.html");
  auto content = run(run_fs_search_tool, {{"path", "docs"}, {"mode", "content"}, {"pattern", "menu"}});
  EXPECT_EQ(text_of(content), "Found 1 matches in 1 assistant file(s)");
  // "menu" stands in the second line of the source that read_source returns.
  EXPECT_EQ(content.output["searchResults"]["matches"][0]["matches"][0]["line"], 2);
  auto listed = run(run_fs_search_tool, {{"path", "docs/"}, {"mode", "list"}});
  // No assistant is given in this call, and the artifact is listed all the same, since its rows
  // come from the mount. The line joins its path, title and type.
  EXPECT_EQ(text_of(listed), "Directory: docs/\n\n- docs/artifacts/art1/index.html - Café Report (html, writable)");
}

}  // namespace
}  // namespace zarvo::commands::agent::core::fs_tools
