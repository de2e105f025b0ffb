// The commands end to end, through a real `zarvo --headless` process.
#include <gtest/gtest.h>

#include "json/json.h"
#include "support/bridge_commands_test.h"

namespace zarvo::commands::conversations {
namespace {

using json::Json;

class ConversationCommands : public testing::BridgeCommandsTest {};

// One long story in which each step relies on the rows left by the steps before it, so inserting
// or moving a step can change later counts.
TEST_F(ConversationCommands, ConversationLifeCycle) {
  auto conversation = ok("create_conversation", {{"name", "Trip"}, {"assistantUuid", "a1"}});
  std::string id = conversation["uuid"];
  EXPECT_EQ(conversation["messages"], Json::array());
  // A conversation without messages is not listed. It appears below once it has two.
  EXPECT_EQ(ok("get_conversations", {{"page", 0}, {"pageSize", 20}}), Json::array());

  auto first = ok("create_message", {{"uuid", "m1"}, {"conversationUuid", id}, {"role", "user"},
                                     {"content", R"([{"type":"text","text":"Book the Lisbon flight"}])"},
                                     {"assistantUuid", "a1"}, {"createdAt", "2025-01-01T10:00:00+00:00"}});
  EXPECT_EQ(first["created_at"], "2025-01-01T10:00:00+00:00");
  // Only the creation time was passed, so the update time is filled in separately and differs from
  // it.
  EXPECT_NE(first["updated_at"], first["created_at"]);
  // Optional values that are unset are left out of the reply, not sent as null.
  EXPECT_FALSE(first.contains("token_count"));
  EXPECT_FALSE(first.contains("model_id"));
  // The status is a required argument here, as the error cases below show with other keys, yet the
  // reply does not carry it.
  auto second = ok("create_message_async",
                   {{"uuid", "m2"}, {"conversationUuid", id}, {"role", "assistant"}, {"content", "Booked."},
                    {"status", "anything"}, {"assistantUuid", "a1"}, {"createdAt", "2025-01-01T10:00:05+00:00"},
                    {"updatedAt", "2025-01-01T10:00:05+00:00"}, {"modelId", "gpt-x"}});
  EXPECT_EQ(second["model_id"], "gpt-x");
  EXPECT_FALSE(second.contains("status"));

  auto list = ok("get_conversations", {{"page", 0}, {"pageSize", 20}});
  ASSERT_EQ(list.size(), 1u);
  // The conversation takes the time of its latest written message, not the time at which the
  // command ran.
  EXPECT_EQ(list[0]["updated_at"], "2025-01-01T10:00:05+00:00");
  EXPECT_EQ(ok("get_conversations_count"), 1);
  EXPECT_EQ(ok("get_all_conversation_ids_sorted"), Json::array({id}));

  EXPECT_EQ(ok("update_message_tokens", {{"uuid", "m1"}, {"tokenCount", 42}, {"modelId", "tok"}}), nullptr);
  // The total counts the whole conversation, so it stays 2 although the page holds one message.
  auto page = ok("get_messages_paginated", {{"conversationUuid", id}, {"offset", 0}, {"limit", 1}, {"order", "DESC"}});
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["messages"][0]["uuid"], "m2");
  // Asking for more neighbours than exist is cut to what is there. The index counts from zero, so
  // m2 is at 1 and m1, with the token count just stored, comes first.
  auto context = ok("get_message_context", {{"messageUuid", "m2"}, {"before", 5}, {"after", 5}});
  EXPECT_EQ(context["index"], 1);
  EXPECT_EQ(context["messages"][0]["token_count"], 42);

  // The search ignores case, and the snippet is the text taken out of the stored JSON content.
  auto hits = ok("search_history_messages", {{"query", "lisbon"}, {"includeAttachments", true}});
  EXPECT_EQ(hits["total"], 1);
  EXPECT_EQ(hits["results"][0]["snippet"], "Book the Lisbon flight");
  EXPECT_EQ(hits["results"][0]["attachments"], Json::array());
  EXPECT_EQ(ok("search_conversations", {{"query", "trip"}}).size(), 1u);

  // The split includes the chosen message, so the fork holds a copy of m1 and nothing of m2.
  auto split = ok("split_conversation", {{"originalConversationUuid", id}, {"messageUuid", "m1"}});
  EXPECT_EQ(split["conversation"]["name"], "Fork of 'Trip'");
  EXPECT_EQ(split["messages"].size(), 1u);
  auto family = ok("get_conversation_thread_ids", {{"conversationUuid", id}});
  EXPECT_EQ(family.size(), 2u);

  EXPECT_EQ(ok("update_context_summary", {{"conversationUuid", id}, {"contextSummary", " so far "}}), nullptr);
  // Comparing the dumped text also checks the key order, the kept spaces around the summary and
  // the null that is written out.
  EXPECT_EQ(ok("get_context_summary", {{"conversationUuid", id}}).dump(),
            R"({"context_summary":" so far ","summary_watermark_message_uuid":null})");
  EXPECT_EQ(ok("clear_context_summary", {{"conversationUuid", id}}), nullptr);

  // This command takes its record under one key, "args". The model is not among the fields, so the
  // stored one survives the update.
  auto updated = ok("update_message", {{"args", {{"uuid", "m2"}, {"conversationUuid", id}, {"role", "assistant"},
                                                 {"content", "Changed"}, {"assistantUuid", "a1"},
                                                 {"createdAt", "x"}}}});
  EXPECT_EQ(updated["content"], "Changed");
  EXPECT_EQ(updated["model_id"], "gpt-x");
  // The record may also be an array read by position. The creation time is the ninth element, and
  // the nulls stand for unset optional values.
  auto upserted = ok("upsert_message", {{"args", Json::array({"m3", id, "user", "New", "a1", nullptr, nullptr,
                                                              nullptr, "2025-02-01T00:00:00+00:00", nullptr})}});
  EXPECT_EQ(upserted["created_at"], "2025-02-01T00:00:00+00:00");
  // Unlike update_message, this takes the uuid and content directly and needs no other field.
  EXPECT_EQ(ok("update_message_async", {{"uuid", "m3"}, {"content", "Newer"}})["content"], "Newer");
  EXPECT_EQ(ok("get_messages", {{"conversationUuid", id}}).size(), 3u);
  EXPECT_EQ(ok("delete_message", {{"uuid", "m3"}}), nullptr);
  // Looking up a deleted message gives null, not an error.
  EXPECT_EQ(ok("get_message_by_id", {{"uuid", "m3"}}), nullptr);
  EXPECT_EQ(ok("update_conversation_resources", {{"uuid", id}, {"resources", "[]"}}), nullptr);
  // Only the named fields are passed, so a partial update needs neither the name nor the other
  // values.
  EXPECT_EQ(ok("update_conversation", {{"uuid", id}, {"isFavorite", true}, {"favoriteOrder", 1}})["is_favorite"],
            true);
  EXPECT_EQ(ok("update_conversation_async", {{"uuid", id}, {"name", "Trip 2"}})["name"], "Trip 2");
  // Deleting the conversation takes m1 and m2 with it, while the fork stays, so the count at the
  // end is 1.
  EXPECT_EQ(ok("delete_conversation", {{"uuid", id}}), nullptr);
  EXPECT_EQ(ok("get_conversation_by_id", {{"uuid", id}}), nullptr);
  EXPECT_EQ(ok("get_all_messages").size(), 1u);  // the fork's copy
}

TEST_F(ConversationCommands, ErrorsReachThePageAsText) {
  // The arguments are kept as raw JSON text so that a case can leave out a key or give a number of
  // the wrong kind.
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  } cases[] = {
      {"get_conversations", R"({"page":-1,"pageSize":2})",
       "invalid args `page` for command `get_conversations`: invalid value: integer `-1`, expected u32"},
      {"get_conversations", R"({"page":0})",
       "invalid args `pageSize` for command `get_conversations`: command get_conversations missing required key "
       "pageSize"},
      {"create_message_async",
       R"({"uuid":"m","conversationUuid":"c","role":"u","content":"x","status":"s","assistantUuid":"a","updatedAt":"t"})",
       "invalid args `createdAt` for command `create_message_async`: command create_message_async missing required "
       "key createdAt"},
      {"update_message", R"({"args":{"uuid":"m","conversationUuid":"c","role":"u","content":"x","assistantUuid":"a"}})",
       "invalid args `args` for command `update_message`: missing field `createdAt`"},
      {"update_message_tokens", R"({"uuid":"m","tokenCount":1.5,"modelId":"x"})",
       "invalid args `tokenCount` for command `update_message_tokens`: invalid type: floating point `1.5`, expected "
       "i64"},
      {"get_messages_paginated", R"({"conversationUuid":"c","offset":0,"limit":2.5,"order":"asc"})",
       "invalid args `limit` for command `get_messages_paginated`: invalid type: floating point `2.5`, expected u64"},
      {"get_message_context", R"({"messageUuid":"nope","before":1,"after":1})", "Query returned no rows"},
      {"get_context_summary", R"({"conversationUuid":"nope"})", "Query returned no rows"},
      {"update_conversation", R"({"uuid":"nope","name":"x"})", "Query returned no rows"},
      {"create_message",
       R"({"uuid":"m","conversationUuid":"nope","role":"u","content":"x","assistantUuid":"a"})",
       "FOREIGN KEY constraint failed"},
      {"split_conversation", R"({"originalConversationUuid":"c","messageUuid":"m"})",
       "Message with UUID 'm' not found in conversation 'c'"},
  };
  // The whole text is compared. A missing top-level key is worded as a missing required key of the
  // command, while one inside "args" is a missing field. Errors from the database, such as the
  // foreign key one, arrive without any prefix.
  for (const auto& c : cases) EXPECT_EQ(error(c.cmd, Json::parse(c.args)), c.error) << c.cmd;

  // Absent results that are no failure.
  EXPECT_EQ(ok("update_context_summary", {{"conversationUuid", "nope"}}), nullptr);
  // A lookup that finds nothing answers null, whereas the update of an unknown conversation above
  // is an error.
  EXPECT_EQ(ok("get_conversation_by_id", {{"uuid", ""}}), nullptr);
  // Punctuation in a query leads to an empty result, not to an error from the search.
  EXPECT_EQ(ok("search_history_messages", {{"query", "?!"}}).dump(), R"({"results":[],"total":0})");
  EXPECT_EQ(ok("search_conversations", {{"query", "C++"}}), Json::array());
}

}  // namespace
}  // namespace zarvo::commands::conversations
