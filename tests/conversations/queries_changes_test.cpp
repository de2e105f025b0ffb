// Listing, counting and opening conversations; creating, changing and
// deleting them.
#include "commands/conversations/conversation_changes.h"
#include "commands/conversations/conversation_queries.h"
#include "conversations_fixture.h"

#include <limits>
#include <utility>

namespace zarvo::commands::conversations {
namespace {

using Conversations = ConversationsDb;

// Keeps result order, so a single comparison with a list of ids checks both which rows came back
// and how they were sorted.
std::vector<std::string> ids_of(const std::vector<ConversationRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.uuid);
  return out;
}

// The rows go in unsorted, so a listing that merely followed insertion order would fail. Among
// favourites the order value is compared first and the time breaks ties; among the rest the time
// alone decides.
TEST_F(Conversations, ListOrdersFavouritesByOrderThenEverythingByLastChange) {
  struct Row {
    const char* uuid;
    const char* updated_at;
    int favorite;
    // An empty order sorts as a large number rather than as zero: the two favourites without one
    // land after 2 but before 3000000000.
    std::optional<std::int64_t> order;
  } rows[] = {
      {"fav_none_old", "2025-01-01T00:00:00+00:00", 1, std::nullopt},
      {"fav_none_new", "2025-01-05T00:00:00+00:00", 1, std::nullopt},
      {"fav_2", "2025-01-01T00:00:00+00:00", 1, 2},
      {"fav_1", "2025-01-01T00:00:00+00:00", 1, 1},
      {"fav_negative", "2025-01-01T00:00:00+00:00", 1, -4},
      {"fav_huge", "2025-01-09T00:00:00+00:00", 1, 3000000000},  // beyond the 32-bit stand-in for none
      {"plain_order_1_old", "2025-01-02T00:00:00+00:00", 0, 1},  // order ignored when not a favourite
      {"plain_new", "2025-01-03T00:00:00+00:00", 0, std::nullopt},
      {"plain_fraction", "2025-01-02T00:00:00.5+00:00", 0, std::nullopt},
  };
  // Each row needs a message because the listing leaves out conversations that have none. The "m_"
  // prefix keeps the message ids distinct.
  for (const auto& r : rows) {
    add_conversation(r.uuid, "n", r.updated_at, r.favorite, r.order);
    add_message(std::string("m_") + r.uuid, r.uuid);
  }
  // With order 0 and the latest time this would sort second, between -4 and 1, so its absence
  // below shows that it was filtered out and not merely pushed down the list.
  add_conversation("no_messages", "n", "2030-01-01T00:00:00+00:00", 1, 0);

  // fav_huge has the newest time of the favourites and still comes last of them. plain_fraction
  // beats plain_order_1_old by half a second, which also holds for plain text comparison, where
  // '.' sorts after '+'.
  std::vector<std::string> expected = {"fav_negative", "fav_1",        "fav_2",          "fav_none_new",
                                       "fav_none_old", "fav_huge",     "plain_new",      "plain_fraction",
                                       "plain_order_1_old"};
  auto all = get_conversations(db, 0, 100);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids_of(*all), expected);
  auto sorted = get_all_conversation_ids_sorted(db);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, expected);
  // Ten conversations were added; the one without messages is not counted, so the count agrees
  // with the unpaged list.
  EXPECT_EQ(get_conversations_count(db), 9);

  // Pages of four, a page past the end, a page size of zero.
  auto page1 = get_conversations(db, 1, 4);
  ASSERT_TRUE(page1);
  // Pages are numbered from 0: page 1 of size 4 skips four rows and returns indexes 4 to 7,
  // fav_none_old through plain_fraction.
  EXPECT_EQ(ids_of(*page1), std::vector<std::string>(expected.begin() + 4, expected.begin() + 8));
  // Page 3 of size 4 would start at row 12 of nine. That is an empty success, not an error.
  EXPECT_TRUE(get_conversations(db, 3, 4)->empty());
  EXPECT_TRUE(get_conversations(db, 0, 0)->empty());
  // Pages whose offset passes SQL's signed 64-bit range are past the end too.
  constexpr auto most = std::numeric_limits<std::uint32_t>::max();
  // The first offset is (2^32 - 1) squared, about 1.8e19, over the signed limit of about 9.2e18.
  // The second, about 1.3e10, only outgrows 32 bits. The third starts at row 0, so its huge page
  // size has to return all nine rows.
  for (auto [page, size] : {std::pair{most, most}, std::pair{most, 3u}, std::pair{0u, most}}) {
    auto far = get_conversations(db, page, size);
    ASSERT_TRUE(far) << page << " x " << size << ": " << far.error();
    EXPECT_EQ(far->size(), page == 0 ? expected.size() : 0u);
  }
  EXPECT_EQ((*all)[0].messages, std::vector<std::string>{"m_fav_negative"});
}

TEST_F(Conversations, ConversationWithoutMessagesIsFoundOnlyById) {
  add_conversation("empty");
  EXPECT_TRUE(get_conversations(db, 0, 10)->empty());
  EXPECT_EQ(get_conversations_count(db), 0);
  auto found = get_conversation_by_id(db, "empty");
  // Two layers are checked: the outer result says whether the query ran, the inner optional
  // whether a row exists.
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->messages.empty());
  // An unknown or empty id is a success that holds no record. A query error would not compare
  // equal to nullopt, so it would fail here too.
  EXPECT_EQ(get_conversation_by_id(db, "missing"), std::nullopt);
  EXPECT_EQ(get_conversation_by_id(db, ""), std::nullopt);
  EXPECT_EQ(lookup_conversation_assistant_uuid(db, "empty"), "asst");
  // Unlike the lookup by id, this one reports an absent row as an error.
  EXPECT_EQ(lookup_conversation_assistant_uuid(db, "missing").error(), "Query returned no rows");
}

TEST_F(Conversations, InsertAssignsIdAndTimesAndRefusesAnExistingId) {
  auto created = insert_conversation(db, NewConversation{"Plans", "a1"});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->uuid.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the first digit of the third group, which
  // holds the version: 4 means random.
  EXPECT_EQ(created->uuid[14], '4');
  EXPECT_EQ(created->created_at, created->updated_at);
  // The comparison starts at the messages key because the id and times written before it differ
  // from run to run.
  EXPECT_EQ(json::write_text(*created).substr(json::write_text(*created).find("\"messages\"")),
            R"("messages":[],"active_resources":null,"is_favorite":false,"favorite_order":null,)"
            R"("exclude_from_history":false})");
  EXPECT_EQ(text("SELECT name FROM conversations WHERE uuid = '" + created->uuid + "'"), "Plans");

  NewConversation given{"Other", "a2"};
  // An id given by the caller is used as it is, so this second insert collides with the first row.
  given.uuid = created->uuid;
  auto duplicate = insert_conversation(db, given);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: conversations.uuid");
  // The refused insert must not have replaced the existing row, which still has its first name.
  EXPECT_EQ(text("SELECT name FROM conversations WHERE uuid = '" + created->uuid + "'"), "Plans");

  NewConversation dated{"Dated", "a3"};
  dated.created_at = "2020-01-01T00:00:00+00:00";
  auto with_created = insert_conversation(db, dated);
  ASSERT_TRUE(with_created);
  EXPECT_EQ(with_created->created_at, "2020-01-01T00:00:00+00:00");
  // A given creation time is not copied to updated_at, which takes the current time. Comparing
  // with "2025" works because ISO times sort as text, year first.
  EXPECT_GT(with_created->updated_at, "2025");
}

TEST_F(Conversations, UpdateSetsGivenFieldsAndAlwaysMovesUpdatedAt) {
  add_conversation("c1", "Old", "2020-01-01T00:00:00+00:00");
  add_message("m1", "c1");
  // No field is set in these changes, yet updated_at must move; the 2020 start time makes that
  // visible.
  auto touched = update_conversation(db, "c1", {});
  ASSERT_TRUE(touched) << touched.error();
  EXPECT_EQ(touched->name, "Old");
  EXPECT_GT(touched->updated_at, "2025");
  EXPECT_EQ(touched->messages, std::vector<std::string>{"m1"});

  ConversationChanges favourite;
  favourite.name = "New";
  favourite.is_favorite = true;
  // Zero is a real order here and must be stored as such, not taken for an absent value.
  favourite.favorite_order = 0;
  favourite.exclude_from_history = true;
  auto changed = update_conversation(db, "c1", favourite);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "New");
  EXPECT_TRUE(changed->is_favorite);
  EXPECT_EQ(changed->favorite_order, 0);
  EXPECT_TRUE(changed->exclude_from_history);

  // Unsetting the flag keeps the order: fields are set, never cleared.
  ConversationChanges unfavourite;
  // Only the flag is set in this second change, so the name and order checked below must survive
  // from the first one.
  unfavourite.is_favorite = false;
  changed = update_conversation(db, "c1", unfavourite);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->is_favorite);
  EXPECT_EQ(changed->favorite_order, 0);
  EXPECT_EQ(changed->name, "New");

  // An unknown id is an error here, whereas the resource update and the deletion accept one as
  // success.
  EXPECT_EQ(update_conversation(db, "missing", favourite).error(), "Query returned no rows");
}

TEST_F(Conversations, ResourcesChangeNeitherUpdatedAtNorFailForUnknownIds) {
  add_conversation("c1", "n", "2020-01-01T00:00:00+00:00");
  ASSERT_TRUE(update_conversation_resources(db, "c1", R"({"docs":[1]})"));
  // The two columns are read together: the text is stored exactly as given and the 2020 time is
  // unchanged.
  EXPECT_EQ(text("SELECT active_resources || ' ' || updated_at FROM conversations"),
            R"({"docs":[1]} 2020-01-01T00:00:00+00:00)");
  EXPECT_TRUE(update_conversation_resources(db, "missing", "x"));
}

TEST_F(Conversations, DeleteRemovesMessagesTheirEventsAndIndexEntries) {
  add_conversation("c1");
  add_conversation("c2");
  // The deleted and the kept conversation share the word "zebra", so an index entry left behind
  // for m1, m2 or m3 would show up in the index lookup at the end.
  for (const char* id : {"m1", "m2", "m3"}) {
    add_message(id, "c1", "2025-01-01T00:00:00+00:00", "zebra");
    exec(std::string("INSERT INTO message_events (message_uuid, seq, event_type, timestamp, payload) VALUES ('") +
         id + "', 0, 'text', 0, '{}')");
  }
  add_message("keep", "c2", "2025-01-01T00:00:00+00:00", "zebra");
  exec("INSERT INTO message_events (message_uuid, seq, event_type, timestamp, payload) VALUES ('keep', 0, 't', 0, '')");

  ASSERT_TRUE(delete_conversation_rows(db, "c1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  // GROUP_CONCAT would list the owner of each leftover event, so the single id proves that the
  // others went and that the neighbour's event stayed.
  EXPECT_EQ(text("SELECT GROUP_CONCAT(message_uuid) FROM message_events"), "keep");
  EXPECT_EQ(fts_ids("zebra"), "keep");
  EXPECT_TRUE(delete_conversation_rows(db, "missing"));
}

TEST_F(Conversations, DeleteWithRuntimeRowsIsOneTransaction) {
  add_conversation("c1");
  add_message("m1", "c1");
  exec("CREATE TABLE fake_runs (thread_id TEXT)");
  exec("INSERT INTO fake_runs VALUES ('c1')");

  // The runtime part deletes its rows and then fails: nothing may be gone.
  auto failing = [](database::Connection& c, const std::string& id) -> TextResult<std::int64_t> {
    // The row really is deleted before the error is returned, so only a rollback can bring it
    // back. The callback must work on the connection it is given to be part of the transaction.
    c.execute("DELETE FROM fake_runs WHERE thread_id = ?1", id);
    return std::unexpected("failed to delete jobs for thread " + id + ": disk I/O error");
  };
  auto result = delete_conversation_with_runtime_rows("c1", failing);
  ASSERT_FALSE(result);
  // The callback's error text reaches the caller unchanged.
  EXPECT_EQ(result.error(), "failed to delete jobs for thread c1: disk I/O error");
  EXPECT_EQ(count("SELECT COUNT(*) FROM fake_runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);

  auto working = [](database::Connection& c, const std::string& id) -> TextResult<std::int64_t> {
    auto done = c.execute("DELETE FROM fake_runs WHERE thread_id = ?1", id);
    if (!done) return std::unexpected(done.error().text());
    return 1;
  };
  // Running the same deletion again with a callback that succeeds shows that the failed attempt
  // left the data complete and the database usable.
  ASSERT_TRUE(delete_conversation_with_runtime_rows("c1", working));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fake_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

}  // namespace
}  // namespace zarvo::commands::conversations
