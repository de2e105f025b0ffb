// The prompt debug view: message parts from stored items and provider
// messages, the items shown for a run, and the view's sections.
#include <gtest/gtest.h>

#include "database/app_database.h"
#include "runtime/prompt_debug/prompt_debug_snapshot.h"
#include "runtime/prompt_debug/prompt_debug_view.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/runtime_transaction.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::prompt_debug {
namespace {

using json::Json;

// Drives the conversion of one stored element into a display part. Two kinds, plan and
// tool_interaction, give no part at all, whereas an element with a missing or empty type still
// gives one, so its raw JSON stays visible.
TEST(PromptDebugPartsTest, StoredElementsShowTextAndSummaryByKind) {
  struct Case {
    Json element;
    std::optional<std::string> part;  // kind, text and summary; raw is the element
  };
  // Blank strings count as absent: a file with blank content falls back to a summary, and a blank
  // transcription gives the "No transcript" text. A non-string toolName is not replaced by
  // tool_name, so that summary is null. Sizes round to the nearest KB: 1536 / 1024 = 1.5 becomes
  // 2KB and 511 / 1024 is just under 0.5 and becomes 0KB. The fractional size 12.5 is left out of
  // the text.
  const std::vector<Case> cases = {
      {Json{{"text", "x"}}, R"({"kind":"unknown","text":null,"summary":null)"},
      {Json{{"type", ""}}, R"({"kind":"","text":null,"summary":null)"},
      {Json{{"type", "plan"}}, std::nullopt},
      {Json{{"type", "tool_interaction"}}, std::nullopt},
      {Json{{"type", "text"}, {"text", "hi"}}, R"({"kind":"text","text":"hi","summary":null)"},
      {Json{{"type", "file"}, {"file", {{"name", "a.txt"}, {"content", "  "}}}},
       R"({"kind":"file","text":null,"summary":"file: a.txt")"},
      {Json{{"type", "file"}, {"file", {{"content", "body"}}}},
       R"({"kind":"file","text":"The user has attached a file named \"attached file\". Its content is:\n\n---\nbody\n---","summary":null)"},
      {Json{{"type", "audio"}, {"audio", {{"name", "memo"}, {"transcription", "  "}}}},
       R"({"kind":"audio","text":"The user has attached an audio file named \"memo\". No transcript is available, but the attachment is part of the conversation context.","summary":"audio: memo")"},
      {Json{{"type", "audio"}, {"audio", {{"transcription", " said hi "}}}},
       R"({"kind":"audio","text":"The user has attached an audio file named \"audio attachment\". Its transcript is:\n\n---\nsaid hi\n---","summary":null)"},
      {Json{{"type", "toolCall"}, {"toolName", 5}, {"tool_name", "x"}}, R"({"kind":"toolCall","text":null,"summary":null)"},
      {Json{{"type", "tool_result"}, {"tool_name", "search"}},
       R"({"kind":"tool_result","text":null,"summary":"tool result: search")"},
      {Json{{"type", "image_url"}}, R"({"kind":"image_url","text":null,"summary":"image input")"},
      {Json{{"type", "interpreter-attachment"}, {"file", {{"name", "d.csv"}, {"size", 1536}}}},
       R"({"kind":"interpreter-attachment","text":"The user has attached a file named \"d.csv\" (application/octet-stream, 2KB). This file is available in your Python environment.","summary":null)"},
      {Json{{"type", "interpreter-attachment"}, {"file", {{"mime_type", "text/csv"}, {"size", 511}}}},
       R"({"kind":"interpreter-attachment","text":"The user has attached a file named \"attached file\" (text/csv, 0KB). This file is available in your Python environment.","summary":null)"},
      {Json{{"type", "interpreter-attachment"}, {"file", {{"size", 12.5}}}},
       R"({"kind":"interpreter-attachment","text":"The user has attached a file named \"attached file\" (application/octet-stream). This file is available in your Python environment.","summary":null)"},
  };
  for (const auto& c : cases) {
    auto part = prompt_debug_part_from_content_element(c.element);
    // An empty expectation means the element must be dropped. The element is printed on failure,
    // because the loop alone would not tell which case broke.
    if (!c.part) {
      EXPECT_FALSE(part) << json::dump(c.element);
      continue;
    }
    ASSERT_TRUE(part) << json::dump(c.element);
    // The expected strings stop before the closing brace, and the raw element is appended here.
    // Comparing text instead of parsed JSON also fixes the order of the keys.
    EXPECT_EQ(*part, *c.part + ",\"raw\":" + json::dump(c.element) + "}");
  }
}

TEST(PromptDebugPartsTest, ProviderRolesAndMessagesFromProviderParts) {
  // The two settings differ just in the capital letter of apiFormat. The match is case-sensitive,
  // so "responses" keeps the developer role for a custom provider and "Responses" falls back to
  // user.
  const Json custom_responses = {{"settings", {{"apiFormat", "responses"}}}};
  const Json custom_capital = {{"settings", {{"apiFormat", "Responses"}}}};
  EXPECT_EQ(provider_role_for("developer", "openai", Json::object()), "developer");
  EXPECT_EQ(provider_role_for("developer", "custom", custom_responses), "developer");
  EXPECT_EQ(provider_role_for("developer", "custom", custom_capital), "user(runtime_context fallback)");
  // With no provider kind the developer role takes the fallback as well, so an unknown provider is
  // not shown as supporting it.
  EXPECT_EQ(provider_role_for("developer", std::nullopt, Json::object()), "user(runtime_context fallback)");
  EXPECT_EQ(provider_role_for("assistant", "anthropic", Json::object()), "assistant");

  // An empty text part and a tool result sit between two texts, to show which parts contribute to
  // the joined text of the message.
  std::vector<compression::ProviderMessage> messages = {
      {compression::MessageRole::Developer,
       {providers::TextPart{"a", std::nullopt}, providers::TextPart{"", std::nullopt},
        providers::ToolResultPart{"call_1", "search", Json("ok"), false, std::nullopt},
        providers::TextPart{"b", std::nullopt}}}};
  auto views = prompt_debug_messages_from_provider_messages(messages, "anthropic", Json::object());
  ASSERT_EQ(views.size(), 1u);
  json::JsonWriter w;
  write_prompt_debug_message(w, views[0]);
  // The joined text takes the text parts, including the empty one, with a blank line between
  // neighbours: "a", "" and "b" give a, four newlines, b. The tool result adds nothing, or there
  // would be six. Its summary names the call id, while a stored tool_result element is summarised
  // by its tool name. The source carries the message's index.
  EXPECT_EQ(w.str(),
            R"j({"role":"developer","providerRole":"user(runtime_context fallback)","source":"runtime message 0",)j"
            R"j("content":[{"kind":"text","text":"a","summary":null,"raw":{"type":"text","text":"a"}},)j"
            R"j({"kind":"text","text":"","summary":null,"raw":{"type":"text","text":""}},)j"
            R"j({"kind":"toolResult","text":null,"summary":"tool result: call_1","raw":{"type":"toolResult",)j"
            R"j("tool_call_id":"call_1","toolName":"search","output":"ok","isError":false}},)j"
            R"j({"kind":"text","text":"b","summary":null,"raw":{"type":"text","text":"b"}}],"text":"a\n\n\n\nb"})j");
}

// Gives each test its own database in a temporary directory, with helpers that write runs and
// items through the store functions, so the view reads rows in the form the store writes them.
class PromptDebugViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This call receives the directory and the schema function. open_runtime_database below takes
    // no path, so the app database has to be opened first.
    ASSERT_TRUE(database::open_app_db(dir_.path(), &store::create_runtime_schema).has_value());
    auto opened = store::open_runtime_database();
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
  }
  // The builder is set through a free function and outlives the fixture object. Without this
  // reset, the lambda of one test would still supply the preview in the next.
  void TearDown() override { set_runtime_preview_builder({}); }

  // Stores a finished run that is its own root and returns the stored record, which the view
  // functions take as input. Without a thread id the run stands alone, with no other runs beside
  // it in a thread.
  store::RunRecord make_run(const std::string& id, std::optional<std::string> thread, Json snapshot) {
    store::NewRun run;
    run.id = id;
    run.root_run_id = id;
    run.conversation_id = "conv";
    run.thread_id = std::move(thread);
    run.target_kind = "assistant";
    run.config_snapshot = std::move(snapshot);
    run.status = "completed";
    run.task = "the task";
    run.created_at = run.updated_at = "2026-01-01T00:00:00+00:00";
    auto stored = store::insert_run(db_, run);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a record. On failure the caller gets a default record and the test
    // goes on, already marked as failed.
    EXPECT_TRUE(stored.has_value()) << stored.error().text();
    return stored.value_or(store::RunRecord{});
  }
  // Appends an item at the run's next sequence number, so the order of the calls is the order of
  // the items within a run. A failed ASSERT leaves this helper, not the calling test.
  void add_item(const std::string& id, const std::string& run_id, const std::string& role, Json content) {
    auto sequence = store::next_output_item_sequence(db_, run_id);
    ASSERT_TRUE(sequence.has_value());
    store::NewOutputItem item;
    item.id = id;
    item.run_id = run_id;
    item.sequence = *sequence;
    item.role = role;
    item.content = std::move(content);
    // The counter is raised before use, so the first item gets second 01 and later ones rise from
    // there, across runs too. Two-digit padding keeps text order equal to time order; the scheme
    // holds for up to 59 items in a test.
    item.created_at = fmt::format("2026-01-01T00:00:{:02}+00:00", ++items_made_);
    ASSERT_TRUE(store::insert_message_output_item(db_, item).has_value());
  }
  static Json text_content(const std::string& text) { return Json::array({{{"type", "text"}, {"text", text}}}); }

  // Members are destroyed in reverse order, so the connection declared after the directory goes
  // first. Swapping the two would leave db_ open while the directory object is torn down.
  zarvo::testing::TempDir dir_;
  database::Connection db_;
  int items_made_ = 0;
};

// The final answer is the last assistant item with text, not simply the last item. Here a1 is
// dropped, while the tool call a2 stored after it stays in the list.
TEST_F(PromptDebugViewTest, TheRunsFinalAnswerIsLeftOutOfItsItems) {
  auto run = make_run("run_1", "t1", Json::object());
  make_run("run_2", "t1", Json::object());
  add_item("u1", "run_1", "user", text_content("question"));
  add_item("a1", "run_1", "assistant", text_content("answer"));
  add_item("a2", "run_1", "assistant", Json::array({{{"type", "tool_call"}, {"toolName", "s"}}}));
  add_item("b1", "run_2", "assistant", text_content("later run"));
  auto items = load_prompt_debug_output_items(run);
  ASSERT_TRUE(items.has_value()) << items.error();
  std::vector<std::string> ids;
  for (const auto& item : *items) ids.push_back(item.id);
  // A later run's item was never part of this run's prompt.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "a2"}));

  // A run without a thread, whose content is a bare JSON string instead of an array of elements.
  // It still counts as the final answer, so nothing is left, and an empty list is a success and
  // not an error.
  auto alone = make_run("run_3", std::nullopt, Json::object());
  add_item("s1", "run_3", "assistant", Json("plain string content"));
  items = load_prompt_debug_output_items(alone);
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());

  auto missing = runtime_get_prompt_debug("run_missing");
  ASSERT_FALSE(missing.has_value());
  // Just the prefix is checked, since the text after the colon comes from the layer below and may
  // change without harm to this test.
  EXPECT_TRUE(missing.error().starts_with("failed to load runtime run run_missing: ")) << missing.error();
}

TEST_F(PromptDebugViewTest, AnUnreadableConfigurationFallsBackToStoredItemsAndTheTask) {
  // Each odd value here exercises a fallback: a blank title gives way to the kind, blank injected
  // files become null, and a document name that is a number becomes "Document" with the entry kept
  // as metadata. The trusted value "yes" is not the boolean true and does not count.
  Json snapshot = {{"providerKind", "anthropic"},
                   {"model", "claude-x"},
                   {"promptAssembly",
                    {{"staticSystem", "hélló"},
                     {"stableContextParts", Json::array({{{"kind", "mcp"}, {"title", "  "}, {"content", "c"}}})},
                     {"injectedFiles", " "},
                     {"documents", Json::array({{{"name", 5}}})}}},
                   {"tools", Json::array({{{"trusted", true}, {"function", {{"name", "a"}}}},
                                          {{"trusted", "yes"}, {"function", {{"name", 3}}}},
                                          {{"function", Json::object()}}})}};
  auto run = make_run("run_1", std::nullopt, snapshot);
  // No items are passed and no preview builder is set, so the preview has to be made from the
  // configuration snapshot and the run's task.
  auto view = json::parse(build_prompt_debug_view(run, {}));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)["providerRoleMode"], "developer role is provider-mapped to a late user runtime_context fallback");
  // The length is in bytes: h, l and l take one each, é and ó two each, so 3 + 4 = 7.
  EXPECT_EQ((*view)["assembly"]["staticSystem"]["length"], 7);
  EXPECT_EQ((*view)["assembly"]["stableContextParts"][0]["title"], "mcp");
  EXPECT_TRUE((*view)["assembly"]["injectedFiles"].is_null());
  EXPECT_EQ((*view)["assembly"]["documents"][0],
            (Json{{"id", ""}, {"name", "Document"}, {"detail", nullptr}, {"metadata", {{"name", 5}}}}));
  const auto& preview = (*view)["runtimePreview"];
  // The id tells where the system text came from: "static-system" for the snapshot's
  // promptAssembly, "runtime-system" when a builder supplied it.
  EXPECT_EQ(preview["system"]["id"], "static-system");
  EXPECT_EQ(preview["messageCount"], 1);
  // With no stored items to show, the task becomes the single message, and its source says so,
  // which keeps it apart from real history.
  EXPECT_EQ(preview["messages"][0]["source"], "run.task fallback");
  EXPECT_EQ(preview["messages"][0]["text"], "the task");
  EXPECT_TRUE((*view)["compression"].is_null());
  // All three tools are counted, but a numeric name and a missing one are left out of names, so
  // count may be larger than the list.
  EXPECT_EQ((*view)["tools"], (Json{{"count", 3}, {"trustedCount", 1}, {"names", Json::array({"a"})}}));
  EXPECT_EQ((*view)["cacheNotes"].size(), 5u);
}

TEST_F(PromptDebugViewTest, TheExecutorsPreviewAndTheCompressionMemoryAreShown) {
  // The kind is given under "provider" here and under "providerKind" in the test above; the view
  // reads either key.
  auto run = make_run("run_1", "t1", Json{{"provider", "openai"}});
  // An active observation record with the same thread scope as the run. The view finds it by that
  // scope, as the record is never handed to it directly.
  store::NewCompressionMemoryRecord record;
  record.id = "cmem_1";
  record.kind = "observation";
  record.scope_kind = "thread";
  record.scope_ref = "t1";
  // Entries are trimmed, and the blank one is dropped. That leaves two, hence the title
  // "Observation memory (2)" and the content "tea\nOslo".
  record.content = {{"observations", Json::array({{{"text", " tea "}}, {{"text", "Oslo"}}, {{"text", " "}}})}};
  record.status = "active";
  record.visibility = "private";
  record.idempotency_key = "k";
  record.created_at = record.updated_at = "2026-01-02T00:00:00+00:00";
  ASSERT_TRUE(store::insert_compression_memory_record(db_, record).has_value());
  set_runtime_preview_builder([](const store::RunRecord&, const std::vector<store::OutputItemRecord>&,
                                 const compression::CompressionState* state) -> std::optional<RuntimePreview> {
    // The builder must receive the state loaded from the stored record. A null pointer would mean
    // the memory was looked up too late or for the wrong scope.
    EXPECT_NE(state, nullptr);
    return RuntimePreview{"system text", {{compression::MessageRole::Developer,
                                           {providers::TextPart{"memory", std::nullopt}}}}};
  });
  auto view = json::parse(build_prompt_debug_view(run, {}));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)["providerKind"], "openai");
  EXPECT_EQ((*view)["providerRoleMode"], "developer role is sent natively");
  EXPECT_EQ((*view)["runtimePreview"]["system"]["id"], "runtime-system");
  EXPECT_EQ((*view)["runtimePreview"]["messages"][0]["providerRole"], "developer");
  const auto& compression = (*view)["compression"];
  EXPECT_TRUE(compression["reflection"].is_null());
  EXPECT_EQ(compression["observations"][0]["title"], "Observation memory (2)");
  EXPECT_EQ(compression["observations"][0]["content"], "tea\nOslo");
  EXPECT_EQ(compression["activity"]["updatedAt"], "2026-01-02T00:00:00+00:00");
  // This counts records, not the entries inside them: one record is active, although its title
  // reports two observations.
  EXPECT_EQ(compression["metadata"]["activeObservationCount"], 1);
  // No output items were stored for the run, so there is no sequence for the tail to start from,
  // and that is null instead of 0.
  EXPECT_EQ(compression["liveTail"], (Json{{"fromOutputSequence", nullptr}, {"itemCount", 0}}));
}

TEST_F(PromptDebugViewTest, TheRequestRecordIsStoredAsTheAttemptsTelemetryEvent) {
  // The attempt id, not the run or the job, becomes the aggregate id of the event; the job id goes
  // into its own column.
  store::ClaimedJob job{"job_1", "run_1", "attempt_1", "w", std::nullopt, "start_interaction", "claimed", ""};
  record_provider_request_debug(db_, job, Json{{"model", "m"}});
  // Joining the columns checks them in one comparison. In SQLite a NULL operand makes the whole ||
  // result NULL, so the match also proves that none of these columns was left empty.
  EXPECT_EQ(*db_.query_row("SELECT aggregate_type || '|' || aggregate_id || '|' || category || '|' || type || '|' || "
                           "job_id || '|' || payload_json FROM runtime_events",
                           [](const database::Statement& s) { return s.get<std::string>(0); }),
            R"(attempt|attempt_1|telemetry|attempt.provider_request_built|job_1|{"model":"m"})");
  // A refused append is only logged.
  ASSERT_TRUE(db_.exec("CREATE TRIGGER refuse BEFORE INSERT ON runtime_events BEGIN SELECT RAISE(ABORT, 'no'); END")
                  .has_value());
  // The trigger now aborts each insert into the table. The call returns nothing to inspect, so the
  // test relies on it coming back normally and on the row count.
  record_provider_request_debug(db_, job, Json::object());
  // The one row is the event from the first call; the refused one left no trace in the table.
  EXPECT_EQ(*db_.query_row("SELECT COUNT(*) FROM runtime_events",
                           [](const database::Statement& s) { return s.get<std::int64_t>(0); }),
            1);
}

}  // namespace
}  // namespace zarvo::runtime::prompt_debug
