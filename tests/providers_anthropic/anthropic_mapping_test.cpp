/*
 * Pins how chat history becomes the JSON message list of an Anthropic request. The tests go from
 * single parts to blocks, then whole histories to turns, then the repair that pairs tool_use with
 * tool_result blocks, then the cache_control breakpoint. map_messages_to_anthropic shows the
 * combined outcome, while the repair and the breakpoint placement are also run directly on
 * hand-written JSON. Many expectations are exact dumps with sorted object keys, and log titles are
 * compared as literal text, so a reordered block or a reworded message fails a test.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_blocks.h"
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_cache_breakpoint.h"
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_messages.h"
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_tool_pairing.h"
#include "commands/agent/providers/tool_result.h"
#include "dev_logger/dev_log_test_support.h"

namespace zarvo::providers::anthropic {
namespace {

using json::Json;

Json J(const char* text) { return Json::parse(text); }

ChatMessage msg(ChatRole role, std::vector<ContentPart> parts) { return ChatMessage{role, std::move(parts)}; }
TextPart text(std::string t) { return TextPart{std::move(t), std::nullopt}; }

// The media type follows from how the payload begins, so a JPEG payload under an image/png header
// is sent as image/jpeg. The header is not even a fallback: image/x never reaches the output.
TEST(AnthropicBlocks, ImageSourcesFollowTheBytesNotTheHeader) {
  struct Case {
    std::string url;
    std::string expected;
  };
  // An unrecognised payload gets the type given in ImagePart, here image/heic. That happens to
  // /9j/abc, which starts like the JPEG row but is only seven characters long, and to a URL
  // without a comma, whose data becomes empty. The data is the text between the first and second
  // comma, so data:a,b,c yields b. The prefix is case-sensitive, so DATA: goes out as a url
  // source.
  std::vector<Case> cases = {
      {"data:image/png;base64,iVBORw0KGgoAAAA", R"({"data":"iVBORw0KGgoAAAA","media_type":"image/png","type":"base64"})"},
      {"data:image/png;base64,/9j/4AAQSkZJ", R"({"data":"/9j/4AAQSkZJ","media_type":"image/jpeg","type":"base64"})"},
      {"data:image/x;base64,UklGRabcd", R"({"data":"UklGRabcd","media_type":"image/webp","type":"base64"})"},
      {"data:image/x;base64,R0lGODdhxx", R"({"data":"R0lGODdhxx","media_type":"image/gif","type":"base64"})"},
      {"data:image/x;base64,/9j/abc", R"({"data":"/9j/abc","media_type":"image/heic","type":"base64"})"},  // 7 bytes
      {"data:nocomma", R"({"data":"","media_type":"image/heic","type":"base64"})"},
      {"data:a,b,c", R"({"data":"b","media_type":"image/heic","type":"base64"})"},
      {"DATA:image/png;base64,iVBORw0KGgo", R"({"type":"url","url":"DATA:image/png;base64,iVBORw0KGgo"})"},
      {"https://x/y.png", R"({"type":"url","url":"https://x/y.png"})"},
  };
  for (const auto& c : cases) {
    auto block = user_part_to_anthropic_block(ImagePart{c.url, "image/heic", std::nullopt});
    ASSERT_TRUE(block);
    EXPECT_EQ(json::dump((*block)["source"]), c.expected) << c.url;
  }
  // A file part yields no block, which is why a turn holding just a file counts as empty in the
  // message tests below.
  EXPECT_FALSE(user_part_to_anthropic_block(FilePart{"f", "application/pdf", std::nullopt}));
}

TEST(AnthropicBlocks, ToolResultContentIsOneCanonicalStringAndStandInsNameTheTool) {
  ToolResultPart part{"call_1", "search", J(R"({"z":1,"a":{"y":2,"b":3}})"), true, std::nullopt};
  auto block = tool_result_part_to_anthropic_block(part);
  ASSERT_TRUE(block);
  ASSERT_TRUE((*block)["content"].is_string());
  // Json(...) wraps the canonical text as a JSON string; parsing it instead would compare an
  // object with a string and fail.
  EXPECT_EQ((*block)["content"], Json(canonical_json_string(build_tool_result_payload(part))));
  EXPECT_EQ((*block)["is_error"], true);
  EXPECT_EQ(*block, *tool_result_part_to_anthropic_block(part));  // same part, same text
  EXPECT_EQ(json::dump(interrupted_tool_result_block("t1", "search")),
            R"({"content":"Error: Tool execution for 'search' was interrupted or did not complete.","is_error":true,"tool_use_id":"t1","type":"tool_result"})");
  EXPECT_EQ(json::dump(thinking_block("hm", std::nullopt)), R"({"thinking":"hm","type":"thinking"})");
}

TEST(AnthropicMessages, ConversionOfRolesAndAssistantTurns) {
  dev_logger::ScopedDevLog log;
  // Positions matter: the skipped-turn message reports index 5, counted from the start of this
  // list with system turns included. Of the eight entries, q becomes the first output turn, the
  // assistant at index 2 the second, and the tool result and runtime context share the third.
  std::vector<ChatMessage> history = {
      msg(ChatRole::System, {text("sys")}),
      msg(ChatRole::User, {text("q")}),
      msg(ChatRole::Assistant, {ThinkingPart{"first", "sig"}, text("a"), ThinkingPart{"second", std::nullopt}, text("b"),
                                ToolCallPart{"c1", "read", J(R"({"z":1,"a":2})"), "ts"},
                                RedactedThinkingPart{"opaque"}}),
      msg(ChatRole::Tool, {ToolResultPart{"c1", "read", "ok", false, std::nullopt}}),
      msg(ChatRole::System, {text("between")}),
      msg(ChatRole::Assistant, {ImagePart{"https://i", "image/png", std::nullopt}}),  // empty, not last: skipped
      msg(ChatRole::RuntimeContext, {text("x")}),
      msg(ChatRole::User, {FilePart{"f", "application/pdf", std::nullopt}}),  // nothing convertible
  };
  auto out = map_messages_to_anthropic(history);
  ASSERT_EQ(out.size(), 3u) << out.dump();
  EXPECT_EQ(out[0]["role"], "user");
  // Blocks come out by kind, not in the order of the parts: thinking, redacted thinking, text,
  // tool_use. The later ThinkingPart wins, so second replaces first and the sig of the first is
  // not carried over. The two texts are joined by a blank line.
  EXPECT_EQ(json::dump(out[1]["content"]),
            R"([{"thinking":"second","type":"thinking"},{"data":"opaque","type":"redacted_thinking"},{"text":"a\n\nb","type":"text"},{"id":"c1","input":{"a":2,"z":1},"name":"read","type":"tool_use"}])");
  // The tool result and the runtime context merge into the user turn after it,
  // results first; the breakpoint lands on the last user block.
  ASSERT_EQ(out[2]["content"].size(), 2u);
  EXPECT_EQ(out[2]["content"][0]["tool_use_id"], "c1");
  EXPECT_EQ(out[2]["content"][1]["text"], "<runtime_context>\nx\n</runtime_context>");
  EXPECT_EQ(out[2]["content"][1]["cache_control"], J(R"({"type":"ephemeral"})"));
  auto t = log.titles();
  EXPECT_NE(std::find(t.begin(), t.end(), "[Anthropic Mapper] Skipping empty assistant message at index 5 (not final)"),
            t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "[Anthropic Mapper] Including thinking block (6 chars)"), t.end());

  // The same empty assistant turn at the end is sent with empty content; a
  // list of system turns alone gives nothing.
  auto last = map_messages_to_anthropic({msg(ChatRole::User, {text("q")}),
                                         msg(ChatRole::Assistant, {FilePart{"f", "x", std::nullopt}})});
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(json::dump(last[1]), R"({"content":[],"role":"assistant"})");
  EXPECT_EQ(map_messages_to_anthropic({msg(ChatRole::System, {text("s")})}), Json::array());
}

// A result stored inside the assistant message moves to a user turn after it, since the API takes
// tool_result blocks in user messages only. Two inputs therefore become three outputs.
TEST(AnthropicMessages, EmbeddedResultsFollowTheirAssistantTurn) {
  auto out = map_messages_to_anthropic(
      {msg(ChatRole::User, {text("q")}),
       msg(ChatRole::Assistant, {ToolCallPart{"c", "f", Json::object(), std::nullopt},
                                 ToolResultPart{"c", "f", "done", false, std::nullopt}})});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2]["role"], "user");
  EXPECT_EQ(out[2]["content"][0]["tool_use_id"], "c");
  EXPECT_FALSE(out[2]["content"][0]["is_error"].get<bool>());
}

// Histories after conversion, before the repair sequence, and what they become.
TEST(AnthropicToolPairing, RepairTable) {
  struct Case {
    const char* name;
    const char* input;
    // Exact dump after the repair, or nullptr for the first two rows, whose text is assembled
    // below the table.
    const char* expected;
    const char* log;  // the warning, or "" for none
  };
  const char* stand_in_a = R"({"content":"Error: Tool execution for 'fa' was interrupted or did not complete.","is_error":true,"tool_use_id":"a","type":"tool_result"})";
  // In the duplicate row the second result and the second tool_use with id a both go, which leaves
  // the final assistant turn with empty content. No warning comes with that, since duplicates are
  // not reported as orphans. In the orphans-only row the emptied user turn is removed and the
  // assistant turns around it stay separate, although consecutive user turns are merged.
  std::vector<Case> cases = {
      {"orphan and missing result",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"fa","input":{}},{"type":"tool_use","id":"b","name":"fb","input":{}}]},
           {"role":"user","content":[{"type":"text","text":"t"},{"type":"tool_result","tool_use_id":"b","content":"rb"},{"type":"tool_result","tool_use_id":"c","content":"rc"}]}])",
       nullptr, R"([Anthropic Mapper] Repaired tool_result adjacency: removed_orphan_results=1, synthetic_tool_results=["a"])"},
      {"calls at the end get a new user turn",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"fa","input":{}}]}])",
       nullptr, R"([Anthropic Mapper] Repaired tool_result adjacency: removed_orphan_results=0, synthetic_tool_results=["a"])"},
      {"results in the first user turn are dropped",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"r"},{"type":"text","text":"q"}]}])",
       R"([{"content":[{"text":"q","type":"text"}],"role":"user"}])",
       "[Anthropic Mapper] Repaired tool_result adjacency: removed_orphan_results=1, synthetic_tool_results=[]"},
      {"duplicate ids keep the first; consecutive users merge",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"fa","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"2"},{"type":"text","text":"more"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"fa","input":{}}]}])",
       R"([{"content":[{"text":"q","type":"text"}],"role":"user"},{"content":[{"id":"a","input":{},"name":"fa","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"1","tool_use_id":"a","type":"tool_result"},{"text":"more","type":"text"}],"role":"user"},{"content":[],"role":"assistant"}])",
       ""},
      {"a user turn of orphans only disappears",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"text","text":"a"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"z","content":"r"}]},{"role":"assistant","content":[{"type":"text","text":"b"}]}])",
       R"([{"content":[{"text":"q","type":"text"}],"role":"user"},{"content":[{"text":"a","type":"text"}],"role":"assistant"},{"content":[{"text":"b","type":"text"}],"role":"assistant"}])",
       "[Anthropic Mapper] Repaired tool_result adjacency: removed_orphan_results=1, synthetic_tool_results=[]"},
      {"a clean history is untouched and not logged",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"fa","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r"}]}])",
       R"([{"content":[{"text":"q","type":"text"}],"role":"user"},{"content":[{"id":"a","input":{},"name":"fa","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"r","tool_use_id":"a","type":"tool_result"}],"role":"user"}])",
       ""},
  };
  std::string expected_first = std::string(R"([{"content":[{"id":"a","input":{},"name":"fa","type":"tool_use"},{"id":"b","input":{},"name":"fb","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"rb","tool_use_id":"b","type":"tool_result"},)") +
                               stand_in_a + R"(,{"text":"t","type":"text"}],"role":"user"}])";
  std::string expected_second = std::string(R"([{"content":[{"text":"q","type":"text"}],"role":"user"},{"content":[{"id":"a","input":{},"name":"fa","type":"tool_use"}],"role":"assistant"},{"content":[)") +
                                stand_in_a + R"(],"role":"user"}])";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Scoped to one row, because the whole list of warnings is compared and a leftover from an
    // earlier row would fail it.
    dev_logger::ScopedDevLog log;
    MessageList messages;
    for (auto& m : J(c.input)) messages.push_back(m);
    normalize_anthropic_messages(messages);
    // Rows without their own text are told apart by position, so the two nullptr rows must stay
    // first and in this order; another one further down would be compared with expected_second.
    std::string expected = c.expected ? c.expected : (i == 0 ? expected_first : expected_second);
    EXPECT_EQ(json::dump(Json(messages)), expected) << c.name;
    std::vector<std::string> warnings;
    for (const auto& e : log.entries())
      if (e->level == dev_logger::DevLogLevel::Warn) warnings.push_back(e->title);
    std::vector<std::string> expected_warnings;
    // An empty string demands that no warning was logged; it does not skip the check.
    if (!std::string(c.log).empty()) expected_warnings.push_back(c.log);
    EXPECT_EQ(warnings, expected_warnings) << c.name;
  }
}

TEST(AnthropicToolPairing, ReferencesNameUnnamedCallsTool) {
  // A missing name becomes tool, while an empty name is kept. The call with an empty id is left
  // out, so three calls give two references.
  auto refs = collect_tool_use_refs(J(R"({"content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":""},{"type":"tool_use","id":"b","name":""}]})"));
  EXPECT_EQ(refs, (std::vector<ToolUseRef>{{"a", "tool"}, {"b", ""}}));
}

TEST(AnthropicCacheBreakpoint, PlacementTable) {
  struct Case {
    const char* name;
    const char* messages;
    const char* marked;  // JSON pointer of the block that gets cache_control, or "" for none
    // The only title the call may log, or nullptr when the log is not checked. Here nullptr does
    // not demand silence.
    const char* log;
  };
  // With a current-user context in the history, the breakpoint goes to the last eligible block
  // before it. In the first row the context is block 1 of message 2, so block 0 is marked. In the
  // second the block ahead of it is blank, so the search goes back to message 0. The context is
  // found in mid-text and without its closing bracket. With no context, the last user message is
  // searched, even when an assistant turn follows it.
  std::vector<Case> cases = {
      {"before the current user context, in the same message",
       R"([{"role":"user","content":[{"type":"text","text":"old"}]},{"role":"assistant","content":[{"type":"text","text":"a"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"r"},{"type":"text","text":"<current_user_context>now"}]}])",
       "/2/content/0",
       R"([Anthropic Mapper] Added cache_control to stable history before current user context (msg_idx=2, block_idx=0, block_type=Some("tool_result")))"},
      {"blank blocks are passed over into an earlier message",
       R"([{"role":"user","content":[{"type":"text","text":"old"}]},{"role":"user","content":[{"type":"text","text":"  \n"},{"type":"text","text":"x <current_user_context"}]}])",
       "/0/content/0", nullptr},
      {"the context first: nothing placed",
       R"([{"role":"user","content":[{"type":"text","text":" "},{"type":"text","text":"<current_user_context"}]}])", "",
       "[Anthropic Mapper] Current-user context is the first message block; relying on tools/system cache breakpoints"},
      {"no marker: last eligible block of the last user message",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"text","text":"a"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r"},{"type":"text","text":"   "}]},{"role":"assistant","content":[]}])",
       "/2/content/0", nullptr},
      {"an existing marker is replaced",
       R"([{"role":"user","content":[{"type":"image","source":{},"cache_control":{"type":"persistent"}}]}])", "/0/content/0", nullptr},
      {"no user message: nothing", R"([{"role":"assistant","content":[{"type":"text","text":"a"}]}])", "", nullptr},
  };
  for (const auto& c : cases) {
    dev_logger::ScopedDevLog log;
    std::vector<Json> messages;
    for (auto& m : J(c.messages)) messages.push_back(m);
    Json before(messages);
    place_message_cache_breakpoint(messages);
    Json after(messages);
    if (std::string(c.marked).empty()) {
      EXPECT_EQ(after, before) << c.name;
    } else {
      Json expected = before;
      // Adds the key or overwrites one already there, so the row with a persistent marker expects
      // ephemeral. Comparing whole histories also shows that no other block changed.
      expected[Json::json_pointer(c.marked)]["cache_control"] = J(R"({"type":"ephemeral"})");
      EXPECT_EQ(after, expected) << c.name;
    }
    if (c.log) {
      EXPECT_EQ(log.titles(), std::vector<std::string>{c.log}) << c.name;
    }
  }
}

TEST(AnthropicCacheBreakpoint, EligibilityAndStringContent) {
  EXPECT_FALSE(is_cache_eligible_block(Json()));
  EXPECT_TRUE(is_cache_eligible_block(Json("s")));
  EXPECT_TRUE(is_cache_eligible_block(J(R"({"type":"thinking","thinking":"t"})")));
  EXPECT_FALSE(is_cache_eligible_block(J(R"({"type":"text","text":" \n"})")));
  EXPECT_FALSE(is_cache_eligible_block(J(R"({"type":"text"})")));
  // A plain string has no place for cache_control, so marking it rewrites the content as a list
  // with one text block.
  std::vector<Json> messages = {J(R"({"role":"user","content":"hello"})")};
  place_message_cache_breakpoint(messages);
  EXPECT_EQ(json::dump(messages[0]),
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"hello","type":"text"}],"role":"user"})");
}

}  // namespace
}  // namespace zarvo::providers::anthropic
