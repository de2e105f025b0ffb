// Pages, context windows, fork families and splits.
#include "commands/conversations/conversation_split.h"
#include "commands/conversations/message_paging.h"
#include "conversations_fixture.h"

namespace zarvo::commands::conversations {
namespace {

using Paging = ConversationsDb;

// Joins the ids with commas so that one comparison checks both members and order. No records give
// an empty string.
std::string ids(const std::vector<MessageRecord>& records) {
  std::string out;
  for (const auto& r : records) out += (out.empty() ? "" : ",") + r.uuid;
  return out;
}

// Fourteen messages p0..p13 a second apart, p4 and p5 sharing a timestamp.
void fill(Paging& t) {
  t.add_conversation("c1");
  for (int i = 0; i < 14; ++i) {
    // p5 gets second 4, the same as p4, so only the order of insertion separates the two. No
    // message has second 5.
    int second = i == 5 ? 4 : i;
    // The seconds are padded to two digits because times sort as text: "10" would otherwise come
    // before "9".
    t.add_message("p" + std::to_string(i), "c1", fmt::format("2025-01-01T00:00:{:02}+00:00", second));
  }
}

// Only "desc", in any case, turns the order round, and other words such as "descending" read
// oldest first. With "desc" and offset 8 the rows p13 to p6 are skipped, so the page starts at p5,
// and the tie is reversed as well. The largest limit must mean all rows and not wrap to a negative
// number.
TEST_F(Paging, PagesRunEitherWayWithTheRowIdBreakingTies) {
  fill(*this);
  struct Case {
    const char* order;
    std::uint64_t offset, limit;
    const char* ids;
  } cases[] = {
      {"asc", 3, 4, "p3,p4,p5,p6"},     {"desc", 8, 3, "p5,p4,p3"},  {"DESC", 0, 2, "p13,p12"},
      {"Desc", 0, 1, "p13"},           {"descending", 0, 1, "p0"}, {"", 0, 1, "p0"},
      {"asc", 0, 0, ""},               {"asc", 14, 5, ""},          {"asc", 12, 99, "p12,p13"},
      {"desc", 0, UINT64_MAX, "p13,p12,p11,p10,p9,p8,p7,p6,p5,p4,p3,p2,p1,p0"},
  };
  for (const auto& c : cases) {
    auto page = get_messages_paginated(db, "c1", c.offset, c.limit, c.order);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids(page->messages), c.ids) << c.order << " " << c.offset << " " << c.limit;
    // The total ignores offset and limit, even for an empty page.
    EXPECT_EQ(page->total, 14);
  }
  // An unknown conversation gives an empty page with total 0, not an error.
  auto none = get_messages_paginated(db, "missing", 0, 10, "asc");
  ASSERT_TRUE(none);
  EXPECT_EQ(json::write_text(*none), R"({"conversation_id":"missing","total":0,"messages":[]})");
}

// Before and after count neighbours without the anchor, so 3 and 2 around p10 give six messages.
// They are cut short at either end of the conversation. The index is the anchor's place in the
// whole conversation, from zero: it is 10 for p10 although p10 is fourth in that window.
TEST_F(Paging, ContextWindowsAroundAnAnchor) {
  fill(*this);
  struct Case {
    const char* anchor;
    std::uint64_t before, after;
    std::int64_t index;
    const char* ids;
  } cases[] = {
      {"p10", 3, 2, 10, "p7,p8,p9,p10,p11,p12"},
      {"p10", 0, 0, 10, "p10"},
      {"p0", 5, 1, 0, "p0,p1"},
      {"p13", 1, 9, 13, "p12,p13"},
      {"p5", 1, 1, 5, "p4,p5,p6"},  // same timestamp as p4, written after it
      {"p4", 1, 1, 4, "p3,p4,p5"},
  };
  for (const auto& c : cases) {
    auto context = get_message_context(db, c.anchor, c.before, c.after);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(ids(context->messages), c.ids) << c.anchor;
    EXPECT_EQ(context->index, c.index) << c.anchor;
    EXPECT_EQ(context->total, 14);
    EXPECT_EQ(context->conversation_id, "c1");
  }
  // Without the anchor there is no conversation to look in, so this is an error, unlike the empty
  // page for an unknown conversation.
  EXPECT_EQ(get_message_context(db, "missing", 1, 1).error(), "Query returned no rows");
}

TEST_F(Paging, ForkFamiliesFollowParentLinks) {
  // Sorts the ids before joining them, so these checks do not depend on the order in which the
  // family is returned.
  auto family = [&](const std::string& of) {
    auto result = get_conversation_thread_ids(db, of);
    EXPECT_TRUE(result) << result.error();
    auto sorted = result.value_or(std::vector<std::string>{});
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (const auto& id : sorted) out += (out.empty() ? "" : ",") + id;
    return out;
  };
  // A is the root, B and C are its children and D is a child of B. The walk goes up the parent
  // links and collects everything that ends at the same root.
  add_conversation("A");
  add_conversation("B", "n", "t", 0, std::nullopt, "A");
  add_conversation("C", "n", "t", 0, std::nullopt, "A", 1);  // excluded from history
  add_conversation("D", "n", "t", 0, std::nullopt, "B");
  add_conversation("X1", "n", "t", 0, std::nullopt, "gone");  // parent deleted
  add_conversation("X2", "n", "t", 0, std::nullopt, "gone");
  add_conversation("L1", "n", "t", 0, std::nullopt, "L2");  // a loop
  add_conversation("L2", "n", "t", 0, std::nullopt, "L1");
  add_conversation("Solo");

  EXPECT_EQ(family("D"), "A,B,D");
  // An excluded conversation can still be asked about and finds its family, but it is not in the
  // result itself.
  EXPECT_EQ(family("C"), "A,B,D");
  EXPECT_EQ(family("X1"), "X1,X2");
  // X1 and X2 are grouped by the parent id they share, although no such conversation exists, so
  // asking for that id works too.
  EXPECT_EQ(family("gone"), "X1,X2");
  EXPECT_EQ(family("Solo"), "Solo");
  EXPECT_EQ(family("unknown"), "");
  // Each conversation of a loop ends its walk at the first one met twice,
  // which is itself: they do not group.
  EXPECT_EQ(family("L1"), "L1");
}

using Split = ConversationsDb;

TEST_F(Split, ForkCopiesMessagesUpToTheChosenOne) {
  // Written directly because the fixture helper sets neither files nor active resources, and both
  // matter for what a fork inherits.
  exec("INSERT INTO conversations (uuid, name, assistant_uuid, files, parent_uuid, created_at, updated_at, "
       "active_resources, is_favorite, favorite_order) VALUES ('src', 'Plans', 'a1', '[\"f\"]', 'root', 't', 't', "
       "'res', 1, 3)");
  add_message("s1", "src", "2025-01-01T00:00:01+00:00", "one");
  add_message("s2", "src", "2025-01-01T00:00:02+00:00", "two");
  add_message("s3", "src", "2025-01-01T00:00:03+00:00", "three");
  // The update time of s2 is far from its creation time, so the checks can tell which of the two
  // was copied or used.
  exec("UPDATE messages SET token_count = 9, model_id = 'm', provider = 'p', updated_at = "
       "'2025-06-01T00:00:00+00:00' WHERE uuid = 's2'");

  auto split = split_conversation(db, "src", "s2");
  ASSERT_TRUE(split) << split.error();
  const auto& fork = split->conversation;
  EXPECT_EQ(fork.name, "Fork of 'Plans'");
  // The parent is the conversation that was split, not the parent of that one, which is 'root'
  // here.
  EXPECT_EQ(fork.parent_uuid, "src");
  EXPECT_EQ(fork.files, "[\"f\"]");
  // The files carry over, but active resources and the favourite state start afresh.
  EXPECT_EQ(fork.active_resources, std::nullopt);
  EXPECT_FALSE(fork.is_favorite);
  EXPECT_EQ(fork.favorite_order, std::nullopt);
  ASSERT_EQ(split->messages.size(), 2u);
  // The fork lists the ids of the new copies, in the same order as the copied messages.
  EXPECT_EQ(fork.messages, (std::vector<std::string>{split->messages[0].uuid, split->messages[1].uuid}));
  const auto& copy = split->messages[1];
  EXPECT_NE(copy.uuid, "s2");
  EXPECT_EQ(copy.conversation_uuid, fork.uuid);
  EXPECT_EQ(copy.created_at, "2025-01-01T00:00:02+00:00");
  EXPECT_EQ(copy.updated_at, "2025-06-01T00:00:00+00:00");
  EXPECT_EQ(copy.provider, "p");
  // Token count and model are not copied, although the provider and both times are.
  EXPECT_EQ(copy.token_count, std::nullopt);
  EXPECT_EQ(copy.model_id, std::nullopt);
  // The stored fork follows its last copy; the returned record keeps its creation time.
  EXPECT_EQ(text("SELECT updated_at FROM conversations WHERE uuid = '" + fork.uuid + "'"), "2025-06-01T00:00:00+00:00");
  EXPECT_EQ(fork.updated_at, fork.created_at);
  // Splitting copies, so the source keeps its three messages.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_uuid = 'src'"), 3);
  EXPECT_EQ(fts_ids("two"), copy.uuid + ",s2");  // hex ids sort before "s"

  // Splitting at the last message copies all of them. The same source can be split again, each
  // time into a conversation with a new id.
  auto whole = split_conversation(db, "src", "s3");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->messages.size(), 3u);
  EXPECT_NE(whole->conversation.uuid, fork.uuid);
  auto first = split_conversation(db, "src", "s1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->messages.size(), 1u);
}

TEST_F(Split, FailuresLeaveNothingBehind) {
  add_conversation("src");
  add_conversation("other");
  add_message("s1", "src", "2025-01-01T00:00:01+00:00", "one");
  add_message("s2", "src", "2025-01-01T00:00:02+00:00", "boom");
  add_message("o1", "other");
  auto before = count("SELECT COUNT(*) FROM conversations");

  // The message exists but belongs to another conversation, which is refused just like an unknown
  // one.
  EXPECT_EQ(split_conversation(db, "src", "o1").error(),
            "Message with UUID 'o1' not found in conversation 'src'");
  EXPECT_EQ(split_conversation(db, "empty", "s1").error(),
            "Message with UUID 's1' not found in conversation 'empty'");

  // A copy that fails after the fork and the first copy were written.
  exec("CREATE TRIGGER refuse_copy BEFORE INSERT ON messages WHEN new.content = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'copy refused'); END");
  // The trigger was added after s2 was stored, so it stops only the copy. The copy of s1 goes in
  // first, which gives the split something to roll back.
  auto failed = split_conversation(db, "src", "s2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "copy refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), before);
  // These are the two source messages and o1, so the copy of s1 was rolled back too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  // Being in autocommit mode again means the failed split left no transaction open on the
  // connection.
  EXPECT_TRUE(db.is_autocommit());
}

}  // namespace
}  // namespace zarvo::commands::conversations
