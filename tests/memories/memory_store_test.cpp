// The memory store on a real database: records, errors, the text search.
#include <gtest/gtest.h>

#include "commands/memories/memory_store.h"
#include "json/record.h"
#include "memory_fixture.h"

namespace zarvo::commands::memories {
namespace {

TEST(EmbeddingBlob, LittleEndianFloatsWithNothingElse) {
  auto blob = encode_embedding_blob(std::vector<float>{1.0f, -2.5f, 0.0f});
  ASSERT_EQ(blob.size(), 12u);
  // 1.0f is 0x3F800000, written low byte first.
  EXPECT_EQ((std::vector<std::uint8_t>(blob.begin(), blob.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0x80, 0x3F}));
  EXPECT_EQ(decode_embedding_blob(blob), (std::vector<float>{1.0f, -2.5f, 0.0f}));
  blob.push_back(7);
  blob.push_back(7);
  EXPECT_EQ(decode_embedding_blob(blob).size(), 3u);  // trailing bytes ignored
  EXPECT_TRUE(decode_embedding_blob({}).empty());
}

// Words are split at spaces and at signs such as '-' and '/', and one-character pieces are
// dropped, so "e-mail/inbox" loses its "e". Quoting turns "and" into a plain word instead of an
// operator. The prefix star is left off words that keep a sign, as in "C++" and "\hi". Double
// quotes inside a word are removed, since they would end the quoted term early. A query with no
// usable word gives an empty expression.
TEST(MemoryMatchExpression, WordsAreQuotedPrefixes) {
  struct Case {
    const char* query;
    const char* expression;
  } cases[] = {
      {"Hello, world!", R"("Hello"* OR "world"*)"},
      {"e-mail/inbox", R"("mail"* OR "inbox"*)"},
      {"(draft)", R"("draft"*)"},
      {"C++ and x", R"("C++" OR "and"*)"},
      {"say \\\"hi", R"("say"* OR "\hi")"},
      {"  \xC2\xBFqu\xC3\xA9?  ", R"("qué"*)"},
      {"a", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_match_expression(c.query), c.expression) << c.query;
}

class MemoryStore : public MemoryDb {};

TEST_F(MemoryStore, CreateFetchUpdateDelete) {
  // The three empty optionals are memory_type, category and assistant_uuid; the first two get the
  // defaults checked below.
  auto created = insert_memory({"Name", "Likes tea", encode_embedding_blob(std::vector<float>{1, 2, 3}), {}, {}, {}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->memory_type, "factual");
  EXPECT_EQ(created->category, "misc");
  EXPECT_EQ(created->created_at, created->updated_at);
  // The hyphenated text form of a UUID has 36 characters.
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_TRUE(created->created_at.ends_with("+00:00"));
  ASSERT_TRUE(created->embedding);
  EXPECT_EQ(created->embedding->size(), 12u);
  EXPECT_EQ(text("SELECT length(embedding) FROM memories"), "12");

  auto fetched = fetch_memory(created->id);
  ASSERT_TRUE(fetched) << fetched.error();
  auto json = json::write_text(*fetched);
  // The embedding is null here although the row holds 12 bytes: fetching one memory leaves the
  // vector out.
  EXPECT_EQ(json, R"({"id":")" + created->id +
                      R"(","name":"Name","content":"Likes tea","embedding":null,"memory_type":"factual",)"
                      R"("category":"misc","assistant_uuid":null,"created_at":")" +
                      created->created_at + R"(","updated_at":")" + created->updated_at + R"("})");

  // Moves both times into the past, so the update's new updated_at differs however quickly the
  // test runs.
  db.execute("UPDATE memories SET created_at = '2020-01-01T00:00:00+00:00', updated_at = created_at");
  auto updated = update_memory_row({created->id, "N2", "Likes coffee", "episodic", std::nullopt, "work", "a1"});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->created_at, "2020-01-01T00:00:00+00:00");
  EXPECT_NE(updated->updated_at, updated->created_at);
  EXPECT_EQ(updated->assistant_uuid, "a1");
  // An update without an embedding clears the stored one, so no vector of the old content lingers.
  EXPECT_EQ(text("SELECT embedding IS NULL FROM memories"), "1");

  EXPECT_TRUE(delete_memory_row(created->id));
  EXPECT_EQ(text("SELECT COUNT(*) FROM memories"), "0");
}

TEST_F(MemoryStore, ErrorsForUnknownIdsAndDuplicates) {
  EXPECT_EQ(fetch_memory("nope").error(), "Failed to fetch memory: Query returned no rows");
  EXPECT_EQ(delete_memory_row("nope").error(), "No memory found with id: nope");
  EXPECT_EQ(update_memory_row({"nope", "n", "c", "factual", {}, "misc", {}}).error(), "No memory found with id: nope");
  // The empty type and category are deliberate: import writes them as given, while insert_memory
  // fills in defaults for missing ones.
  ImportMemoryData item{"u1", "n", "c", "", "", {}, "2024-01-01T00:00:00+00:00", "2024-01-02T00:00:00+00:00"};
  ASSERT_TRUE(write_imported_memory(item, {1.0f}, false, false));
  EXPECT_TRUE(*memory_exists("u1"));
  EXPECT_FALSE(*memory_exists("u2"));
  // The same uuid with the same flags is a second insert, so the table's uniqueness rule rejects
  // it.
  auto again = write_imported_memory(item, {1.0f}, false, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Failed to import memory: UNIQUE constraint failed")) << again.error();
  EXPECT_EQ(text("SELECT memory_type || '|' || category || '|' || created_at FROM memories"),
            "||2024-01-01T00:00:00+00:00");
}

TEST_F(MemoryStore, ListFiltersByEqualValues) {
  insert_memory({"a", "x", {}, "factual", "work", "a1"});
  insert_memory({"b", "x", {}, "factual", "home", {}});
  insert_memory({"c", "x", {}, "episodic", "work", "a1"});
  // Joins the names in result order, so one string checks both which rows came back and their
  // order. It dereferences the result unchecked and needs a successful one.
  auto names = [](const TextResult<std::vector<MemoryRecord>>& r) {
    std::string out;
    for (const auto& m : *r) out += m.name;
    return out;
  };
  EXPECT_EQ(names(list_memories(std::nullopt)), "abc");
  // A filter with no field set behaves like no filter.
  EXPECT_EQ(names(list_memories(MemoryFilter{})), "abc");
  EXPECT_EQ(names(list_memories(MemoryFilter{.assistant_uuid = "a1", .memory_type = "factual"})), "a");
  EXPECT_EQ(names(list_memories(MemoryFilter{.category = "work"})), "ac");
  auto clause = build_memory_filter_clause(MemoryFilter{.assistant_uuid = "a1", .category = "work"});
  // The clause order is fixed by the builder, not by the caller, and the values must follow it,
  // because the placeholders are bound by position.
  EXPECT_EQ(clause.where, "WHERE category = ? AND assistant_uuid = ?");
  EXPECT_EQ(clause.values, (std::vector<std::string>{"work", "a1"}));
}

TEST_F(MemoryStore, TextSearchTakesAnyQueryText) {
  insert_memory({"Lang", "Writes C++ daily", encode_embedding_blob(std::vector<float>{1}), {}, {}, "a1"});
  insert_memory({"Pet", "Has a cat named \"Tom\"", {}, {}, {}, {}});
  insert_memory({"Day", "Born 2024-05-01", {}, {}, {}, {}});
  // Pins the creation time for the date bounds below.
  db.execute("UPDATE memories SET created_at = '2024-05-01T10:00:00+00:00' WHERE name = 'Day'");

  auto cpp = search_memories_text(SearchFilter{.query = "C++"});
  ASSERT_TRUE(cpp) << cpp.error();
  ASSERT_EQ(cpp->size(), 1u);
  EXPECT_EQ((*cpp)[0].name, "Lang");
  ASSERT_TRUE((*cpp)[0].embedding);
  // Text search hits carry their embedding, one float here, unlike fetch_memory.
  EXPECT_EQ((*cpp)[0].embedding->size(), 4u);

  auto quoted = search_memories_text(SearchFilter{.query = "\"Tom\" NEAR"});
  ASSERT_TRUE(quoted) << quoted.error();
  // NEAR is an FTS5 operator; as a quoted word it matches nothing, and Tom alone finds the Pet
  // row.
  EXPECT_EQ(quoted->size(), 1u);

  // A NUL parts words, as a space does: the query parser would end the text
  // at it and find the term unclosed.
  auto nul = search_memories_text(SearchFilter{.query = std::string("cat\0daily", 9)});
  ASSERT_TRUE(nul) << nul.error();
  // The length 9 keeps the bytes after the NUL. The two words are joined by OR: "cat" finds Pet
  // and "daily" finds Lang.
  EXPECT_EQ(nul->size(), 2u);

  auto empty = search_memories_text(SearchFilter{.query = " ! "});
  ASSERT_TRUE(empty) << empty.error();
  // With no usable word the search succeeds with nothing, since an empty match expression would be
  // a syntax error.
  EXPECT_TRUE(empty->empty());

  // As text, "2024-05-01" sorts before "2024-05-01T10:00:00+00:00", so a bare date as upper bound
  // leaves out that day's memory, and as lower bound keeps it.
  EXPECT_EQ(search_memories_text(SearchFilter{.query = "born", .date_to = "2024-05-01"})->size(), 0u);
  EXPECT_EQ(search_memories_text(SearchFilter{.query = "born", .date_from = "2024-05-01"})->size(), 1u);
  // Each word matches a different row, three in all, and the limit cuts them to two.
  EXPECT_EQ(search_memories_text(SearchFilter{.query = "writes cat born", .limit = 2})->size(), 2u);
  // The words match Lang and Pet; only Lang belongs to a1.
  EXPECT_EQ(search_memories_text(SearchFilter{.query = "writes cat", .assistant_uuid = "a1"})->size(), 1u);
}

}  // namespace
}  // namespace zarvo::commands::memories
