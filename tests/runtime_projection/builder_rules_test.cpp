// The pure rules of the builder: block order and settling, the merge of tool
// blocks, tool and content blocks, attachments, the runs that may be
// regenerated and the search query parser.
#include <gtest/gtest.h>

#include <set>

#include "commands/runtime/projection/thread_search.h"
#include "runtime/projection/attachments.h"
#include "runtime/projection/block_order.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/message_rows.h"
#include "runtime/projection/tool_blocks.h"

namespace zarvo::runtime::projection {
namespace {

using json::Json;

// The id and root are fixed, so every record made here shares the id "r"; a test with several runs
// must overwrite it.
RunRecord run_with(std::string status) {
  RunRecord r;
  r.id = "r";
  r.root_run_id = "root";
  r.status = std::move(status);
  return r;
}

TEST(BlockOrder, OrdersByTimeThenSequenceThenPartThenIdWithMissingValuesPlacedByEachOrder) {
  // Passing nullptr stores the key with a JSON null; it does not leave the key out.
  auto b = [](Json created, Json seq, Json part, std::string id) {
    return Json{{"__blockOrderCreatedAt", created}, {"__blockOrderSequence", seq}, {"__blockOrderPartIndex", part},
                {"id", id}};
  };
  // The time and sequence are equal, so part 1 before part 2 decides. The id ("z" after "a") and
  // the position (1 after 0) both point the other way, which shows that the part outranks them.
  EXPECT_TRUE(compare_block_order(1, b("t", 1, 1, "z"), 0, b("t", 1, 2, "a")));
  // The block without a time has the smaller sequence and part, so the time alone can put the
  // other one first.
  EXPECT_TRUE(compare_block_order(0, b("t", 9, 9, "a"), 1, b(nullptr, 0, 0, "a")));  // a time beats none
  EXPECT_TRUE(compare_block_order(0, b("t", nullptr, 0, "a"), 1, b("t", 1, 0, "a")));  // missing reads as 0
  // The same pair as above with the opposite answer: here the null sequence goes after 1 instead
  // of counting as 0. The two orders are not interchangeable for blocks that lack a key.
  EXPECT_FALSE(compare_block_order_absent_last(b("t", nullptr, 0, "a"), b("t", 1, 0, "a")));  // ... or as last
  // 1.5 and "3" are no integers, and a sequence beyond 2^63 - 1 neither.
  for (Json odd : {Json(1.5), Json("3"), Json(static_cast<std::uint64_t>(1) << 63)}) {
    // An unusable value counts as missing; it is not cut down to 1 or parsed to 3. The streamed
    // value names the failing case.
    EXPECT_EQ(block_order_int(b("t", odd, 0, "a"), kOrderSequence), std::nullopt) << odd;
  }
  // Keys and ids are all equal here, so the result rests on position 5 against 6.
  EXPECT_TRUE(compare_block_order(5, b("t", 1, 1, "a"), 6, b("t", 1, 1, "a")));  // position breaks ties
}

TEST(BlockOrder, BlocksOfAFinishedRunSettle) {
  const auto failed = run_with("failed"), cancelled = run_with("cancelled");
  // A failed run turns a running tool into "error", a cancelled one into "cancelled". The cases
  // with a null run settle without any run status, and a plan item that is no object, such as the
  // 7, passes through untouched.
  struct Case {
    Json block;
    const RunRecord* run;
    const char* expected;
  } cases[] = {
      {{{"type", "text"}, {"streaming", true}}, nullptr, R"({"streaming":false,"type":"text"})"},
      {{{"type", "tool_interaction"}, {"status", "running"}, {"wait", {{"waitId", "w"}}}}, &failed,
       R"({"confirmation":null,"status":"error","type":"tool_interaction","wait":null})"},
      {{{"type", "tool_interaction"}, {"status", "awaiting_confirmation"}}, &cancelled,
       R"({"confirmation":null,"status":"cancelled","type":"tool_interaction","wait":null})"},
      {{{"type", "web_search"}, {"status", "in_progress"}}, &cancelled, R"({"status":"cancelled","type":"web_search"})"},
      {{{"type", "plan"}, {"items", {{{"status", "in_progress"}}, 7}}}, nullptr,
       R"({"items":[{"status":"pending"},7],"type":"plan"})"},
      {{{"type", "thinking"}, {"status", "thinking"}}, nullptr, R"({"status":"done","type":"thinking"})"},
  };
  // The loop takes a non-const reference because the block is changed in place.
  for (auto& c : cases) {
    finalize_inactive_block(c.block, c.run);
    // Comparing the whole dump also catches added fields: the tool cases expect "confirmation" and
    // "wait" as null even where the input had neither.
    EXPECT_EQ(json::dump(c.block), c.expected);
  }
}

TEST(BlockOrder, ToolBlocksOfOneCallMergeAndEmptyArtifactBlocksGo) {
  // The id is what ties the execution to its blocks, through "tool_interaction:e1".
  ToolExecutionRecord e;
  e.id = "e1";
  UiMessageRowProjection row;
  row.blocks = {
      Json{{"type", "text"}, {"id", "t"}},
      Json{{"type", "tool_interaction"}, {"id", "tool_interaction:e1"}, {"status", "running"},
           {"output", "partial"}, {"__blockOrderCreatedAt", "b"}, {"__blockOrderSequence", 3}},
      Json{{"type", "tool_interaction"}, {"id", "tool_interaction:call:x"}, {"name", "zarvo_artifact_create"},
           {"output", R"({"artifact":{"code":"  "}})"}, {"args", "{}"}},
      Json{{"type", "tool_interaction"}, {"id", "tool_interaction:e1"}, {"status", "complete"}, {"output", nullptr},
           {"wait", nullptr}, {"__blockOrderCreatedAt", "a"}, {"__blockOrderSequence", 9}},
  };
  std::vector<UiMessageRowProjection> rows{row};
  merge_row_tool_blocks(rows, std::span<const ToolExecutionRecord>(&e, 1));
  // Four blocks become two: the text stays, the artifact block whose code is only spaces goes, and
  // the two e1 blocks join. Their order keys are taken as one triple: time "a" comes before "b",
  // so sequence 9 comes with it although 3 is the smaller number. The later null output does not
  // erase "partial".
  ASSERT_EQ(rows[0].blocks.size(), 2u);
  // The later block's non-null fields win; the smaller key triple stays.
  EXPECT_EQ(json::dump(rows[0].blocks[1]),
            R"({"__blockOrderCreatedAt":"a","__blockOrderPartIndex":0,"__blockOrderSequence":9,)"
            R"("id":"tool_interaction:e1","output":"partial","status":"complete","type":"tool_interaction","wait":null})");
}

TEST(ToolBlocks, ApprovalWaitsShowTheirPromptAndActionsUntilResolved) {
  ToolExecutionRecord e;
  e.id = "e";
  e.tool_name = "write_file";
  e.status = "running";
  e.domain = "mcp";
  e.created_at = "t";
  // Two lines, so that the full text expected in the output can be told from the first line
  // expected in the summary.
  e.error_text = "disk full\nmore";
  RunWaitRecord w;
  w.id = "w";
  w.kind = "memory_approval";
  w.status = "pending";
  // The payload holds no message of its own, so the expected message is the payload itself,
  // written out with two-space indentation.
  w.request_payload = Json{{"key", 1}};
  const auto live = run_with("running");
  auto block = build_tool_block_from_execution(e, &live, &w);
  // The execution still says "running"; the pending wait overrides it.
  EXPECT_EQ(block["status"], "awaiting_confirmation");
  EXPECT_EQ(json::dump(block["confirmation"]), R"({"message":"{\n  \"key\": 1\n}","title":"Memory write approval"})");
  EXPECT_EQ(block["wait"]["actions"].size(), 2u);
  EXPECT_EQ(block["output"], "disk full\nmore");
  EXPECT_EQ(block["summary"], "disk full");
  EXPECT_EQ(block["toolKind"], "mcp");
  // Just the wait's status changes. The block then falls back to the execution's own status and
  // drops both the prompt and the wait.
  w.status = "resolved";
  block = build_tool_block_from_execution(e, &live, &w);
  EXPECT_EQ(block["status"], "running");
  EXPECT_TRUE(block["confirmation"].is_null() && block["wait"].is_null());
  // With no payload to print, the message must come from a fixed sentence.
  w.request_payload = nullptr;
  w.status = "pending";
  w.kind = "tool_approval";
  EXPECT_EQ(build_tool_confirmation(w)["message"], "The tool requires approval before it can continue.");
}

TEST(ContentBlocks, PartsBecomeBlocksWithTheirIndexes) {
  const Json content = Json::array({
      Json{{"type", "toolCall"}, {"toolCallId", 7}, {"toolName", "search"}},
      Json{{"type", "text"}, {"text", "a"}},
      Json{{"type", "text"}, {"text", ""}},
      Json{{"type", "text"}, {"text", "b"}, {"__blockOrderSequence", 5}},
      Json{{"type", "thinking"}, {"thinking", ""}},
      Json{{"type", "redacted_thinking"}},
      Json{{"type", "plan"}, {"items", Json::array({Json{{"status", "done"}}})}},
      Json{{"type", "web_search"}, {"status", "started"},
           {"references", Json::array({Json{{"url", "https://Ex.org/p"}}, Json{{"url", "https://Ex.org/p"},
                                                                            {"title", "T"}}})}},
      Json{{"type", 3}},
  });
  const WaitsByExecutionId waits;
  // The context points to the content and the waits without owning them, so both must outlive the
  // build call.
  ContentContext ctx{.prefix = "p", .content = &content, .run = nullptr, .active = true, .created_at = std::nullopt,
                     .sequence = 2, .waits = &waits};
  auto blocks = build_blocks_from_content(ctx);
  // Nine parts give six blocks: the empty text, the empty thinking and the part whose type is a
  // number give none.
  ASSERT_EQ(blocks.size(), 6u);
  // A numeric call id is not a call id: the part's own position names it.
  EXPECT_EQ(blocks[0]["id"], "tool_interaction:call:p:0");
  EXPECT_EQ(blocks[0]["status"], "running");
  // Text ids count the text blocks kept, not the parts: "a" is part 1 but gets 0, and "b" is part
  // 3 but gets 1. The plan's item id below uses the part position, 6.
  EXPECT_EQ(blocks[1]["id"], "p:block:0");
  EXPECT_EQ(blocks[2]["id"], "p:block:1");
  // The part index is the position in the content, so the skipped empty text still counts.
  EXPECT_EQ(blocks[2]["__blockOrderPartIndex"], 3);
  // The part's own sequence 5 wins over the context's 2.
  EXPECT_EQ(blocks[2]["__blockOrderSequence"], 5);
  EXPECT_EQ(blocks[3]["content"], "Reasoning hidden by provider.");
  // An item without a label is called "Step", and the status "done" comes out as "pending".
  EXPECT_EQ(json::dump(blocks[4]["items"]), R"([{"id":"p:block:6:item:0","label":"Step","status":"pending"}])");
  // Two references to one address become one, and the title comes from the second. The domain is
  // lowercased while the address keeps its case.
  EXPECT_EQ(json::dump(blocks[5]["references"]), R"([{"domain":"ex.org","title":"T","url":"https://Ex.org/p"}])");
  EXPECT_EQ(blocks[5]["status"], "in_progress");
}

TEST(Attachments, ContentPartsAndToolOutputFilesGiveOneRecordEach) {
  const Json content = Json::array({
      Json{{"type", "file"}, {"file", {{"id", "f1"}, {"name", "a.pdf"}, {"path", "/a.pdf"}}}},
      Json{{"type", "audio"}, {"audio", {{"hostPath", "/r.wav"}, {"source", "tts"}, {"duration", -0.4}}}},
      Json{{"type", "image_url"}, {"image_url", {{"url", "https://x/c.png"}, {"model", "m"}, {"provider", "openai"}}}},
      Json{{"type", "tool_result"},
           {"output", R"({"outputFiles":[{"path":"  out/p.png ","mimeType":"image/png"},{"id":"f1","path":"/dup"}],)"
                      R"("structuredContent":{"data":{"files":[{"path":"out/p.png"},{"path":7,"hostPath":"/h"}]}}})"}},
  });
  // The hash is of the trimmed path, although the tool output has spaces around it; that lets the
  // padded and the plain spelling share one id.
  const auto hash = attachment_path_hash("out/p.png");
  // The repeated "f1" and the second "out/p.png" add nothing, and the entry whose path is a number
  // gives no record despite its hostPath. A duration of -0.4 shows as "0s". The web image has a
  // preview address but no file path, and the MIME type makes the last record an image while its
  // id keeps the "attachment:" prefix.
  EXPECT_EQ(json::dump(extract_tool_output_parts(content)),
            R"([{"filePath":"/a.pdf","id":"f1","kind":"file","label":"a.pdf","meta":null},)"
            R"({"filePath":"/r.wav","id":"audio:)" + attachment_path_hash("/r.wav") +
                R"(","kind":"audio","label":"Audio response","meta":"0s"},)"
                R"({"filePath":null,"id":"image:)" + attachment_path_hash("https://x/c.png") +
                R"(","kind":"image","label":"Image","meta":"OpenAI · m","previewUrl":"https://x/c.png"},)"
                R"({"filePath":"out/p.png","id":"attachment:)" + hash +
                R"(","kind":"image","label":"Attachment","meta":"image/png"}])");
  EXPECT_EQ(as_local_path("C:\\pics\\cat.png"), "C:\\pics\\cat.png");
  // A drive letter without a separator after the colon is not taken as a local path.
  EXPECT_EQ(as_local_path("c:cat.png"), std::nullopt);
  EXPECT_EQ(as_local_path("uploads/a.png"), "uploads/a.png");
}

// A complete run may be regenerated once it or an earlier run was started
// by a user message of the thread; a run before any such, or one not
// complete, may not.
TEST(RegenerableRuns, ACompleteRunAtOrAfterTheFirstRunAUserMessageStarted) {
  struct Run {
    const char* id;
    const char* status;
    std::optional<std::string> started_by;
  };
  struct Case {
    const char* what;
    std::vector<Run> runs;
    // A set, because the order of the returned ids is not part of the rule.
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"none started by a user message", {{"a", "completed", std::nullopt}, {"b", "completed", "a1"}}, {}},
      {"the runs before the first one started by one",
       {{"a", "completed", std::nullopt}, {"b", "completed", "u1"}, {"c", "completed", std::nullopt}},
       {"b", "c"}},
      // A run not complete is not, though its message counts for those after.
      {"runs not complete",
       {{"a", "failed", "u1"}, {"b", "running", std::nullopt}, {"c", "cancelled", "u2"}, {"d", "completed", std::nullopt}},
       {"d"}},
  };
  std::vector<OutputItemRecord> items;
  for (const char* id : {"u1", "u2", "a1"}) {
    auto& item = items.emplace_back();
    item.id = id;
    item.type = "message";
    // The first letter of the id sets the role, so a run started by "a1" has an initiating message
    // but not a user's, and does not open the range.
    item.role = id[0] == 'u' ? "user" : "assistant";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RunRecord> runs;
    for (const auto& r : c.runs) {
      // The shared id is replaced at once; otherwise the runs of a case could not be told apart in
      // the result.
      auto& run = runs.emplace_back(run_with(r.status));
      run.id = r.id;
      run.initiating_message_id = r.started_by;
    }
    const auto got = runs_with_user_message(runs, items);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.want);
  }
}

// After the user answered the model's question, the run's first shown row is
// the answer's tool result; the model's final answer merges into it. The
// merged row is the assistant's, and says only the assistant's words: the
// result's ids and output are the call's block, not the row's text.
TEST(MessageRows, ARunsMergedRowSpeaksAsItsAssistantWithoutToolResultText) {
  const auto run = run_with("completed");
  // Both items carry the same run id, which the merge depends on. The sequence doubles as the last
  // digit of the seconds, so it must stay between 0 and 9 for the time to be valid.
  auto item = [&](std::string id, std::string role, Json content, std::int64_t sequence) {
    OutputItemRecord r;
    r.id = std::move(id);
    r.run_id = run.id;
    r.sequence = sequence;
    r.type = "message";
    r.role = std::move(role);
    r.content = std::move(content);
    r.created_at = "2026-01-01T00:00:0" + std::to_string(sequence) + "Z";
    return r;
  };
  const std::vector<OutputItemRecord> items = {
      item("out_tool", "tool",
           Json::array({{{"type", "toolResult"}, {"tool_call_id", "call_q7"}, {"toolName", "request_user_input"},
                         {"output", {{"text", "Oslo"}}}, {"isError", false}}}),
           1),
      item("out_answer", "assistant", Json::array({{{"type", "text"}, {"text", "Oslo it is."}}}), 2),
  };
  std::vector<UiMessageRowProjection> rows;
  for (const auto& i : items) rows.push_back(build_message_row(i, &run, nullptr, {}, nullptr, {}));
  // Checked before the merge, where an empty text can still be traced to the tool row alone.
  EXPECT_EQ(rows[0].text, "") << "a tool result says nothing of its own";
  merge_same_run_rows(rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "assistant");
  EXPECT_EQ(rows[0].text, "Oslo it is.");
  EXPECT_EQ(rows[0].id, "out_tool") << "the merge keeps the first row's place";
}

TEST(SearchQuery, WordsBecomePrefixTermsAndNothingElse) {
  namespace cp = commands::runtime::projection;
  // "Hello", "hello" and the single letters test folding, duplicates and the minimum length. The
  // underscore separates too: "z_Ünïcode" gives a dropped "z" and "ünïcode", with the non-ASCII
  // capital lowered.
  auto q = cp::parse_thread_search_query("Hello, hello WORLD a (x) \"y\"-z_Ünïcode");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tokens, (std::vector<std::string>{"hello", "world", "ünïcode"}));
  EXPECT_EQ(q->all_terms_match, "hello* world* ünïcode*");
  EXPECT_EQ(q->any_term_match, "hello* OR world* OR ünïcode*");
  // Single letters leave no terms, so there is no query at all rather than an empty one.
  EXPECT_FALSE(cp::parse_thread_search_query("a, b; c!"));
  // Malformed UTF-8 separates words; it never joins bytes into a word.
  EXPECT_EQ(cp::search_words("ab\xcc\xc1" "cd \xed\xa0\x80xy \xc0\xafzz"),
            (std::vector<std::string>{"ab", "cd", "xy", "zz"}));
  // With one word, an OR form would only repeat the first query, so it is absent.
  EXPECT_FALSE(cp::parse_thread_search_query("solo")->any_term_match);
  EXPECT_EQ(cp::phrase_title_score("project notes", "project notes"), 20'000'000);
  EXPECT_EQ(cp::phrase_title_score("my project notes", "project notes"), 18'000'000);
  // Neither the whole phrase nor its exact words occur, but both words begin a word of the title.
  // That ranks below the phrase found inside a title and far above a title matching one word of
  // the two.
  EXPECT_EQ(cp::phrase_title_score("projects and notesbook", "project notes"), 16'000'002);
  EXPECT_EQ(cp::phrase_title_score("projects", "project notes"), 500'000);
}

}  // namespace
}  // namespace zarvo::runtime::projection
