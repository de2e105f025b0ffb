// Row readers and the JSON forms of the conversation and message records.
#include "commands/conversations/conversation_queries.h"
#include "commands/conversations/message_reads.h"
#include "conversations_fixture.h"

namespace zarvo::commands::conversations {
namespace {

using Records = ConversationsDb;

TEST_F(Records, ConversationRecordWritesEveryKeyInOrder) {
  // The values probe the conversions: the quotes in the name must be escaped, files stays a string
  // although it holds JSON, and a favourite flag of 2 counts as true because it is not zero.
  exec("INSERT INTO conversations (uuid, name, assistant_uuid, files, created_at, updated_at, is_favorite, "
       "favorite_order) VALUES ('c1', 'Plans \"A\"', 'a1', '[1]', 't0', 't1', 2, NULL)");
  auto record = get_conversation_by_id(db, "c1");
  ASSERT_TRUE(record && *record) << (record ? "null" : record.error());
  EXPECT_EQ(json::write_text(**record),
            R"({"uuid":"c1","name":"Plans \"A\"","assistant_uuid":"a1","files":"[1]","parent_uuid":null,)"
            R"("created_at":"t0","updated_at":"t1","messages":[],"active_resources":null,"is_favorite":true,)"
            R"("favorite_order":null,"exclude_from_history":false})");
}

TEST_F(Records, ConversationMessageIdsSplitAtEveryComma) {
  struct Case {
    const char* joined;  // the message-id column as the row gives it
    // Empty pieces are kept between and after commas, so "a,,b," gives four ids. NULL and the
    // empty string both give no ids, not one empty id.
    std::vector<std::string> ids;
  } cases[] = {{nullptr, {}}, {"", {}}, {"m1", {"m1"}}, {"a,,b,", {"a", "", "b", ""}}};
  for (const auto& c : cases) {
    // Twelve literal columns stand in the order the row reader expects, with the joined message
    // ids last. No table is involved, so this checks the reading by position alone.
    auto statement = db.prepare(
        "SELECT 'c', 'n', 'a', NULL, NULL, 't', 't', NULL, 0, 5, 1, ?1");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(c.joined ? statement->bind(1, c.joined) : statement->bind(1, nullptr));
    // The statement has to be on a row before the reader may take columns from it.
    ASSERT_EQ(*statement->step(), database::StepResult::Row);
    auto record = read_conversation_row(*statement);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->messages, c.ids) << (c.joined ? c.joined : "NULL");
    EXPECT_EQ(record->favorite_order, 5);
    EXPECT_TRUE(record->exclude_from_history);
  }
}

TEST_F(Records, MessageRecordLeavesOutAbsentTokenCountAndModel) {
  add_conversation("c1");
  exec("INSERT INTO messages (uuid, conversation_uuid, role, content, assistant_uuid, created_at, updated_at) "
       "VALUES ('m1', 'c1', 'user', '{\"type\":\"text\",\"text\":\"hi\"}', 'a1', 't0', 't1')");
  auto record = get_message_by_id(db, "m1");
  ASSERT_TRUE(record && *record);
  // Token count and model are left out when NULL, while provider, snippet and files are written as
  // null. The content stays a JSON string, with its quotes escaped.
  EXPECT_EQ(json::write_text(**record),
            R"({"uuid":"m1","conversation_uuid":"c1","role":"user","content":"{\"type\":\"text\",\"text\":\"hi\"}",)"
            R"("assistant_uuid":"a1","created_at":"t0","updated_at":"t1","provider":null,"snippet_uuid":null,)"
            R"("files":null})");
  exec("UPDATE messages SET token_count = 7, model_id = 'gpt' WHERE uuid = 'm1'");
  record = get_message_by_id(db, "m1");
  ASSERT_TRUE(record && *record);
  // Once set, the two optional keys follow files, in this order.
  EXPECT_TRUE(json::write_text(**record).ends_with(R"("files":null,"token_count":7,"model_id":"gpt"})"));
}

TEST(RecordForms, MessageWithStatusRecordWritesNullsAndStructuredContent) {
  // The fields are filled by position, so reordering the struct would shift these values. The six
  // empty ones are provider, snippet, files, token count, model and status.
  MessageWithStatusRecord r{"m", "c", "assistant", json::Json::parse(R"([{"type":"text","text":"x"}])"), "a",
                            "t0", "t1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt};
  // Unlike the plain message record, this form writes empty fields as null and content as real
  // JSON. Inside the content, "text" comes before "type" although it was parsed the other way
  // round.
  EXPECT_EQ(json::write_text(r),
            R"({"uuid":"m","conversation_uuid":"c","role":"assistant","content":[{"text":"x","type":"text"}],)"
            R"("assistant_uuid":"a","created_at":"t0","updated_at":"t1","provider":null,"snippet_uuid":null,)"
            R"("files":null,"token_count":null,"model_id":null,"status":null})");
}

TEST_F(Records, WrongColumnTypesFailTheWholeRead) {
  add_conversation("c1");
  add_message("m1", "c1");
  // A required text column holding a blob, an optional integer column
  // holding text.
  exec("UPDATE messages SET role = x'41' WHERE uuid = 'm1'");
  auto messages = get_messages(db, "c1");
  ASSERT_FALSE(messages);
  // A blob is not converted to text, even if its bytes would be readable. The index in the message
  // counts from 0, so role is the third column.
  EXPECT_NE(messages.error().find("Invalid column type Blob at index: 2, name: role"), std::string::npos) << messages.error();

  // The role is repaired first, so this failure can come only from the token count. SQLite keeps
  // 'many' as text even in an integer column, because it cannot be read as a number.
  exec("UPDATE messages SET role = 'user', token_count = 'many' WHERE uuid = 'm1'");
  messages = get_messages(db, "c1");
  ASSERT_FALSE(messages);
  EXPECT_NE(messages.error().find("Invalid column type Text"), std::string::npos) << messages.error();
}

}  // namespace
}  // namespace zarvo::commands::conversations
