// The history tools on a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/agent/zarvo_history/history_tools.h"
#include "data_tools_fixture.h"

namespace zarvo::commands::agent::zarvo_history {
namespace {

using json::Json;

// Each test starts from three conversations of assistant a1: c1 with three messages, c2 excluded
// from history, and c3 forked from c1. The messages lie one day apart, so newest-first order is
// known, and the word Prague occurs in each conversation, so scope and exclusion decide what a
// search finds.
class HistoryTools : public testing::DataToolsDb {
 public:
  void SetUp() override {
    DataToolsDb::SetUp();
    context.app_data_dir = dir.path();
    // Conversations go in before the messages and the fork that refer to them.
    conversation("c1", "Trips", "");
    conversation("c2", "Hidden", "", true);
    conversation("c3", "Fork", "c1");
    message("m1", "c1", "user", "Planning a trip to Prague", "2024-01-01T10:00:00Z");
    message("m2", "c1", "assistant", "Prague is lovely in spring", "2024-01-02T10:00:00Z");
    message("m3", "c1", "user", "Book the well-known hotel", "2024-01-03T10:00:00Z");
    message("m4", "c2", "user", "Prague secret plans", "2024-01-04T10:00:00Z");
    message("m5", "c3", "user", "Prague again from the fork", "2024-01-05T10:00:00Z");
  }

  void conversation(const std::string& id, const std::string& name, const std::string& parent, bool excluded = false) {
    // An empty parent becomes SQL NULL, which marks a conversation that was not forked, rather
    // than an empty id.
    exec(fmt::format("INSERT INTO conversations (uuid, name, assistant_uuid, parent_uuid, created_at, updated_at, "
                     "exclude_from_history) VALUES ('{}', '{}', 'a1', {}, '2024', '2024', {})",
                     id, name, parent.empty() ? "NULL" : "'" + parent + "'", excluded ? 1 : 0));
  }
  // `files` is pasted in as raw SQL, so a JSON list must bring its own single quotes, while the
  // default is the bare word NULL.
  void message(const std::string& id, const std::string& conversation, const std::string& role,
               const std::string& text, const std::string& at, const std::string& files = "NULL") {
    // The same text fills the raw content and the plain text, so a test needs no care about which
    // of them a tool reads.
    exec(fmt::format("INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid, "
                     "created_at, updated_at, files) VALUES ('{}', '{}', '{}', '{}', '{}', 'a1', '{}', '{}', {})",
                     id, conversation, role, text, text, at, at, files));
  }

  // The tool's answer as the model sees it.
  Json call(const std::string& tool, const Json& arguments) {
    // Refusals such as NOT_FOUND are outcomes too and come back as answers; a missing outcome
    // fails the test.
    auto outcome = run_history_tool(context, tool, arguments);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? history_tool_result_json(*outcome) : Json();
  }
  // Joins the ids in answer order, each followed by a space, so one string comparison checks which
  // messages were found, how many, and in what order.
  static std::string ids(const Json& answer) {
    std::string out;
    for (const auto& r : answer["structuredContent"]["data"]["results"]) out += r["messageId"].get<std::string>() + " ";
    return out;
  }

  HistoryCallContext context;
};

// Operators and brackets are dropped and outer blanks trimmed. A hyphen stays only between word
// characters, where é counts as one: "x -y" loses it and "é-x" keeps it. Quotes are doubled, as
// quoted SQL text needs. What ends up shorter than two characters becomes empty: "(x)" shrinks to
// "x" and then to nothing.
TEST(HistoryQuery, Sanitize) {
  struct Case {
    std::string query, cleaned;
  } cases[] = {{"a", ""},           {"   ", ""},       {"(x)", ""},           {"**", ""},
               {"top+10 ideas", "top10 ideas"},       {"-flag-", "flag"},     {"well-known", "well-known"},
               {"?!", "?!"},         {"say \"hi\"", "say \"\"hi\"\""},     {" [a] b:c ", "a bc"},
               {"é-x", "é-x"},       {"x -y", "x y"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_history_query(c.query), c.cleaned) << c.query;
}

TEST(HistoryText, TruncateCountsCharacters) {
  // A text exactly at the limit stays whole. Past it, the ellipsis comes on top of the limit, so
  // "abcd" cut at 3 has four characters.
  EXPECT_EQ(truncate_history_text("abc", 3).text, "abc");
  EXPECT_FALSE(truncate_history_text("abc", 3).truncated);
  EXPECT_EQ(truncate_history_text("abcd", 3).text, "abc\xE2\x80\xA6");
  // Nine é are 18 bytes; a limit of 8 counted in bytes would leave just four of them.
  EXPECT_EQ(truncate_history_text("ééééééééé", 8).text, "éééééééé\xE2\x80\xA6");
  EXPECT_EQ(truncate_history_text("x", 0).text, "\xE2\x80\xA6");
  // Empty text fits even a limit of 0, so no ellipsis suggests that something was left out.
  EXPECT_FALSE(truncate_history_text("", 0).truncated);
}

TEST(HistoryResult, ShapesOfSuccessAndError) {
  // On success the text part repeats the data alone, and is_error is absent rather than false, so
  // readers must test for its presence.
  EXPECT_EQ(json::dump(history_tool_result_json(json_text_tool_result("t", Json{{"total", 0}, {"results", Json::array()}}))),
            R"({"content":[{"text":"{\"results\":[],\"total\":0}","type":"text"}],)"
            R"("structuredContent":{"action":"t","data":{"results":[],"total":0},"ok":true}})");
  // The code goes into the structured part and not into the text. The text is JSON within JSON, so
  // quotes and newlines are escaped twice there.
  EXPECT_EQ(json::dump(history_tool_result_json(history_tool_error("t", "a \"b\"\n", "X"))),
            R"({"content":[{"text":"{\"error\":\"a \\\"b\\\"\\n\"}","type":"text"}],"is_error":true,)"
            R"("structuredContent":{"action":"t","code":"X","error":"a \"b\"\n","ok":false}})");
}

TEST_F(HistoryTools, SearchFindsNewestFirstOutsideExcludedConversations) {
  const Json answer = call(HISTORY_SEARCH_TOOL, {{"query", "prague"}});
  // m4 also mentions Prague but lies in the excluded c2. Letter case does not matter.
  EXPECT_EQ(ids(answer), "m5 m2 m1 ");
  const Json& data = answer["structuredContent"]["data"];
  EXPECT_EQ(data["total"], 3);
  EXPECT_EQ(data["conversations"], (Json{{"c1", "Trips"}, {"c3", "Fork"}}));
  EXPECT_EQ(data["results"][0].size(), 5u);
  EXPECT_EQ(answer["content"][0]["text"], json::dump(data));
  EXPECT_FALSE(answer.contains("is_error"));

  EXPECT_EQ(ids(call(HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"role", "assistant"}})), "m2 ");
  // An unknown role such as "User" is dropped as a filter instead of matching nothing, so this
  // equals the search without a role.
  EXPECT_EQ(ids(call(HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"role", "User"}})), "m5 m2 m1 ");
  EXPECT_EQ(ids(call(HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"limit", 1}})), "m5 ");
  // In a list, the repeated c3 yields m5 once and the excluded c2 is passed over silently. Naming
  // c2 alone through conversationId is refused instead, as the Refusals test shows.
  EXPECT_EQ(ids(call(HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"conversationIds", {"c3", "c3", "c2"}}})), "m5 ");
  // A bare end date does not take in its day: m5, written at 10:00 on the fifth, is left out,
  // while m2 on the start day is found.
  EXPECT_EQ(ids(call(HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"dateRange", {{"from", "2024-01-02"}, {"to", "2024-01-05"}}}})),
            "m2 ");
  // The hyphen splits words in the index, so "known" finds "well-known".
  EXPECT_EQ(ids(call(HISTORY_SEARCH_TOOL, {{"query", "known"}})), "m3 ");
  context.active_conversation_id = "c3";
  // The current scope is the fork alone; the thread scope below adds its parent c1.
  EXPECT_EQ(ids(call(HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"scope", "current"}})), "m5 ");
  EXPECT_EQ(ids(call(HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"scope", "thread"}})), "m5 m2 m1 ");
  // "?!" survives the query cleaning, so it is a valid search without hits and not an
  // INVALID_QUERY.
  EXPECT_EQ(call(HISTORY_SEARCH_TOOL, {{"query", "?!"}})["structuredContent"]["data"]["total"], 0);
}

// The order of checks shows in the cases: an empty conversationIds list gives NO_SCOPE even when
// conversationId is valid, so the list takes precedence. A limit must be a whole number by type,
// so 2.0 is refused although its value is whole.
TEST_F(HistoryTools, Refusals) {
  struct Case {
    std::string tool;
    Json arguments;
    // The action can differ from the tool called: a search limited to an excluded or unknown
    // conversation reports the read tool's action. An empty error means that the wording is not
    // compared.
    std::string action, code, error;
  } cases[] = {
      {"Zarvo_history_search", {{"query", "x"}}, "Zarvo_history_search", "UNKNOWN_TOOL", "Unknown history tool"},
      {HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"limit", -1}}, HISTORY_SEARCH_TOOL, "INVALID_INPUT", ""},
      {HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"limit", 2.0}}, HISTORY_SEARCH_TOOL, "INVALID_INPUT", ""},
      {HISTORY_SEARCH_TOOL, Json::array({"prague", nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr}),
       HISTORY_SEARCH_TOOL, "INVALID_INPUT", ""},
      {HISTORY_SEARCH_TOOL, {{"query", " (x) "}}, HISTORY_SEARCH_TOOL, "INVALID_QUERY",
       "Invalid query: \" (x) \". Query must contain at least 2 alphanumeric characters. Special operators like |, +, "
       "*, ^, : are automatically stripped. Just use plain words, e.g.: \"drones\" or \"trip Prague\""},
      {HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"conversationIds", Json::array()}, {"conversationId", "c1"}},
       HISTORY_SEARCH_TOOL, "NO_SCOPE", "No conversations provided for scope"},
      {HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"scope", "thread"}}, HISTORY_SEARCH_TOOL, "NO_SCOPE",
       "No active conversation for scope"},
      {HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"conversationId", "c2"}}, HISTORY_READ_TOOL, "EXCLUDED",
       "Conversation is excluded from history mode"},
      {HISTORY_SEARCH_TOOL, {{"query", "prague"}, {"conversationId", "zz"}}, HISTORY_READ_TOOL, "NOT_FOUND",
       "Conversation not found"},
      // Without a mode it pages a conversation, which needs one to page.
      {HISTORY_READ_TOOL, Json::object(), HISTORY_READ_TOOL, "MISSING_FIELD",
       "conversationId is required for mode=\"thread\" (provide it or run from an active conversation)"},
      {HISTORY_READ_TOOL, {{"mode", 3}}, HISTORY_READ_TOOL, "INVALID_INPUT", ""},
      {HISTORY_READ_TOOL, {{"mode", "Thread"}}, HISTORY_READ_TOOL, "INVALID_MODE",
       "Unknown mode: Thread. Use \"message\", \"context\", or \"thread\""},
      {HISTORY_READ_TOOL, {{"mode", "context"}}, HISTORY_READ_TOOL, "MISSING_FIELD",
       "messageId is required for mode=\"context\""},
      {HISTORY_READ_TOOL, {{"mode", "thread"}}, HISTORY_READ_TOOL, "MISSING_FIELD",
       "conversationId is required for mode=\"thread\" (provide it or run from an active conversation)"},
      {HISTORY_READ_TOOL, {{"mode", "message"}, {"messageId", "m4"}}, HISTORY_READ_TOOL, "EXCLUDED",
       "Conversation is excluded from history mode"},
      {HISTORY_READ_TOOL, {{"mode", "thread"}, {"conversationId", "c2"}}, HISTORY_READ_TOOL, "EXCLUDED",
       "Conversation is excluded from history mode"},
  };
  for (const auto& c : cases) {
    const Json answer = call(c.tool, c.arguments);
    const Json& s = answer["structuredContent"];
    EXPECT_EQ(answer["is_error"], true) << c.arguments.dump();
    EXPECT_EQ(s["action"], c.action) << c.arguments.dump();
    EXPECT_EQ(s["code"], c.code) << c.arguments.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(s["error"], c.error) << c.arguments.dump();
    }
    // The text part holds the message alone; action and code stay in the structured part.
    EXPECT_EQ(answer["content"][0]["text"], json::dump(Json{{"error", s["error"]}}));
  }
}

TEST_F(HistoryTools, ReadMessageWithNeighboursAndAttachments) {
  std::filesystem::create_directories(dir.path() / "app" / "up");
  std::ofstream(dir.path() / "app" / "up" / "n.txt") << "note text";
  // This file really exists, so its missing content below comes from the folder rule and not from
  // a failed read.
  std::ofstream(dir.path() / "settings.json") << "secret";
  // The literal opens with a single quote and closes with one on its last line, as `message` adds
  // none around files. The third attachment has no path, just a transcription.
  message("m6", "c1", "user", "with files", "2024-01-06T10:00:00Z",
          R"('[{"id":"f1","name":"n.txt","path":"app/up/n.txt","mimeType":"text/plain","size":9},)"
          R"({"id":"f2","name":"s","path":"settings.json","mimeType":"application/json"},)"
          R"({"id":"f3","name":"v","type":"audio","transcription":"spoken words"}]')");
  const Json answer = call(HISTORY_READ_TOOL, {{"mode", "message"}, {"messageId", "m6"}, {"expandAttachments", true}});
  const std::string text = answer["content"][0]["text"];
  // Keys are written in alphabetical order, so the conversation name and the first attachment's
  // content come at the very start.
  EXPECT_EQ(text.rfind(R"({"conversationName":"Trips","message":{"attachments":[{"content":"note text","id":"f1",)", 0), 0u)
      << text;
  const Json& data = answer["structuredContent"]["data"];
  EXPECT_FALSE(data["message"]["attachments"][1].contains("content"));  // outside the uploads folder
  // Audio is expanded from its stored transcription, with no file to open.
  EXPECT_EQ(data["message"]["attachments"][2]["content"], "spoken words");
  // The index counts from 0 within the conversation: m1, m2, m3 and m6 put m6 at 3 of 4, with m3
  // before it and nothing after.
  EXPECT_EQ(data["nav"], (Json{{"index", 3}, {"next", nullptr}, {"prev", "m3"}, {"total", 4}}));

  const Json first = call(HISTORY_READ_TOOL, {{"mode", "message"}, {"messageId", "m1"}, {"truncateAt", 4}});
  EXPECT_EQ(first["structuredContent"]["data"]["message"]["content"], "Plan\xE2\x80\xA6");
  EXPECT_EQ(first["structuredContent"]["data"]["nav"]["prev"], nullptr);
  EXPECT_EQ(first["structuredContent"]["data"]["nav"]["index"], 0);

  const Json missing = call(HISTORY_READ_TOOL, {{"mode", "context"}, {"messageId", "nope"}});
  EXPECT_EQ(missing["structuredContent"]["code"], "MESSAGE_NOT_FOUND");
  // The advice on what to do next stands in the structured part and again as a hint in the text,
  // so a model that sees just the text gets it too.
  EXPECT_EQ(missing["structuredContent"]["_msg"], "Run zarvo_history_search first and use a messageId from the results");
  EXPECT_TRUE(json::parse(missing["content"][0]["text"].get<std::string>())->contains("hint"));
}

TEST_F(HistoryTools, ReadContextAndThreadPages) {
  // Zero neighbours is a valid request and still returns the message itself. The navigation counts
  // in the whole conversation, so m2 is at index 1 of 3 although the window holds one message.
  const Json window = call(HISTORY_READ_TOOL, {{"mode", "context"}, {"messageId", "m2"}, {"before", 0}, {"after", 0}});
  const Json& w = window["structuredContent"]["data"];
  ASSERT_EQ(w["messages"].size(), 1u);
  EXPECT_EQ(w["messages"][0]["id"], "m2");
  EXPECT_EQ(w["nav"], (Json{{"index", 1}, {"total", 3}}));

  // The thread read below names no conversation and falls back to this one.
  context.active_conversation_id = "c1";
  const Json page = call(HISTORY_READ_TOOL, {{"mode", "thread"}, {"order", "DESC"}, {"count", 2}, {"preview", true}});
  const Json& p = page["structuredContent"]["data"];
  EXPECT_EQ(p["messages"][0]["id"], "m3");
  // The count is the size of this page and the total that of the conversation, so a caller can
  // tell that one message is left.
  EXPECT_EQ(p["page"], (Json{{"count", 2}, {"offset", 0}, {"total", 3}}));
  // An offset past the end gives an empty page and no error, so paging can simply run until
  // nothing comes.
  const Json past = call(HISTORY_READ_TOOL, {{"mode", "thread"}, {"conversationId", "c1"}, {"offset", 9}});
  EXPECT_TRUE(past["structuredContent"]["data"]["messages"].empty());

  // Calls stored with the fields the tool once offered read as meant: a
  // conversation's page by "threadId" and "limit", a message by its id.
  context.active_conversation_id.reset();
  // With the active conversation cleared, c1 can only come from "threadId". Had it stayed set, the
  // fallback would hide a field that was ignored.
  const Json older = call(HISTORY_READ_TOOL, {{"threadId", "c1"}, {"limit", 1}});
  ASSERT_FALSE(older.contains("is_error")) << older.dump();
  EXPECT_EQ(older["structuredContent"]["data"]["page"], (Json{{"count", 1}, {"offset", 0}, {"total", 3}}));
  // A message id without a mode selects a single message, where the call above, without one, pages
  // a conversation.
  const Json one = call(HISTORY_READ_TOOL, {{"messageId", "m2"}});
  ASSERT_FALSE(one.contains("is_error")) << one.dump();
  EXPECT_EQ(one["structuredContent"]["data"]["message"]["id"], "m2");
}

}  // namespace
}  // namespace zarvo::commands::agent::zarvo_history
