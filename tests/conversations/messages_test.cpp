// Writing, reading, changing and deleting messages.
#include "commands/conversations/message_creation.h"
#include "commands/conversations/message_deletion.h"
#include "commands/conversations/message_reads.h"
#include "commands/conversations/message_updates.h"
#include "conversations_fixture.h"
#include "framework/application.h"

namespace zarvo::commands::conversations {
namespace {

using Messages = ConversationsDb;

// Leaves the five optional fields at the end unset. Tests that care about the times assign them by
// name afterwards.
MessageUpsert upsert(const std::string& uuid, const std::string& conversation, const std::string& content) {
  return MessageUpsert{uuid, conversation, "user", content, "a1", std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt};
}

TEST_F(Messages, UpsertStoresPlainTextAndMovesTheConversation) {
  // The old date makes it visible whether a write moved the conversation.
  add_conversation("c1", "n", "2020-01-01T00:00:00+00:00");
  // Only the text part counts for the plain text: its outer spaces are trimmed, giving "Hello",
  // and the tool call adds nothing.
  auto message = upsert("m1", "c1", R"([{"type":"text","text":"  Hello   "},{"type":"toolCall","toolName":"x"}])");
  message.created_at = "2024-01-01T00:00:00+00:00";
  message.updated_at = "2024-02-02T00:00:00+00:00";
  auto written = upsert_message_row(db, message);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->created_at, "2024-01-01T00:00:00+00:00");
  EXPECT_FALSE(written->token_count);
  EXPECT_EQ(text("SELECT plain_text_content FROM messages"), "Hello");
  // The updated_at of the message, not its created_at (which the trigger set).
  EXPECT_EQ(text("SELECT updated_at FROM conversations"), "2024-02-02T00:00:00+00:00");
  // The index matches without regard to case and is filled by the same write.
  EXPECT_EQ(fts_ids("hello"), "m1");

  // Broken JSON is stored as given, with an empty plain text.
  ASSERT_TRUE(upsert_message_row(db, upsert("m2", "c1", "{not json")));
  // The brackets make an empty text visible as "[]". A NULL would turn the whole expression into
  // NULL, so this also tells the two apart.
  EXPECT_EQ(text("SELECT '[' || plain_text_content || ']' FROM messages WHERE uuid = 'm2'"), "[]");

  // Without times both are one and the same now.
  auto now = upsert_message_row(db, upsert("m3", "c1", "x"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->created_at, now->updated_at);
}

// The database's own message is handed on unchanged, and the failed write leaves no message row.
TEST_F(Messages, UpsertForAMissingConversationFailsAndWritesNothing) {
  add_conversation("c1", "n", "2020-01-01T00:00:00+00:00");
  auto written = upsert_message_row(db, upsert("m1", "nowhere", "x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

// Writing a message whose uuid exists updates the row in place: its old words
// leave the full-text index and its rowid (its place among equal timestamps)
// stays, while the token count and model of the old content go.
TEST_F(Messages, RewritingAMessageKeepsItsRowAndReindexesIt) {
  add_conversation("c1");
  ASSERT_TRUE(upsert_message_row(db, upsert("m1", "c1", "alpha words")));
  ASSERT_TRUE(upsert_message_row(db, upsert("m2", "c1", "other")));
  // Set directly so that the rewrite below has a token count and a model to clear.
  exec("UPDATE messages SET token_count = 12, model_id = 'gpt-x' WHERE uuid = 'm1'");
  auto rowid = text("SELECT rowid FROM messages WHERE uuid = 'm1'");

  auto rewritten = upsert_message_row(db, upsert("m1", "c1", "beta words"));
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(fts_ids("alpha"), "");
  EXPECT_EQ(fts_ids("beta"), "m1");
  // This word is in both the old and the new content, so it must still lead to the message after
  // reindexing.
  EXPECT_EQ(fts_ids("words"), "m1");
  EXPECT_EQ(text("SELECT rowid FROM messages WHERE uuid = 'm1'"), rowid);
  EXPECT_FALSE(rewritten->token_count);
  EXPECT_FALSE(rewritten->model_id);
  // The returned record was checked above, and this checks the stored row too. COALESCE is needed
  // because joining text with NULL gives NULL.
  EXPECT_EQ(text("SELECT COALESCE(token_count, 'none') || ' ' || COALESCE(model_id, 'none') FROM messages "
                 "WHERE uuid = 'm1'"),
            "none none");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);

  // The newest row: a replacing insert would give its rowid back to the new
  // row, which would then also be found by the old row's words.
  ASSERT_TRUE(upsert_message_row(db, upsert("m2", "c1", "gamma")));
  EXPECT_EQ(fts_ids("other"), "");
  EXPECT_EQ(fts_ids("gamma"), "m2");
}

// The unit changes at each factor of a thousand up to seconds and no further, so 61.5 seconds is
// not shown in minutes. For example, 840200 ns is 840.2 microseconds, and one nanosecond over a
// second keeps all nine decimals because nothing is rounded.
TEST(ElapsedTime, LargestUnitWithoutTrailingZeros) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {{0, "0ns"},          {999, "999ns"},      {1000, "1\u00B5s"},       {840200, "840.2\u00B5s"},
               {2500000, "2.5ms"},  {1000000000, "1s"}, {1000000001, "1.000000001s"}, {61500000000, "61.5s"}};
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(std::chrono::nanoseconds(c.nanos)), c.text);
}

// Creation is called with an application handle instead of the database, and the tests read the
// result back through the fixture's own connection.
class MessageCreation : public ConversationsDb {
 protected:
  framework::Application app{framework::AppConfig{"test", "Zarvo", "0"}, 2, 2};
};

TEST_F(MessageCreation, CreatesTheRowThenRefreshesTheThreadOnlyOnSuccess) {
  add_conversation("c1", "n", "2020-01-01T00:00:00+00:00");
  std::vector<std::string> refreshed;
  // The callback reports a failure on purpose: the creation must still succeed, since the row is
  // already written when the refresh runs.
  set_thread_projection_update([&](framework::AppHandle&, const std::string& thread, bool only_subscribed) {
    EXPECT_FALSE(only_subscribed);
    refreshed.push_back(thread);
    return TextResult<void>(std::unexpected("no subscribers yet"));  // only printed
  });

  NewMessage m{"m1", "c1", "assistant", "Hello there", "streaming", "a1", "2024-05-05T00:00:00+00:00",
               "2024-05-06T00:00:00+00:00", "openai", std::nullopt, R"([{"id":"f"}])", "gpt-x"};
  auto created = insert_message_and_notify(app.handle(), m);
  ASSERT_TRUE(created) << created.error();
  // The status "streaming" does not appear in the record. The files value is stored as text, so
  // its quotes are escaped instead of being nested as JSON.
  EXPECT_EQ(json::write_text(*created),
            R"({"uuid":"m1","conversation_uuid":"c1","role":"assistant","content":"Hello there",)"
            R"("assistant_uuid":"a1","created_at":"2024-05-05T00:00:00+00:00","updated_at":"2024-05-06T00:00:00+00:00",)"
            R"("provider":"openai","snippet_uuid":null,"files":"[{\"id\":\"f\"}]","model_id":"gpt-x"})");
  EXPECT_EQ(refreshed, std::vector<std::string>{"c1"});
  // The conversation takes the message's creation time, 5 May, and not its update time, 6 May. The
  // upsert tested above does the opposite and uses the update time.
  EXPECT_EQ(text("SELECT updated_at FROM conversations"), "2024-05-05T00:00:00+00:00");

  // Created again with an older time and no model: the conversation
  // follows, and the old token count and model go with the old content.
  exec("UPDATE messages SET token_count = 7 WHERE uuid = 'm1'");
  // The uuid is still m1, so this call rewrites the existing row.
  m.created_at = "2023-01-01T00:00:00+00:00";
  m.model_id.reset();
  created = insert_message_and_notify(app.handle(), m);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->model_id);
  EXPECT_EQ(text("SELECT COALESCE(token_count, 'none') || ' ' || COALESCE(model_id, 'none') FROM messages "
                 "WHERE uuid = 'm1'"),
            "none none");
  // The time goes back from 2024 to 2023, so the newest date is not kept: the last write decides.
  EXPECT_EQ(text("SELECT updated_at FROM conversations"), "2023-01-01T00:00:00+00:00");

  m.uuid = "m2";
  m.conversation_uuid = "nowhere";
  created = insert_message_and_notify(app.handle(), m);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "FOREIGN KEY constraint failed");
  // Two successful creations gave two refreshes. The failed one must not add a third.
  EXPECT_EQ(refreshed.size(), 2u);
  // The callback refers to the local list, so it is taken out before the list goes away.
  set_thread_projection_update(nullptr);
}

TEST_F(Messages, ReadsComeOldestFirstWithInsertionOrderForEqualTimes) {
  add_conversation("c1");
  add_conversation("c2");
  // Written first but dated last, so that insertion order and time order differ.
  add_message("late", "c1", "2025-03-01T00:00:00+00:00");
  add_message("early", "c1", "2025-01-01T00:00:00+00:00");
  add_message("tie_a", "c1", "2025-02-01T00:00:00+00:00");
  add_message("tie_b", "c1", "2025-02-01T00:00:00+00:00");
  add_message("other", "c2", "2024-01-01T00:00:00+00:00");
  auto ids = [](const std::vector<MessageRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.uuid);
    return out;
  };
  EXPECT_EQ(ids(*get_messages(db, "c1")), (std::vector<std::string>{"early", "tie_a", "tie_b", "late"}));
  EXPECT_TRUE(get_messages(db, "missing")->empty());
  // Reading everything sorts by time across conversations, so the 2024 message of c2 comes before
  // those of c1.
  EXPECT_EQ(ids(*get_all_messages(db)), (std::vector<std::string>{"other", "early", "tie_a", "tie_b", "late"}));
  // A message that does not exist is an empty value, not an error.
  EXPECT_EQ(get_message_by_id(db, "missing"), std::nullopt);
}

TEST_F(Messages, UpdateRewritesEditableColumnsAndKeepsTokens) {
  add_conversation("c1", "n", "2020-01-01T00:00:00+00:00");
  add_conversation("c2", "n", "2020-01-01T00:00:00+00:00");
  add_message("m1", "c1", "2024-01-01T00:00:00+00:00", "old");
  exec("UPDATE messages SET provider = 'p', token_count = 3, model_id = 'm' WHERE uuid = 'm1'");

  // The last value, "1999", is a creation time that the update accepts but does not store, as the
  // unchanged time below shows.
  UpdateMessageArgs args{"m1", "c2", "assistant", "[broken", "a9", std::nullopt, "s1", "[]", "1999"};
  auto updated = update_message(db, args);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->conversation_uuid, "c2");
  EXPECT_EQ(updated->content, "[broken");
  EXPECT_EQ(updated->provider, std::nullopt);  // absent erases
  EXPECT_EQ(updated->created_at, "2024-01-01T00:00:00+00:00");
  // Times are compared as text, so any timestamp from 2025 onwards is greater than the bare year.
  EXPECT_GT(updated->updated_at, "2025");
  // Tokens and model survive this update, while writing the same uuid through an upsert clears
  // them.
  EXPECT_EQ(updated->token_count, 3);
  EXPECT_EQ(updated->model_id, "m");
  // Content that looks like JSON but cannot be read gives an empty plain text, and the old word
  // leaves the index with it.
  EXPECT_EQ(text("SELECT '[' || plain_text_content || ']' FROM messages"), "[]");
  EXPECT_EQ(fts_ids("old"), "");
  // Moving a message touches neither conversation.
  EXPECT_EQ(text("SELECT GROUP_CONCAT(updated_at) FROM conversations"),
            "2020-01-01T00:00:00+00:00,2020-01-01T00:00:00+00:00");

  args.conversation_uuid = "nowhere";
  EXPECT_EQ(update_message(db, args).error(), "FOREIGN KEY constraint failed");
  args.uuid = "missing";
  // The conversation is made valid again so that the missing message is the only reason to fail.
  args.conversation_uuid = "c1";
  EXPECT_EQ(update_message(db, args).error(), "Query returned no rows");
}

TEST_F(Messages, ContentTokenAndDeletionChanges) {
  add_conversation("c1", "n", "2020-01-01T00:00:00+00:00");
  add_message("m1", "c1", "2024-01-01T00:00:00+00:00", "first");
  add_message("m2", "c1", "2024-01-02T00:00:00+00:00", "second");
  // Events for both messages show that a deletion removes those of its own message and no others.
  exec("INSERT INTO message_events (message_uuid, seq, event_type, timestamp, payload) VALUES "
       "('m1', 0, 't', 0, ''), ('m1', 1, 't', 0, ''), ('m2', 0, 't', 0, '')");

  // A single object is read for its text just as an array of parts is.
  auto changed = update_message_content(db, "m1", R"({"type":"text","text":"Replaced"})");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->role, "user");
  EXPECT_GT(changed->updated_at, "2025");
  EXPECT_EQ(fts_ids("replaced"), "m1");
  EXPECT_EQ(update_message_content(db, "missing", "x").error(), "Query returned no rows");

  // A negative count is stored as given, since no range is checked.
  ASSERT_TRUE(update_message_tokens(db, "m1", -1, "model-a"));
  EXPECT_EQ(text("SELECT token_count || ' ' || model_id FROM messages WHERE uuid = 'm1'"), "-1 model-a");
  // Changing tokens of an unknown message succeeds without effect. The content update above fails
  // instead, because it has to return the changed row.
  EXPECT_TRUE(update_message_tokens(db, "missing", 5, "m"));

  ASSERT_TRUE(delete_message(db, "m1"));
  EXPECT_EQ(text("SELECT GROUP_CONCAT(uuid) FROM messages"), "m2");
  EXPECT_EQ(text("SELECT GROUP_CONCAT(message_uuid) FROM message_events"), "m2");
  EXPECT_EQ(fts_ids("replaced"), "");
  // Neither the new content nor the deletion moves the conversation's time.
  EXPECT_EQ(text("SELECT updated_at FROM conversations"), "2020-01-01T00:00:00+00:00");
  // Deleting is repeatable: a message already gone, or one that never existed, counts as success.
  EXPECT_TRUE(delete_message(db, "m1"));
  EXPECT_TRUE(delete_message(db, "never"));
}

}  // namespace
}  // namespace zarvo::commands::conversations
