// Artifacts: validation, the workspace files, the row, the events, and
// sources in a linked folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "commands/artifacts/artifact_commands.h"
#include "commands/artifacts/artifact_operations.h"
#include "commands/linked_folders/folder_management.h"
#include "database/sqlite.h"
#include "framework/application.h"
#include "json/json.h"
#include "support/held_listener.h"
#include "support/planted_pipe.h"
#include "support/temp_dir.h"

namespace zarvo::commands::artifacts {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

TEST(ArtifactValidation, Ids) {
  EXPECT_TRUE(validate_artifact_id("abc-DEF_09"));
  // The bytes C3 A9 are one accented letter in UTF-8: letters outside ASCII are refused too.
  for (const char* id : {"", "a.b", "a/b", "..", "\xC3\xA9", "a b"}) {
    EXPECT_EQ(validate_artifact_id(id).error(), "invalid artifact id") << id;
  }
}

TEST(ArtifactValidation, Sources) {
  const std::string fenced = "```html\n<p>x</p>\n```";
  struct Case {
    const char* type;
    std::string source;
    std::string error;  // "" when accepted
  } cases[] = {
      {"html", " \n ", "artifact source cannot be empty"},
      {"html", "  <p>x</p>\n", ""},
      {"html", "<![CDATA[<p/>]]>", "invalid html artifact source: code must be raw runnable source, not wrapped in "
                                   "<![CDATA[...]]>. Remove the CDATA wrapper and retry."},
      {"html", fenced, "invalid html artifact source: code must be raw runnable source, not wrapped in markdown "
                       "fences. Remove the ``` fence and retry."},
      {"markdown", fenced, ""},
      {"svg", "~~~\n<svg/>\n~~~", "invalid svg artifact source: code must be raw runnable source, not wrapped in "
                                  "markdown fences. Remove the ``` fence and retry."},
      {"html", R"("<div class=\"a\">x</div>")", "invalid html artifact source: code must be raw runnable source, "
                                                "not a JSON-stringified payload. Pass the unescaped source directly."},
      {"markdown", R"("plain words here")", ""},
      {"svg", "<?xml version=\"1.0\"?>\n  <svg></svg>", ""},
      {"svg", "<SVG></SVG>", "invalid svg artifact source: code must be an <svg> document, optionally preceded by an "
                             "XML declaration."},
      {"svg", "<!-- c --><svg/>", "invalid svg artifact source: code must be an <svg> document, optionally preceded "
                                  "by an XML declaration."},
  };
  // The type argument selects the checks, despite the function's name: the same fenced text is
  // refused for html and accepted for markdown.
  for (const auto& c : cases) {
    auto result = validate_svg_artifact_source(c.type, c.source);
    // Success is turned into an empty string, so accepted and refused cases share one comparison.
    EXPECT_EQ(result ? "" : result.error(), c.error) << c.source;
  }
  // This is the well-known SHA-256 digest of "abc", in hex behind the algorithm's name.
  EXPECT_EQ(artifact_content_hash("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Runs the artifact operations against a real application whose data folder lies under home, while
// the database lives in the separate folder data. Events are recorded as they arrive, for tests
// that check which operations announce themselves.
class Artifacts : public ::testing::Test {
 protected:
  Artifacts() : xdg("XDG_DATA_HOME", home.path().string()) {
    // Some tests write from several threads, so the listener may run on any of them; the mutex
    // guards the list.
    app.handle().listen([this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(event), Json::parse(payload));
    });
  }
  // This must come before any operation or exec, which open connections without naming a folder.
  // ASSERT in SetUp keeps the test body from running if it fails.
  void SetUp() override { ASSERT_TRUE(database::open_app_db(data.path())); }

  fs::path workspace() { return *app.handle().app_data_dir() / "artifacts"; }
  // The four empty fields are the optional ones between id and title. The title is padded with
  // spaces to show that it gets trimmed. On failure the test is marked failed and an empty record
  // comes back, so the caller carries on.
  ArtifactRecord create(const std::string& id, const std::string& code, const std::string& type = "html") {
    auto created = create_artifact(app.handle(), ArtifactCreateRequest{id, {}, {}, {}, {}, " Title ", type, code});
    EXPECT_TRUE(created) << created.error();
    return created.value_or(ArtifactRecord{});
  }
  std::vector<std::string> event_names() {
    std::lock_guard lock(events_mutex);
    std::vector<std::string> out;
    for (auto& [name, payload] : events) out.push_back(name);
    return out;
  }
  // Changes rows behind the operations' back, for states they would not produce themselves. A
  // failed ASSERT here leaves this function but not the calling test.
  void exec(const std::string& sql) {
    auto db = database::open_app_db_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql)) << sql;
  }

  // Members are built in this order and it matters: xdg needs the path of home, and app is built
  // once the variable is set.
  testing::TempDir home;
  testing::TempDir data;
  testing::ScopedEnv xdg;
  framework::Application app{framework::AppConfig{"test.artifacts", "Zarvo", "0"}, 2, 2};
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(Artifacts, CreateReadWriteDelete) {
  auto created = create("a1", "<p>one</p>\n");
  EXPECT_EQ(created.title, "Title");
  EXPECT_EQ(created.relative_path, "a1/index.html");
  EXPECT_EQ(created.source_path, "artifacts/a1/index.html");
  // The count is of bytes, with the newline: 3 + 3 + 4 + 1 = 11.
  EXPECT_EQ(created.size_bytes, 11u);
  EXPECT_EQ(created.created_at, created.updated_at);
  EXPECT_EQ(testing::read_file(workspace() / "a1/index.html"), "<p>one</p>\n");
  // The text is compared as well as parsed because the order and camelCase names of the fields,
  // and the null folderId, are part of what is checked.
  auto text = json::write_text(created);
  EXPECT_TRUE(text.ends_with(R"("sourceRef":{"kind":"artifact_workspace","artifactId":"a1","path":"artifacts/a1/index.html","folderId":null,"relativePath":"a1/index.html","contentHash":")" +
                             created.content_hash + R"(","sizeBytes":11}})"))
      << text;
  EXPECT_EQ(Json::parse(text).size(), 18u);

  auto read = read_artifact_source(app.handle(), "a1");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->content_hash, created.content_hash);

  // A real write must prove which text it replaces; the dry run below may leave the hash out,
  // since it stores nothing.
  EXPECT_EQ(write_artifact_source(app.handle(), "a1", "<p>two</p>\n", std::nullopt, false).error(),
            "expected_hash is required for artifact writes. Read the artifact source first and retry with the "
            "returned hash.");
  auto dry = write_artifact_source(app.handle(), "a1", "<p>two</p>\n", std::nullopt, true);
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_FALSE(dry->applied);
  EXPECT_EQ(dry->diff,
            "--- a/artifacts/a1/index.html\n+++ b/artifacts/a1/index.html\n@@ -1 +1 @@\n-<p>one</p>\n+<p>two</p>\n");
  // A hash that is given gets compared even in a dry run.
  EXPECT_EQ(write_artifact_source(app.handle(), "a1", "x", "sha256:0", true).error(),
            "stale artifact source: expected hash sha256:0, current hash " + created.content_hash +
                ". Reread required.");
  // The hash from creation is still accepted, which shows that the dry run left the source alone.
  auto written = write_artifact_source(app.handle(), "a1", "<p>two</p>\n", created.content_hash, false);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->applied);
  EXPECT_EQ(written->artifact.content_hash, written->content_hash);
  EXPECT_EQ(testing::read_file(workspace() / "a1/index.html"), "<p>two</p>\n");
  auto same = write_artifact_source(app.handle(), "a1", "<p>two</p>\n", written->content_hash, false);
  EXPECT_EQ(same->diff, "(no changes)");

  // The limit is inclusive: 10,000,000 bytes pass and one more fails. The next call names an
  // artifact that does not exist and gives no hash, yet reports the size, so the size is checked
  // before either.
  EXPECT_EQ(check_artifact_size(std::string(10'000'000, 'x')).has_value(), true);
  EXPECT_EQ(write_artifact_source(app.handle(), "none", std::string(10'000'001, 'x'), std::nullopt, false).error(),
            "artifact source exceeds maximum size of 10MB (10000001 bytes)");

  // Deleting twice succeeds. The files go, but the row stays with deleted_at set, which is how a
  // later read can tell a deleted artifact from an unknown one.
  ASSERT_TRUE(delete_artifact(app.handle(), "a1", std::nullopt));
  ASSERT_TRUE(delete_artifact(app.handle(), "a1", std::nullopt));
  EXPECT_FALSE(fs::exists(workspace() / "a1"));
  EXPECT_TRUE((*get_artifact_record("a1"))->deleted_at);
  EXPECT_EQ(read_artifact_source(app.handle(), "a1").error(), "artifact has been deleted");
  EXPECT_EQ(delete_artifact(app.handle(), "zz", std::nullopt).error(), "artifact not found: zz");
  // One creation and two applied writes give the three updates, the write of identical text
  // included. The repeated deletion is announced again; the dry run and the refused calls add
  // nothing.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"artifact-updated", "artifact-updated", "artifact-updated",
                                                     "artifact-deleted", "artifact-deleted"}));
}

TEST_F(Artifacts, CreationChecksAndReplacement) {
  auto bad = [&](ArtifactCreateRequest r) { return create_artifact(app.handle(), r).error(); };
  EXPECT_EQ(bad({"", {}, {}, {}, {}, "t", {}, "<p/>"}), "invalid artifact id");
  EXPECT_EQ(bad({"x", {}, {}, {}, {}, "t", "md", "<p/>"}), "unsupported artifact type: md");
  EXPECT_EQ(bad({"x", {}, {}, {}, {}, "t", {}, std::string(10'000'001, 'a')}),
            "artifact source exceeds maximum size of 10MB (10000001 bytes)");
  // The size was refused before anything was put on disk.
  EXPECT_FALSE(fs::exists(workspace() / "x"));

  create("m", "# Notes", "markdown");
  EXPECT_TRUE(fs::exists(workspace() / "m/index.md"));
  // A title of spaces is empty once trimmed, so the default takes its place.
  auto untitled = create_artifact(app.handle(), ArtifactCreateRequest{"u", {}, {}, {}, {}, "   ", {}, "<p/>"});
  EXPECT_EQ(untitled->title, "Untitled Artifact");
  ASSERT_TRUE(delete_artifact(app.handle(), "u", std::nullopt));
  // Creating under a deleted artifact's id brings the row back and clears deleted_at, instead of
  // failing on the taken id.
  auto revived = create("u", "<p>again</p>");
  EXPECT_FALSE(revived.deleted_at);
}

TEST_F(Artifacts, ListFiltersByAssistantThroughThreads) {
  // Thread t1 belongs to assistant A, which lets an artifact without an assistant of its own be
  // found through its thread.
  exec("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) VALUES ('t1', 'c', 'A', 't', 't')");
  auto add = [&](const char* id, std::optional<std::string> assistant, std::optional<std::string> thread,
                 const char* title) {
    ASSERT_TRUE(create_artifact(app.handle(), ArtifactCreateRequest{id, assistant, thread, {}, {}, title, {}, "<p/>"}));
  };
  add("own", "A", std::nullopt, "Quarterly Report");
  add("via_thread", std::nullopt, "t1", "Chart");
  add("other", "B", "t1", "Other");
  add("loose", std::nullopt, std::nullopt, "Loose");
  ASSERT_TRUE(delete_artifact(app.handle(), "loose", std::nullopt));
  // Sorted, so the expectations do not depend on the order the list comes back in.
  auto ids = [&](ArtifactListRequest r) {
    std::vector<std::string> out;
    auto listed = list_artifacts(r);
    EXPECT_TRUE(listed) << listed.error();
    for (auto& a : listed.value_or(std::vector<ArtifactRecord>{})) out.push_back(a.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::string>{"other", "own", "via_thread"}));
  EXPECT_EQ(ids({.include_deleted = true}).size(), 4u);
  // "other" is left out although its thread belongs to A: an artifact's own assistant, here B,
  // takes precedence over the thread's.
  EXPECT_EQ(ids({.assistant_id = "A"}), (std::vector<std::string>{"own", "via_thread"}));
  EXPECT_EQ(ids({.thread_id = "t1"}), (std::vector<std::string>{"other", "via_thread"}));
  // The search ignores case.
  EXPECT_EQ(ids({.query = "REPORT"}), (std::vector<std::string>{"own"}));
  // None of the titles contains "index", so the match comes from another field; the stored paths
  // end in index.html. The deleted artifact stays out, giving 3 and not 4.
  EXPECT_EQ(ids({.query = "index"}).size(), 3u);
}

TEST_F(Artifacts, MoveAndThumbnail) {
  create("a", "<p/>");
  exec("INSERT INTO document_folders (id, name, created_at, updated_at) VALUES ('f', 'F', 't', 't')");
  // The target folder must exist. Passing no folder, as below, is valid and takes the artifact out
  // of its folder.
  EXPECT_EQ(move_artifact(app.handle(), "a", "nope").error(), "folder not found: nope");
  EXPECT_EQ(move_artifact(app.handle(), "a", "f")->folder_id, "f");
  EXPECT_FALSE(move_artifact(app.handle(), "a", std::nullopt)->folder_id);
  EXPECT_EQ(save_artifact_thumbnail(app.handle(), "a", {}).error(), "thumbnail bytes are required");
  auto thumb = save_artifact_thumbnail(app.handle(), "a", {1, 2, 3});
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->thumbnail_path, "artifacts/a/thumbnail.png");
  EXPECT_EQ(testing::read_file(workspace() / "a/thumbnail.png"), "\x01\x02\x03");
}

TEST_F(Artifacts, StoredPathsAreChecked) {
  create("p", "<p/>");
  // The path in the row is checked on each read, so a value that climbs out of the workspace is
  // refused even though it comes from the database.
  exec("UPDATE artifacts SET relative_path = '../x/index.html'");
  EXPECT_EQ(read_artifact_source(app.handle(), "p").error(), "invalid artifact path");
  // A leading "./" is tolerated. The size is unsigned in the record, so -5 must become 0 and not
  // wrap round to a huge number.
  exec("UPDATE artifacts SET relative_path = './p/index.html', size_bytes = -5");
  auto read = read_artifact_source(app.handle(), "p");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->record.size_bytes, 0u);
  EXPECT_EQ(read->record.source_ref.size_bytes, 0u);

  // A pipe or a link planted in the workspace is refused, never waited on or followed.
  const auto source = workspace() / "p" / "index.html";
  // The regular file has to go first, because a pipe cannot be created under a name in use.
  fs::remove(source);
  ASSERT_TRUE(testing::plant_pipe(source));
  // Opening a pipe for reading normally blocks until a writer appears, so the read runs under a
  // time limit and a regression shows as a failure, not a hang.
  auto piped = testing::finishes_within(std::chrono::seconds(5), source, [&] { return read_artifact_source(app.handle(), "p"); });
  ASSERT_TRUE(piped) << "the read waited on a pipe";
  EXPECT_EQ(piped->error(), "failed to read artifact source: Not a regular file");
  fs::remove(source);
  { std::ofstream(home.path() / "outside.html") << "<p>outside</p>"; }
  // The target exists and is readable, so an error can only come from refusing the link. ELOOP is
  // what the system reports when a file is opened without following links and turns out to be one.
  fs::create_symlink(home.path() / "outside.html", source);
  auto linked = read_artifact_source(app.handle(), "p");
  ASSERT_FALSE(linked) << linked->text;
  EXPECT_EQ(linked.error(), std::string("failed to read artifact source: ") + std::strerror(ELOOP));
}

// A link planted in place of the workspace or of one artifact's folder
// carries no write and no deletion outside the data folder.
TEST_F(Artifacts, PlantedLinksWriteAndDeleteNothingOutside) {
  // The outside folder holds a folder named like the artifact, with the
  // user's file in it.
  const fs::path outside = home.path() / "outside";
  // Rebuilds the outside folder and the link from scratch, so one step's result cannot hide or
  // cause another's.
  auto plant = [&](const fs::path& at) {
    fs::remove_all(outside);
    fs::create_directories(outside / "keep");
    std::ofstream(outside / "keep" / "notes.txt") << "mine";
    fs::remove_all(at);
    fs::create_directory_symlink(outside, at);
  };
  auto untouched = [&](const std::string& what) {
    ASSERT_TRUE(fs::exists(outside / "keep" / "notes.txt")) << what;
    EXPECT_EQ(testing::read_file(outside / "keep" / "notes.txt"), "mine") << what;
    // Two entries are expected, the folder keep and notes.txt in it; a third would be a file
    // written through the link.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(outside), fs::recursive_directory_iterator()), 2)
        << what;
  };
  // Created while the workspace is still a real folder, so the row exists and the later calls have
  // an artifact to work on.
  create("keep", "<p>k</p>");
  auto source = read_artifact_source(app.handle(), "keep");
  ASSERT_TRUE(source) << source.error();
  // Taken before any link is planted: with the current hash, a refused write cannot be put down to
  // a stale one.
  const std::string hash = source->content_hash;

  // The workspace itself a link, or the artifact's own folder: writes fail,
  // and a deletion removes at most the link.
  for (const fs::path& link : {workspace(), workspace() / "keep"}) {
    const std::string where = link.filename().string();
    // With the workspace as the link, artifacts/keep leads to outside/keep, the folder with the
    // user's file. With the artifact's folder as the link, keep leads to outside itself.
    plant(link);
    EXPECT_FALSE(create_artifact(app.handle(), ArtifactCreateRequest{"keep", {}, {}, {}, {}, "t", {}, "<p/>"}));
    untouched("create, link at " + where);
    plant(link);
    EXPECT_FALSE(save_artifact_thumbnail(app.handle(), "keep", {1, 2}));
    untouched("thumbnail, link at " + where);
    plant(link);
    EXPECT_FALSE(write_artifact_source(app.handle(), "keep", "<p>x</p>", hash, false));
    untouched("write, link at " + where);
    plant(link);
    (void)delete_artifact(app.handle(), "keep", std::nullopt);
    // The deletion's own result is ignored, since success and failure are both acceptable as long
    // as the outside folder is whole.
    untouched("delete, link at " + where);
    // This does nothing if the deletion already took the link. The row is then revived and the
    // original source put back, so the second round starts with a live artifact that still matches
    // the hash.
    fs::remove(link);
    exec("UPDATE artifacts SET deleted_at = NULL");
    fs::create_directories(workspace() / "keep");
    std::ofstream(workspace() / "keep" / "index.html") << "<p>k</p>";
  }
}

// Writers of one file at once each go through a temporary file of their own;
// every write lands whole and none fails.
TEST_F(Artifacts, ConcurrentWritesOfOneFileAllSucceed) {
  fs::path target = workspace() / "same" / "index.html";
  std::vector<std::jthread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      // Each writer fills its body with one letter of its own, 'a' to 'f', so a file mixed from
      // two writes would show more than one letter.
      std::string body(20000, static_cast<char>('a' + t));
      for (int i = 0; i < 30; ++i) {
        if (!write_artifact_file_atomic(app.handle(), "same/index.html", body)) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all 180 writes are over before anything is checked.
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  std::string final_text = testing::read_file(target);
  ASSERT_EQ(final_text.size(), 20000u);
  EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
  // The single entry is the target: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// A page that stops reading while told of one write: checks and dry runs of
// other artifacts answer meanwhile; a write with an event for the page waits
// behind the held one, and the page hears of both in their order.
TEST_F(Artifacts, AWriteThePageHasNotReadHoldsUpNoOtherArtifact) {
  auto first = create("held", "<p>1</p>");
  auto second = create("other", "<p>1</p>");
  // The page holds the first update of "held"; it is told of the ids of all.
  testing::HeldListener page(app.handle(), "artifact-updated", "id", "held");
  auto held = std::async(std::launch::async, [&] {
    return write_artifact_source(app.handle(), "held", "<p>2</p>", first.content_hash, false);
  });
  // The page must be released before FAIL returns, because a future from std::async waits for its
  // task when destroyed and the held write would never end.
  if (!page.wait_held(10s)) {
    page.let_go();
    FAIL() << "no update of the held write";
  }
  // Neither this call nor the stale one below stores anything, so neither has an event to deliver
  // and both should finish while the page is held.
  auto dry = std::async(std::launch::async, [&] {
    return write_artifact_source(app.handle(), "other", "<p>2</p>", std::nullopt, true);
  });
  auto stale = std::async(std::launch::async, [&] {
    return write_artifact_source(app.handle(), "other", "<p>2</p>", "sha256:0", false);
  });
  // The outcomes are only noted here and asserted after let_go; an early return now would wait for
  // good on tasks still behind the page.
  const bool dry_in_time = dry.wait_for(5s) == std::future_status::ready;
  const bool stale_in_time = stale.wait_for(5s) == std::future_status::ready;
  auto written = std::async(std::launch::async, [&] {
    // The hash from creation still fits, since the dry run and the stale write left "other"
    // unchanged.
    return write_artifact_source(app.handle(), "other", "<p>3</p>", second.content_hash, false);
  });
  // A timeout is the wanted result: this write has an update for the page and must not finish
  // ahead of the held one.
  EXPECT_EQ(written.wait_for(200ms), std::future_status::timeout) << "an update overtook the held one";
  page.let_go();
  ASSERT_TRUE(held.get());
  auto other = written.get();
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(dry_in_time) << "a dry run waited on the page";
  EXPECT_TRUE(dry.get());
  ASSERT_TRUE(stale_in_time) << "a stale write waited on the page";
  EXPECT_FALSE(stale.get());
  EXPECT_EQ(page.told_of(), (std::vector<std::string>{"held", "other"}));
}

TEST_F(Artifacts, LinkedFolderSourceReadAndWrite) {
  fs::path root = home.path() / "linked";
  fs::create_directories(root);
  std::ofstream(root / "page.html", std::ios::binary) << "<p>linked</p>\n";
  auto linked = linked_folders::linked_folder_create(
      linked_folders::NewLinkedFolder{"lf", "L", root.string(), "custom", true, {}, {}, 2097152});
  ASSERT_TRUE(linked) << linked.error();
  // The rows are inserted directly, with a hash and size that do not describe the file. The second
  // row has no folder id, so there is no linked folder to look in.
  exec("INSERT INTO artifacts (id, title, type, source_kind, source_path, folder_id, relative_path, content_hash, "
       "size_bytes, created_at, updated_at) VALUES ('l', 't', 'html', 'linked_folder', 'linked/page.html', 'lf', "
       "'page.html', 'h', 1, 't', 't'), ('nofolder', 't', 'html', 'linked_folder', 's', NULL, 'page.html', 'h', 1, "
       "'t', 't')");
  EXPECT_EQ(read_artifact_source(app.handle(), "nofolder").error(), "linked-folder artifact is missing folder id");
  auto read = read_artifact_source(app.handle(), "l");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->text, "<p>linked</p>\n");
  // The hash comes from the read and not from the row, whose 'h' was made up; the write accepts it
  // and then brings the row's hash up to date.
  auto written = write_artifact_source(app.handle(), "l", "<p>changed</p>\n", read->content_hash, false);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(testing::read_file(root / "page.html"), "<p>changed</p>\n");
  EXPECT_EQ((*get_artifact_record("l"))->content_hash, artifact_content_hash("<p>changed</p>\n"));

  // A change to the file after the read is not overwritten.
  auto before = read_artifact_source(app.handle(), "l");
  ASSERT_TRUE(before);
  std::ofstream(root / "page.html", std::ios::binary) << "<p>edited elsewhere</p>\n";
  // Storing directly from the earlier read reproduces a change that lands between the read and the
  // store. The file on disk is compared with that read, and the newer text wins.
  auto conflict = store_artifact_source(app.handle(), *before, "<p>mine</p>\n");
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().starts_with("CONFLICT: File changed since last read.")) << conflict.error();
  EXPECT_EQ(testing::read_file(root / "page.html"), "<p>edited elsewhere</p>\n");

  // The bytes are empty as well, yet the error is about the linked folder, so the kind of source
  // is checked first.
  EXPECT_EQ(save_artifact_thumbnail(app.handle(), "l", {}).error(),
            "thumbnail persistence for linked-folder artifacts is not supported yet");
  // Its folder id is its source's: a move would overwrite it.
  EXPECT_EQ(move_artifact(app.handle(), "l", std::nullopt).error(),
            "linked-folder artifacts cannot be moved to a document folder");
  // The refused move left the folder id in place, and the read below still finds the file through
  // it.
  EXPECT_EQ((*get_artifact_record("l"))->folder_id, "lf");
  EXPECT_EQ(read_artifact_source(app.handle(), "l")->text, "<p>edited elsewhere</p>\n");
}

}  // namespace
}  // namespace zarvo::commands::artifacts
