// The agent's artifact tools against a real database and workspace folder:
// who may see and touch which artifact, reads with line ranges, the three
// search modes, creation, hash-guarded updates and soft deletes.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands/agent/core/artifact_tools/artifact_access.h"
#include "commands/agent/core/artifact_tools/artifact_create_tool.h"
#include "commands/agent/core/artifact_tools/artifact_read_search.h"
#include "commands/agent/core/artifact_tools/artifact_write_tool.h"
#include "commands/agent/core/fs_tools/text_edits.h"
#include "commands/artifacts/artifact_operations.h"
#include "database/sqlite.h"
#include "framework/application.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace zarvo::commands::agent::core::artifact_tools {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The id is the segment right after a leading "artifacts", whose case does not matter. Any number
// of slashes may come first and a backslash separates like a slash. An empty id, as in
// "artifacts//x", gives none, and so does "artifacts" further down the path or as part of a longer
// name.
TEST(ArtifactPaths, IdFromPath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"artifacts/abc/index.html", "abc"}, {"/ARTIFACTS\\abc", "abc"}, {"artifacts/abc", "abc"},
      {"//artifacts/abc/x.txt", "abc"},    {"artifacts", std::nullopt}, {"artifacts/", std::nullopt},
      {"artifacts//x", std::nullopt},      {"docs/artifacts/abc", std::nullopt}, {"artifactsX/abc", std::nullopt},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(artifact_id_from_path(path), id) << path;
}

// Numbers are 1-based and clamped to a text of 10 lines: "8-20" ends at 10, "0" becomes 1 and "12"
// becomes 10. An end before the start, or none after the dash, leaves the start line alone, so
// "5-2" gives 5 to 5. Text without a usable start selects the whole source, as does a number too
// large for 64 bits.
TEST(ArtifactPaths, LineSelection) {
  struct Case {
    std::optional<std::string> range;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> chosen;  // none: the whole text
  } cases[] = {{"3-5", {{3, 5}}}, {"8-20", {{8, 10}}}, {"5-2", {{5, 5}}}, {"4-", {{4, 4}}}, {"0", {{1, 1}}},
               {"12", {{10, 10}}}, {"+2", {{2, 2}}}, {"-3", std::nullopt}, {"x", std::nullopt},
               {"", std::nullopt}, {std::nullopt, std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    auto got = select_artifact_lines(10, c.range);
    // An ASSERT, because the comparison below reads `chosen` whenever a selection came back.
    ASSERT_EQ(got.has_value(), c.chosen.has_value()) << c.range.value_or("<none>");
    if (got) {
      EXPECT_EQ(std::make_pair(got->start, got->end), *c.chosen) << *c.range;
    }
  }
  // An empty source has no line to clamp to. The answer is 1 to 0, a range whose length, end -
  // start + 1, is 0.
  auto empty = select_artifact_lines(0, "3");
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::make_pair(empty->start, empty->end), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  // Either line ending is stripped, an empty line in the middle is kept, and the final newline
  // does not open a fourth line.
  EXPECT_EQ(split_source_lines("a\r\n\r\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(split_source_lines("").empty());
}

// Gives each test its own data folder and database, with two conversations whose assistants
// differ, and records the events the application sends. Tests call the tools through `read`,
// `search`, `create` and `write`, with a caller made by `as`, and check the output, the stored
// file and the table row.
class ArtifactTools : public ::testing::Test {
 protected:
  ArtifactTools() : xdg("XDG_DATA_HOME", home.path().string()) {
    // The lock is needed because a tool may run on a second thread, as in the test with two
    // writers.
    app.handle().listen([this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(event), Json::parse(payload));
    });
    executor.app = &app.handle();
  }
  void SetUp() override {
    ASSERT_TRUE(database::open_app_db(data.path()));
    // Visibility in the tests rests on these two rows: conversation c1 belongs to assistant a1 and
    // c2 to a2.
    exec("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) VALUES "
         "('c1', 'one', 'a1', 't', 't'), ('c2', 'two', 'a2', 't', 't')");
  }
  // A failed ASSERT returns from this helper and not from the test that called it.
  void exec(const std::string& sql) {
    auto db = database::open_app_db_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql)) << sql;
  }
  // Gives the first column as text, and "<null>" both for SQL NULL and when the query yields no
  // value. Comparing with "<null>" does not tell these two apart.
  std::string query(const std::string& sql) {
    auto db = database::open_app_db_connection();
    auto v = db->query_row(sql, [](const database::Statement& r) { return r.get<std::optional<std::string>>(0); });
    return v && *v ? **v : "<null>";
  }
  fs::path workspace() { return *app.handle().app_data_dir() / "artifacts"; }
  // Stores an artifact directly, past the tools, with `assistant` as its owner and `thread` as its
  // conversation. No type is given, and the tests find the source in index.html. It also sends one
  // "artifact-updated" event, which the event checks have to count.
  void make(const std::string& id, std::optional<std::string> assistant, std::optional<std::string> thread,
            const std::string& code, const std::string& title = "T") {
    auto made = artifacts::create_artifact(
        app.handle(), artifacts::ArtifactCreateRequest{id, assistant, thread, {}, {}, title, {}, code});
    ASSERT_TRUE(made) << made.error();
  }
  ToolCallContext as(std::optional<std::string> assistant, std::optional<std::string> conversation) {
    ToolCallContext c;
    c.assistant_id = std::move(assistant);
    c.conversation_id = std::move(conversation);
    return c;
  }
  // Calls a tool function directly with a fixed call id, "call-1", which the creation test finds
  // again in the row's tool_call_id.
  template <class F>
  NativeToolResult run(F tool, const std::string& name, Json args, const ToolCallContext& context) {
    NativeToolInvocation call{executor, name, std::move(args), "call-1", context, nullptr, std::nullopt};
    return tool(call);
  }
  NativeToolResult read(Json args, const ToolCallContext& c) { return run(read_artifact_file_tool, "zarvo_fs_read", std::move(args), c); }
  NativeToolResult search(Json args, const ToolCallContext& c) {
    return run(search_artifacts_tool, "zarvo_fs_search", std::move(args), c);
  }
  NativeToolResult create(Json args, const ToolCallContext& c) {
    return run(create_artifact_tool, "zarvo_artifact_create", std::move(args), c);
  }
  NativeToolResult write(Json args, const ToolCallContext& c) {
    // The whole-text replacement is enough to drive the writer; the edit
    // actions are tested with their own function.
    auto replace = [](std::string_view, const Json& a, std::string_view) -> TextResult<std::string> {
      if (!a.contains("content")) return std::unexpected(std::string("no content"));
      return a["content"].get<std::string>();
    };
    return run([&](NativeToolInvocation& call) { return write_artifact_file_tool(call, replace); }, "zarvo_fs_write",
               std::move(args), c);
  }
  // EXPECT lets the test go on after a call that wrongly succeeded; the fallback text then makes
  // the caller's comparison fail as well.
  static std::string error_of(const NativeToolResult& r) {
    EXPECT_TRUE(r.is_error) << r.output.dump();
    return r.output.value("error", std::string("<no error>"));
  }
  static std::string text_of(const NativeToolResult& r) {
    EXPECT_FALSE(r.is_error) << r.output.dump();
    return r.output["content"][0].value("text", std::string());
  }
  std::vector<std::string> event_names() {
    std::lock_guard lock(events_mutex);
    std::vector<std::string> out;
    for (auto& [name, payload] : events) out.push_back(name);
    return out;
  }

  testing::TempDir home;
  testing::TempDir data;
  // Must stand after `home`, whose path it takes, and before `app`: members are built in this
  // order, and the application has to find its data folder under the temporary home.
  testing::ScopedEnv xdg;
  framework::Application app{framework::AppConfig{"test.artifact-tools", "Zarvo", "0"}, 2, 2};
  AppToolExecutor executor;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
};

// An owner decides alone, and the conversation counts just for artifacts without one. So
// "foreign_in_mine", made in a1's conversation c1 but owned by a2, is listed for a2, while
// "via_thread" reaches a1 through c1. An unknown conversation, no link at all or a deletion keeps
// an artifact out of both lists.
TEST_F(ArtifactTools, ListingFollowsOwnerThenConversation) {
  make("own", "a1", std::nullopt, "<p/>");
  make("via_thread", std::nullopt, "c1", "<p/>");
  make("foreign_in_mine", "a2", "c1", "<p/>");
  make("orphan_thread", std::nullopt, "nowhere", "<p/>");
  make("loose", std::nullopt, std::nullopt, "<p/>");
  make("gone", "a1", std::nullopt, "<p/>");
  ASSERT_TRUE(artifacts::delete_artifact(app.handle(), "gone", std::nullopt));
  auto ids = [&](std::optional<std::string> assistant) {
    std::vector<std::string> out;
    auto rows = list_artifact_rows(assistant);
    EXPECT_TRUE(rows) << rows.error();
    for (auto& r : rows.value_or(std::vector<artifacts::ArtifactRecord>{})) out.push_back(r.id);
    // Sorted so that the test does not depend on the order of the rows.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids("a1"), (std::vector<std::string>{"own", "via_thread"}));
  EXPECT_EQ(ids("a2"), (std::vector<std::string>{"foreign_in_mine"}));
  EXPECT_TRUE(ids(std::nullopt).empty());
  // Both ids are trimmed. The assistant id is blank after that, so the conversation " c1 " is
  // looked up and gives a1.
  EXPECT_EQ(resolve_tool_assistant_id(as("  ", " c1 ")), "a1");
  // An assistant id that is not blank wins over the conversation and is taken as it is: a9 appears
  // in none of the seeded rows.
  EXPECT_EQ(resolve_tool_assistant_id(as(" a9 ", "c1")), "a9");
  EXPECT_EQ(resolve_tool_assistant_id(as(std::nullopt, "missing")), std::nullopt);
}

TEST_F(ArtifactTools, ReadsNumberedLinesOfVisibleArtifactsOnly) {
  make("abc", "a1", std::nullopt, "a\nb\nc\nd\ne\n");
  auto result = read({{"path", "artifacts/abc/index.html"}, {"lines", "2-3"}}, as("a1", std::nullopt));
  const std::string hash = artifacts::artifact_content_hash("a\nb\nc\nd\ne\n");
  // Line numbers are padded to four places, and the header gives the chosen range, the total and
  // the hash a later write can pass as expectedHash.
  EXPECT_EQ(text_of(result), "File: artifacts/abc/index.html (lines 2-3 of 5, hash " + hash + ")\n   2|b\n   3|c");
  // The size counts the whole source and not the two lines shown: five letters and five newlines
  // make 10 bytes.
  EXPECT_EQ(result.output["metadata"],
            (Json{{"path", "artifacts/abc/index.html"}, {"artifactId", "abc"}, {"totalLines", 5}, {"startLine", 2},
                  {"endLine", 3}, {"contentHash", hash}, {"sizeBytes", 10}}));
  // Any file name after the id reads the same source.
  EXPECT_EQ(read({{"path", "artifacts/abc/x.txt"}}, as("a1", std::nullopt)).output["metadata"]["totalLines"], 5);

  EXPECT_EQ(error_of(read({{"path", "artifacts/"}}, as("a1", std::nullopt))),
            "artifacts read requires a file path like artifacts/<artifact-id>/index.html");
  // Another assistant cannot read it by id, nor can a call without assistant.
  EXPECT_EQ(error_of(read({{"path", "artifacts/abc"}}, as("a2", "c2"))), "artifact not found: abc");
  // A hidden artifact gets the same message as one that does not exist, so the caller cannot learn
  // from the error that the id is taken.
  EXPECT_EQ(error_of(read({{"path", "artifacts/abc"}}, as(std::nullopt, std::nullopt))), "artifact not found: abc");
  EXPECT_EQ(error_of(read({{"path", "artifacts/nope"}}, as("a1", std::nullopt))), "artifact not found: nope");

  // An artifact made in the call's conversation is readable whatever its owner.
  make("here", "a2", "c1", "one line");
  // Reading reaches further than listing here: the artifact belongs to a2, and the listing test
  // shows that such a one is left out of a1's list.
  EXPECT_FALSE(read({{"path", "artifacts/here"}}, as("a1", "c1")).is_error);

  ASSERT_TRUE(artifacts::delete_artifact(app.handle(), "abc", std::nullopt));
  // The owner is told of the deletion instead of getting "not found".
  EXPECT_EQ(error_of(read({{"path", "artifacts/abc"}}, as("a1", std::nullopt))), "artifact has been deleted");
}

TEST_F(ArtifactTools, LongSourcesWidenTheNumberColumn) {
  std::string source;
  for (int i = 1; i <= 12345; ++i) source += "l\n";
  make("long", "a1", std::nullopt, source);
  auto result = read({{"path", "artifacts/long"}, {"lines", "12345"}}, as("a1", std::nullopt));
  EXPECT_TRUE(text_of(result).ends_with(")\n12345|l")) << text_of(result);
}

// All three modes see the same artifacts as the listing, so a2's "other" must stay out of every
// result for a1, although its source contains the word searched for below.
TEST_F(ArtifactTools, SearchModes) {
  make("s1", "a1", std::nullopt, "<p>TODO: fix</p>\n<p>done</p>\n", "Sales chart");
  make("s2", "a1", std::nullopt, "<p>nothing</p>", "Notes");
  make("other", "a2", std::nullopt, "<p>todo</p>", "Other");
  const auto a1 = as("a1", std::nullopt);

  auto listed = search({{"mode", "list"}}, a1);
  EXPECT_EQ(listed.output["totalCount"], 2);
  // The prefix stops at "s", which leaves open whether s1 or s2 comes first.
  EXPECT_TRUE(text_of(listed).starts_with("Available artifacts:\n- artifacts/s")) << text_of(listed);
  EXPECT_EQ(listed.output["entries"][0].value("name", ""), "index.html");
  // Naming another assistant's artifact gives an empty result and not an error. No mode is passed
  // in this call.
  EXPECT_EQ(text_of(search({{"path", "artifacts/other"}}, a1)), "No artifacts available.");
  EXPECT_EQ(search({{"path", "artifacts/s2/index.html"}}, a1).output["totalCount"], 1);
  EXPECT_EQ(text_of(search({}, as(std::nullopt, std::nullopt))), "No artifacts available.");

  // The search word is lowered before matching, and the message shows the lowered form. It is
  // found in the title "Sales chart"; the source of s1 does not contain it.
  auto found = search({{"mode", "find"}, {"find", "Chart"}}, a1);
  EXPECT_EQ(text_of(found), "Found 1 artifacts matching 'chart':\n- artifacts/s1/index.html");
  EXPECT_EQ(found.output["files"][0],
            (Json{{"path", "artifacts/s1/index.html"}, {"artifactId", "s1"}, {"title", "Sales chart"}, {"type", "html"}}));

  auto content = search({{"mode", "content"}, {"pattern", "todo"}}, a1);
  EXPECT_EQ(text_of(content), "Found matches in 1 artifact files");
  EXPECT_EQ(content.output["searchResults"]["matches"],
            Json::parse(R"([{"artifactId":"s1","file":"artifacts/s1/index.html",
                             "matches":[{"line":1,"text":"<p>TODO: fix</p>"}]}])"));
  EXPECT_EQ(error_of(search({{"mode", "content"}, {"pattern", ""}}, a1)), "mode=\"content\" requires pattern");
  // Mode names are compared with their case, so "List" is unknown.
  EXPECT_EQ(error_of(search({{"mode", "List"}}, a1)), "Unknown mode. Use list, find, or content.");
}

// Covers the refusals first, then checks that they left nothing behind, and then follows one
// creation through the answer, the row, the file and the event.
TEST_F(ArtifactTools, CreateChecksArgumentsAndStoresTheRow) {
  const auto a1 = as(std::nullopt, "c1");
  // This code is blank and also over the size limit. Expecting "required" fixes the order of the
  // checks: blankness comes before size.
  auto blank = create({{"code", std::string(10'000'001, ' ') + "\n"}}, a1);
  EXPECT_TRUE(blank.is_error);
  EXPECT_EQ(blank.output, Json::parse(R"({"ok":false,"error":"Artifact code is required.",
                                          "content":[{"type":"text","text":"Error: artifact code is required."}]})"));
  // One byte over the limit, which is 10,000,000 bytes and not 10 * 1024 * 1024 = 10,485,760;
  // under the latter this code would pass.
  auto big = create({{"code", std::string(10'000'001, 'x')}}, a1);
  EXPECT_EQ(big.output.value("error", ""), "Code exceeds maximum size of 10MB (10000001 bytes provided)");
  // The readable text leaves out the word "provided" that the error field has, so the two are
  // compared separately.
  EXPECT_EQ(big.output["content"][0].value("text", ""), "Error: Code exceeds maximum size of 10MB (10000001 bytes)");
  // Type names are matched with their case: "markdown" is accepted further down.
  EXPECT_EQ(error_of(create({{"code", "<p/>"}, {"type", "Markdown"}}, a1)), "unsupported artifact type: Markdown");
  EXPECT_FALSE(fs::exists(workspace()) && !fs::is_empty(workspace())) << "nothing written for refused calls";

  auto made = create({{"title", "  Chart  "}, {"code", "<svg></svg>"}, {"type", "svg"}, {"interactive", "true"},
                      {"description", "d"}},
                     a1);
  // `interactive` is the string "true" and not a boolean, and the artifact still counts as static.
  // The title comes back with its spaces, while the row checked below holds it trimmed.
  EXPECT_EQ(text_of(made), "Created static artifact:   Chart  ");
  const Json& artifact = made.output["structuredContent"]["artifact"];
  const std::string id = artifact.value("id", "");
  // 36 characters is the length of a UUID in text form. An ASSERT, because the id goes into the
  // queries and paths that follow.
  ASSERT_EQ(id.size(), 36u);
  // The caller gave no assistant, so the owner comes from conversation c1.
  EXPECT_EQ(artifact["assistantId"], "a1");
  EXPECT_EQ(artifact["title"], "  Chart  ");
  EXPECT_EQ(artifact["description"], "d");
  EXPECT_EQ(artifact["thumbnailPath"], nullptr);
  EXPECT_EQ(artifact["sourceRef"]["path"], "artifacts/" + id + "/index.svg");
  EXPECT_EQ(artifact["sourceRef"]["folderId"], nullptr);
  EXPECT_EQ(query("SELECT title FROM artifacts WHERE id = '" + id + "'"), "Chart");
  EXPECT_EQ(query("SELECT thread_id FROM artifacts WHERE id = '" + id + "'"), "c1");
  EXPECT_EQ(query("SELECT tool_call_id FROM artifacts WHERE id = '" + id + "'"), "call-1");
  EXPECT_EQ(testing::read_file(workspace() / id / "index.svg"), "<svg></svg>");
  // A single event also shows that the refused calls above announced nothing.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"artifact-updated"}));

  // Without assistant or conversation the artifact has no owner and no
  // listing shows it.
  auto loose = create({{"title", ""}, {"code", "# x"}, {"type", "markdown"}}, as(std::nullopt, std::nullopt));
  // The answer repeats the empty title as given; the fallback title is put into the row alone.
  EXPECT_EQ(text_of(loose), "Created static artifact: ");
  const std::string loose_id = loose.output["structuredContent"]["artifact"].value("id", "");
  EXPECT_EQ(query("SELECT assistant_id FROM artifacts WHERE id = '" + loose_id + "'"), "<null>");
  EXPECT_EQ(query("SELECT title FROM artifacts WHERE id = '" + loose_id + "'"), "Untitled Artifact");
  // The list for a1 still holds just the svg artifact.
  EXPECT_EQ(list_artifact_rows("a1")->size(), 1u);
}

// A write goes through when the hash it names is that of the stored source. The steps build on
// each other: the source goes from "one" to "two" to "three", and refused calls and the dry run in
// between must change neither the file nor the list of events.
TEST_F(ArtifactTools, UpdatesAreGuardedByTheReadHash) {
  make("w", "a1", std::nullopt, "<p>one</p>\n");
  const auto a1 = as("a1", std::nullopt);
  const std::string hash = artifacts::artifact_content_hash("<p>one</p>\n");
  EXPECT_EQ(error_of(write({{"path", "artifacts/w"}, {"operation", "create"}, {"content", "x"}}, a1)),
            "zarvo_fs_write cannot create a saved artifact at an existing artifact path. Use zarvo_artifact_create "
            "for a new artifact.");
  EXPECT_EQ(error_of(write({{"path", "artifacts/"}, {"content", "x"}}, a1)),
            "artifacts write requires a file path like artifacts/<artifact-id>/index.html");
  // Visibility is enforced for writes too, with the same message as for reads.
  EXPECT_EQ(error_of(write({{"path", "artifacts/w"}, {"content", "x"}}, as("a2", "c2"))), "artifact not found: w");

  // A stale checksum is named as the expected hash when expectedHash is empty.
  EXPECT_EQ(error_of(write({{"path", "artifacts/w"}, {"content", "<p>two</p>\n"}, {"expectedHash", ""},
                            {"checksum", "sha256:old"}},
                           a1)),
            "stale artifact source: expected hash sha256:old, current hash " + hash + ". Reread required.");

  // The path is resolved as in the IdFromPath cases, and the file name after the id is ignored.
  // The heading repeats the path as given, while the diff names the real file, index.html.
  auto dry = write({{"path", "/ARTIFACTS\\w\\other.txt"}, {"content", "<p>two</p>\n"}, {"dryRun", true}}, a1);
  EXPECT_EQ(text_of(dry), "DRY RUN preview for: /ARTIFACTS\\w\\other.txt\n\n--- a/artifacts/w/index.html\n+++ "
                          "b/artifacts/w/index.html\n@@ -1 +1 @@\n-<p>one</p>\n+<p>two</p>\n");
  EXPECT_EQ(testing::read_file(workspace() / "w/index.html"), "<p>one</p>\n");
  EXPECT_TRUE(event_names().size() == 1) << "only the creation was announced";

  auto written = write({{"path", "artifacts/w/index.html"}, {"content", "<p>two</p>\n"}, {"expectedHash", hash}}, a1);
  EXPECT_EQ(text_of(written), "Written: artifacts/w/index.html");
  const Json& d = written.output["structuredContent"]["data"];
  EXPECT_EQ(d["applied"], true);
  EXPECT_EQ(d["baseContent"], "<p>one</p>\n");
  EXPECT_EQ(d["proposedContent"], "<p>two</p>\n");
  // The answer carries the hash of the new source, which the next guarded write has to name.
  EXPECT_EQ(d["contentHash"], artifacts::artifact_content_hash("<p>two</p>\n"));
  EXPECT_EQ(written.output["metadata"], d);
  EXPECT_EQ(testing::read_file(workspace() / "w/index.html"), "<p>two</p>\n");
  // File and row must agree after a write, since the row's hash describes the file's content.
  EXPECT_EQ(query("SELECT content_hash FROM artifacts WHERE id = 'w'"), d["contentHash"].get<std::string>());

  // The old hash is now stale; no hash at all uses this call's own read.
  EXPECT_TRUE(error_of(write({{"path", "artifacts/w"}, {"content", "z"}, {"expectedHash", hash}}, a1))
                  .starts_with("stale artifact source"));
  EXPECT_FALSE(write({{"path", "artifacts/w"}, {"content", "<p>three</p>"}}, a1).is_error);
  EXPECT_EQ(error_of(write({{"path", "artifacts/w"}, {"content", std::string(10'000'001, 'x')}}, a1)),
            "artifact source exceeds maximum size of 10MB (10000001 bytes)");
  // One event for the creation and one for each of the two writes that went through.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"artifact-updated", "artifact-updated", "artifact-updated"}));
}

// The page's writer and the tool's writer start from the same hash on two threads. Whichever comes
// second must see the changed source and be refused, or it would overwrite the other's text
// unnoticed.
TEST_F(ArtifactTools, PageAndToolWritingAtOnceCannotBothWinWithOneHash) {
  make("race", "a1", std::nullopt, "<p>0</p>");
  // Repeated so that the two threads meet in different orders. The round number makes each text
  // new, so the hash from an earlier round no longer fits.
  for (int round = 0; round < 20; ++round) {
    const std::string base = artifacts::read_artifact_source(app.handle(), "race")->content_hash;
    NativeToolResult tool_result;
    std::thread tool([&] {
      tool_result = write({{"path", "artifacts/race"}, {"content", fmt::format("<p>tool {}</p>", round)},
                           {"expectedHash", base}},
                          as("a1", std::nullopt));
    });
    auto page = artifacts::write_artifact_source(app.handle(), "race", fmt::format("<p>page {}</p>", round), base, false);
    // `tool_result` is written by the other thread and may be read only after this join.
    tool.join();
    // Compares two success flags, so it fails when both writers win and also when both lose.
    EXPECT_NE(page.has_value(), !tool_result.is_error) << "exactly one writer of the read version wins";
    const std::string stored = testing::read_file(workspace() / "race/index.html");
    EXPECT_EQ(stored, page ? fmt::format("<p>page {}</p>", round) : fmt::format("<p>tool {}</p>", round));
    // The row must carry the winner's hash; a file from one writer beside a hash from the other
    // would make later guarded writes fail.
    EXPECT_EQ(query("SELECT content_hash FROM artifacts WHERE id = 'race'"), artifacts::artifact_content_hash(stored));
  }
}

// Runs the writer with the line editor of the file tools in place of the fixture's whole-text
// replacement.
TEST_F(ArtifactTools, LineEditsThroughTheFileToolsEditor) {
  make("e", "a1", std::nullopt, "a\r\nb\nc\n");
  auto edit = [&](Json args) {
    return run([](NativeToolInvocation& call) { return write_artifact_file_tool(call, fs_tools::apply_text_edit_action); },
               "zarvo_fs_write", std::move(args), as("a1", std::nullopt));
  };
  auto refused = edit({{"path", "artifacts/e"}, {"lines", "2"}, {"lineMatch", "x"}, {"content", "B"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.output.value("error", "").starts_with("lineMatch failed at line 2")) << refused.output.dump();
  // Spaces around the expected text do not count: " b " matches the line "b".
  auto written = edit({{"path", "artifacts/e"}, {"lines", "2"}, {"lineMatch", " b "}, {"content", "B"}});
  ASSERT_FALSE(written.is_error) << written.output.dump();
  // Only the edited line changes; every line keeps its own ending.
  EXPECT_EQ(testing::read_file(workspace() / "e/index.html"), "a\r\nB\nc\n");
}

// Unlike an update, a deletion without a hash is refused, so the caller must have read the source
// it removes. The artifact has no owner and is reached through conversation c1.
TEST_F(ArtifactTools, DeletesNeedTheCurrentHash) {
  make("d", std::nullopt, "c1", "<p>bye</p>");
  const auto a1 = as(std::nullopt, "c1");
  const std::string hash = artifacts::artifact_content_hash("<p>bye</p>");
  EXPECT_EQ(error_of(write({{"path", "artifacts/d"}, {"operation", "delete"}}, a1)),
            "expectedHash is required for artifact deletion. Re-read the artifact and retry.");
  EXPECT_EQ(error_of(write({{"path", "artifacts/d"}, {"operation", "delete"}, {"expectedHash", "sha256:x"}}, a1)),
            "stale artifact delete: expected hash sha256:x, current hash " + hash + ". Reread required.");
  // The right hash does not help a caller who cannot see the artifact.
  EXPECT_EQ(error_of(write({{"path", "artifacts/d"}, {"operation", "delete"}, {"expectedHash", hash}}, as("a2", "c2"))),
            "artifact not found: d");
  auto dry = write({{"path", "artifacts/d"}, {"operation", "delete"}, {"expectedHash", hash}, {"dryRun", true}}, a1);
  EXPECT_EQ(text_of(dry), "DRY RUN - Would delete artifact: artifacts/d");
  EXPECT_TRUE(fs::exists(workspace() / "d/index.html"));

  // `checksum` is accepted in place of expectedHash here too.
  auto gone = write({{"path", "artifacts/d"}, {"operation", "delete"}, {"checksum", hash}}, a1);
  EXPECT_EQ(text_of(gone), "Deleted artifact: artifacts/d");
  EXPECT_EQ(gone.output["metadata"]["artifactId"], "d");
  EXPECT_FALSE(fs::exists(workspace() / "d"));
  // The folder is gone but the row stays with its deletion time. As `query` also gives "<null>"
  // when there is no row, this check proves both that the row exists and that it is marked.
  EXPECT_NE(query("SELECT deleted_at FROM artifacts WHERE id = 'd'"), "<null>");
  EXPECT_EQ(event_names().back(), "artifact-deleted");
  EXPECT_EQ(error_of(write({{"path", "artifacts/d"}, {"content", "x"}}, a1)), "artifact has been deleted");
  // "Delete" is not the delete operation: an update, refused for the deleted artifact.
  EXPECT_EQ(error_of(write({{"path", "artifacts/d"}, {"operation", "Delete"}, {"content", "x"}}, a1)),
            "artifact has been deleted");
}

}  // namespace
}  // namespace zarvo::commands::agent::core::artifact_tools
