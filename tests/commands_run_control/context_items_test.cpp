// Listing the context items in force for a thread.
#include "run_control_fixture.h"
#include "runtime/store/thread_context_items.h"

namespace zarvo::commands::runtime::run_control::testing {
namespace {

// Stores context items straight through the store and reads them back with the list command,
// checking which are returned, in what order and in what JSON form. The add helper derives key,
// content and hash from the id, so an expected row can be written down from its id, title and
// time. By default an item is active and has no expiry.
class ContextItems : public RunControlTest {
 protected:
  void add(const std::string& id, const std::string& thread, const std::string& kind, const std::string& title,
           int created, std::string status = "active", std::optional<std::string> expires = std::nullopt) {
    zarvo::runtime::store::NewThreadContextItem item;
    item.id = id;
    item.thread_id = thread;
    item.semantic_key = "key-" + id;
    item.kind = kind;
    item.title = title;
    item.content = "content " + id;
    item.content_hash = "h" + id;
    item.status = std::move(status);
    item.created_at = item.updated_at = at(created);
    item.expires_at = std::move(expires);
    // ASSERT_TRUE leaves add, not the calling test, so a failed insert shows up again as a missing
    // row in the caller.
    auto done = zarvo::runtime::store::insert_thread_context_item(db_, item);
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(ContextItems, ListsTheActiveUnexpiredItemsInKindTitleTimeAndIdOrder) {
  // Titles compare by character code, so "B" (c3) comes before "a" (c4) and "b". The two "b" rows
  // are settled by time: c2 at 0 precedes c5 at 1.
  add("c5", "t1", "mcp_binding_contract", "b", 1);
  add("c4", "t1", "mcp_binding_contract", "a", 2);
  add("c3", "t1", "mcp_binding_contract", "B", 3);
  add("c2", "t1", "mcp_binding_contract", "b", 0);
  // The kind sorts first, so c1 leads despite its late time, and its expiry in the future keeps it
  // in the list.
  add("c1", "t1", "alpha", "z", 9, "active", "2999-01-01T00:00:00+00:00");
  // These three must stay out: one by status, one by a past expiry, one by thread.
  add("x1", "t1", "alpha", "gone", 1, "superseded");
  add("x2", "t1", "alpha", "old", 1, "active", "2020-01-01T00:00:00+00:00");
  add("x3", "t2", "alpha", "other thread", 1);
  auto got = answer("runtime_list_thread_context_items", Json{{"threadId", "t1"}});
  auto items = json::parse(got)->at("items");
  ASSERT_EQ(items.size(), 5u) << got;
  std::string order;
  for (const auto& item : items) order += item["id"].get<std::string>() + " ";
  EXPECT_EQ(order, "c1 c3 c4 c2 c5 ");
  // Members in their declared order, absent values as null.
  EXPECT_NE(got.find(
            R"({"id":"c3","threadId":"t1","semanticKey":"key-c3","kind":"mcp_binding_contract","title":"B",)"
            R"("content":"content c3","contentHash":"hc3","sourceRunId":null,"sourceOutputItemId":null,)"
            R"("sourceToolExecutionId":null,"catalogHash":null,"status":"active","createdAt":")" + at(3) +
                R"(","updatedAt":")" + at(3) + R"(","expiresAt":null})"),
            std::string::npos)
      << got;
}

TEST_F(ContextItems, EmptyAndRefusedLookups) {
  add("c1", "t1", "alpha", "z", 1);
  EXPECT_EQ(answer("runtime_list_thread_context_items", Json{{"threadId", "nobody"}}), R"({"items":[]})");
  // The id is looked up as given, without trimming, so the padded id finds nothing. An id of
  // spaces alone is an error instead.
  EXPECT_EQ(answer("runtime_list_thread_context_items", Json{{"threadId", " t1 "}}), R"({"items":[]})");
  EXPECT_EQ(answer("runtime_list_thread_context_items", Json::array({" "})), "error: threadId must not be empty");
  // A bare string is refused; the input has to be an object or, as in the line before, an array.
  EXPECT_EQ(answer("runtime_list_thread_context_items", "t1"),
            "error: invalid args `input` for command `runtime_list_thread_context_items`: invalid type: string \"t1\", "
            "expected struct ListThreadContextItemsInput");
}

}  // namespace
}  // namespace zarvo::commands::runtime::run_control::testing
