// The memory tools on a real database, embeddings from a loopback service.
#include <gtest/gtest.h>

#include <thread>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/zarvo_memory/memory_tools.h"
#include "data_tools_fixture.h"

namespace zarvo::commands::agent::zarvo_memory {
namespace {

using json::Json;
using testing::DataToolsDb;

// Gives the tests built on it the database of the base fixture and a loopback HTTP server in place
// of the embeddings service. Tests call the tools directly with an assistant id and a set of keys:
// with openai() an embedding is requested from the server, with {} nothing is sent. Outcomes are
// checked as the returned value, as the JSON made from it, and as rows read back with SQL.
class MemoryTools : public DataToolsDb {
 public:
  // Installs a handler that answers embedding requests properly. A test that needs a stalled or
  // failing service calls check_requests again, which replaces this handler from then on.
  void SetUp() override {
    DataToolsDb::SetUp();
    server.check_requests(&testing::answer_embeddings);
  }

  EmbeddingKeys openai() const { return {std::string("sk-test"), std::nullopt}; }

  // Creates a memory of `assistant` and answers its id.
  std::string create(const std::string& assistant, const std::string& name, const std::string& content,
                     const EmbeddingKeys& keys) {
    // A function that returns a value cannot use ASSERT_*, so a failed create is reported here and
    // yields an empty id; the calling test runs on with it.
    auto made = run_memory_manage_tool({{"action", "create"}, {"name", name}, {"content", content}}, assistant, keys);
    EXPECT_TRUE(made) << made.error();
    return made && made->memory ? made->memory->id : "";
  }

  // Turns the stored vector into text so that two states can be compared with ==. The marker
  // 'NULL' cannot be mistaken for a vector, since hex output holds only 0-9 and A-F.
  std::string embedding_of(const std::string& id) {
    return text("SELECT CASE WHEN embedding IS NULL THEN 'NULL' ELSE hex(embedding) END FROM memories WHERE uuid = '" +
                id + "'");
  }

  // Has to stay declared above base: members are initialised in declaration order, and base asks
  // this server for its URL. Destruction runs in reverse, so the override object goes before the
  // server does.
  testing::FakeHttpServer server;
  testing::ScopedEnv base{"ZARVO_OPENAI_BASE_URL", server.base_url()};
};

TEST_F(MemoryTools, CreateThenRecallByMeaningWithinTheAssistant) {
  const auto coffee = create("a1", "Drink", "likes coffee", openai());
  create("a1", "Other", "likes tea", openai());
  // Names coffee twice but belongs to a2, so it would turn up below if recall did not filter by
  // assistant.
  create("a2", "Foreign", "coffee coffee", openai());
  // One request for each of the three creates. The count is taken before the recall, which has to
  // embed its query too.
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.last_request().header("authorization"), "Bearer sk-test");
  EXPECT_EQ(server.last_request().json_body()["model"], "text-embedding-3-small");

  auto found = run_memory_recall_tool({{"query", "coffee"}, {"limit", 1}}, "a1", openai());
  ASSERT_TRUE(found) << found.error();
  const Json out = memory_tool_result_json(*found);
  ASSERT_EQ(out["memories"].size(), 1u);
  EXPECT_EQ(out["memories"][0]["id"], coffee);
  EXPECT_FALSE(out.contains("memory"));
  EXPECT_EQ(out["message"], "Found 1 memories matching 'coffee'");
  // The exact score depends on the vectors, so the expected line further down is formatted from
  // the score that came back instead of a fixed number.
  const double score = out["memories"][0]["similarity"].get<double>();
  EXPECT_GT(score, 0.99);
  EXPECT_EQ(out["content"][0]["text"],
            fmt::format("Found 1 memories:\n\n1. [misc] Drink (id: {}): likes coffee (similarity: {:.2f})", coffee, score));
  EXPECT_EQ(out["is_error"], false);
  EXPECT_EQ(out["success"], true);

  // Leaving out the score changes only what is reported. Without a limit both memories of a1 come
  // back, and the foreign one still does not.
  auto without_score = run_memory_recall_tool({{"query", "coffee"}, {"include_similarity", false}}, "a1", openai());
  ASSERT_TRUE(without_score);
  ASSERT_EQ(without_score->memories->size(), 2u);  // no threshold: the weak match comes too
  EXPECT_FALSE(without_score->memories->at(0).similarity);
}

// A cancelled call does not wait on a stalled embeddings service: the
// request is dropped at once and the recall fails.
TEST_F(MemoryTools, CancellingARecallStopsItsEmbeddingRequest) {
  // Runs while the quick handler is still installed. Its embedding is request number 1, which is
  // why the canceller below waits for 2.
  create("a1", "Drink", "likes coffee", openai());
  // A right answer, but only after long: the call must not be waiting for it.
  server.check_requests([](const testing::RecordedRequest& request) -> std::optional<testing::ScriptedResponse> {
    auto stalled = testing::answer_embeddings(request);
    if (stalled) stalled->delay_before_headers = std::chrono::seconds(30);
    return stalled;
  });
  framework::CancellationToken cancel;
  // Cancels only once the recall's request has reached the server, so the call is really waiting
  // for its answer at that moment. The check is EXPECT and not ASSERT: an early return from the
  // lambda would skip cancel() and leave the recall waiting for the delayed answer.
  std::thread canceller([&] {
    EXPECT_TRUE(server.wait_for_requests(2, std::chrono::seconds(30)));
    cancel.cancel();
  });
  EmbeddingKeys keys = openai();
  // The keys carry a plain pointer to the token, so the token must outlive the recall.
  keys.cancel = &cancel;
  auto found = run_memory_recall_tool({{"query", "coffee"}}, "a1", keys);
  // Joined before the first ASSERT, because leaving the test with a joinable std::thread would end
  // the whole process.
  canceller.join();
  ASSERT_FALSE(found) << "a cancelled recall answers nothing";
  // The wording tells a cancelled request from one that failed for another reason.
  EXPECT_NE(found.error().find("cancel"), std::string::npos) << found.error();
}

TEST_F(MemoryTools, CreateResultAndStoredDefaults) {
  // All fields sit inside the operation object here. The category is a number, which does not
  // count as a category, so the stored value falls back to "misc".
  auto made = run_memory_manage_tool({{"operation", {{"action", "create"}, {"name", "N"}, {"content", "C"}, {"category", 7}}}},
                                     "a1", {});
  ASSERT_TRUE(made) << made.error();
  const Json out = memory_tool_result_json(*made);
  const std::string id = made->memory->id;
  EXPECT_EQ(out["message"], "Memory 'N' created successfully");
  EXPECT_EQ(out["content"][0]["text"], "Memory 'N' created (id: " + id + "): C");
  EXPECT_EQ(out["memory"]["category"], "misc");
  EXPECT_EQ(out["memory"]["memory_type"], "factual");
  EXPECT_TRUE(out["memory"].contains("created_at"));
  EXPECT_FALSE(out["memory"].contains("similarity"));
  // In SQL, joining text with NULL gives NULL, so COALESCE is needed to see the owner and the
  // absent embedding in one string.
  EXPECT_EQ(text("SELECT assistant_uuid || ':' || COALESCE(embedding, 'none') FROM memories WHERE uuid = '" + id + "'"),
            "a1:none");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(MemoryTools, RefusedArguments) {
  // Pairs arguments with the exact error. The cases also fix the order of the checks: a create
  // that lacks both name and content reports the name. A value of the wrong type is treated as
  // missing, as with action 3 or memoryId 7, and the error then speaks of memory_id even if
  // memoryId was sent.
  struct Case {
    Json arguments;
    std::string error;
  } cases[] = {
      {Json::object(), "Missing 'action' field (expected operation.action)"},
      {Json::array({1}), "Missing 'action' field (expected operation.action)"},
      {{{"action", 3}}, "Missing 'action' field (expected operation.action)"},
      {{{"action", "Create"}}, "Unknown action: Create"},
      // The operation object has the key: the top level is not consulted.
      {{{"operation", {{"action", nullptr}}}, {"action", "create"}}, "Missing 'action' field (expected operation.action)"},
      // Fields come from the operation object only.
      {{{"operation", {{"action", "create"}}}, {"name", "n"}, {"content", "c"}}, "Missing 'name' field"},
      {{{"operation", "text"}, {"action", "create"}, {"name", "n"}, {"content", "c"}}, "Missing 'name' field"},
      {{{"action", "create"}, {"name", "n"}}, "Missing 'content' field"},
      // The spelling the tool once offered names the memory too.
      {{{"action", "update"}, {"memoryId", "x"}}, "Failed to fetch memory: Query returned no rows"},
      {{{"action", "update"}, {"memoryId", 7}}, "Missing 'memory_id' field"},
      {{{"action", "delete"}}, "Missing 'memory_id' field"},
      {{{"action", "delete"}, {"memory_id", "nope"}}, "Failed to fetch memory: Query returned no rows"},
  };
  for (const auto& c : cases) {
    auto outcome = run_memory_manage_tool(c.arguments, "a1", {});
    ASSERT_FALSE(outcome) << c.arguments.dump();
    EXPECT_EQ(outcome.error(), c.error) << c.arguments.dump();
  }
  // None of the refused calls may leave a row behind, including those that got as far as a valid
  // create action.
  EXPECT_EQ(text("SELECT COUNT(*) FROM memories"), "0");
  // Top-level action with the fields in the operation object creates.
  auto made = run_memory_manage_tool({{"action", "create"}, {"operation", {{"name", "n"}, {"content", "c"}}}}, "a1", {});
  EXPECT_TRUE(made) << made.error();
}

TEST_F(MemoryTools, AnotherAssistantsMemoryIsNeitherChangedNorDeleted) {
  const auto id = create("owner", "Secret", "owner's text", openai());
  // updated_at is part of the snapshot, so even a refused update that merely touched the row would
  // show.
  const auto before = text("SELECT name || content || assistant_uuid || updated_at FROM memories WHERE uuid = '" + id + "'");
  // The second call changes no field. With a key present such an update computes the embedding
  // anew, so it has to be refused like the others.
  for (const Json& arguments : {Json{{"action", "update"}, {"memory_id", id}, {"content", "taken"}},
                                Json{{"action", "update"}, {"memory_id", id}},
                                Json{{"action", "delete"}, {"memory_id", id}}}) {
    auto outcome = run_memory_manage_tool(arguments, "intruder", openai());
    ASSERT_FALSE(outcome) << arguments.dump();
    // The same words as for an id that does not exist, so the answer does not tell the caller that
    // the memory is there.
    EXPECT_EQ(outcome.error(), "Failed to fetch memory: Query returned no rows");
  }
  EXPECT_EQ(text("SELECT name || content || assistant_uuid || updated_at FROM memories WHERE uuid = '" + id + "'"),
            before);
  // Nor are unowned memories (written by the page without an assistant).
  exec("UPDATE memories SET assistant_uuid = NULL WHERE uuid = '" + id + "'");
  EXPECT_FALSE(run_memory_manage_tool({{"action", "delete"}, {"memory_id", id}}, "intruder", {}));
  // The owner may.
  exec("UPDATE memories SET assistant_uuid = 'owner' WHERE uuid = '" + id + "'");
  auto deleted = run_memory_manage_tool({{"action", "delete"}, {"memory_id", id}}, "owner", {});
  ASSERT_TRUE(deleted) << deleted.error();
  const Json out = memory_tool_result_json(*deleted);
  EXPECT_EQ(out["message"], "Memory 'Secret' deleted successfully");
  EXPECT_EQ(out["content"][0]["text"], "Memory 'Secret' (id: " + id + ") has been deleted");
  EXPECT_FALSE(out.contains("memory"));
  EXPECT_EQ(text("SELECT COUNT(*) FROM memories"), "0");
}

// Follows one memory through the states of its vector: kept by a rename, cleared when the content
// changes without a key, and computed again by an update that has a key.
TEST_F(MemoryTools, UpdateKeepsTheEmbeddingOnlyWhileTheTextStaysAndNoKeyIsThere) {
  const auto id = create("a1", "Drink", "likes coffee", openai());
  const auto vector = embedding_of(id);
  ASSERT_NE(vector, "NULL");

  auto renamed = run_memory_manage_tool({{"action", "update"}, {"memory_id", id}, {"name", "Beverage"}}, "a1", {});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->message, "Memory 'Beverage' updated successfully");
  EXPECT_EQ(embedding_of(id), vector);
  // Still found by meaning after the rename.
  auto found = run_memory_recall_tool({{"query", "coffee"}}, "a1", openai());
  ASSERT_TRUE(found && found->memories->size() == 1u);
  EXPECT_EQ(found->memories->at(0).name, "Beverage");

  auto rewritten = run_memory_manage_tool({{"action", "update"}, {"memory_id", id}, {"content", "likes tea"}}, "a1", {});
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(memory_tool_result_json(*rewritten)["content"][0]["text"],
            "Memory 'Beverage' updated (id: " + id + "): likes tea");
  // The old vector described "likes coffee". Kept beside the new text, it would make recall rank
  // the memory by words it no longer holds.
  EXPECT_EQ(embedding_of(id), "NULL");

  // Naming nothing but the id is a valid update; with a key it fills in the missing embedding.
  auto reembedded = run_memory_manage_tool({{"action", "update"}, {"memory_id", id}}, "a1", openai());
  ASSERT_TRUE(reembedded) << reembedded.error();
  EXPECT_NE(embedding_of(id), "NULL");
  // Differs from the first vector because it was computed from "likes tea".
  EXPECT_NE(embedding_of(id), vector);

  // A stored call that names the memory as "memoryId" updates and deletes it.
  auto stored_call = run_memory_manage_tool({{"action", "update"}, {"memoryId", id}, {"content", "likes water"}}, "a1", {});
  ASSERT_TRUE(stored_call) << stored_call.error();
  EXPECT_EQ(stored_call->memory->content, "likes water");
  ASSERT_TRUE(run_memory_manage_tool({{"action", "delete"}, {"memoryId", id}}, "a1", {}));
  EXPECT_EQ(text("SELECT COUNT(*) FROM memories"), "0");
}

TEST_F(MemoryTools, EmbeddingFailureStoresNothing) {
  server.check_requests([](const testing::RecordedRequest&) {
    return std::optional(testing::ScriptedResponse::json(500, R"({"error":{"message":"down"}})"));
  });
  auto made = run_memory_manage_tool({{"action", "create"}, {"name", "n"}, {"content", "c"}}, "a1", openai());
  ASSERT_FALSE(made);
  // With a key given, a failed embedding fails the create. This differs from a create without
  // keys, which stores the memory with no vector.
  EXPECT_EQ(text("SELECT COUNT(*) FROM memories"), "0");
  // Recall does not fall back to searching words when the service fails; that path is for calls
  // without keys.
  auto recalled = run_memory_recall_tool({{"query", "c"}}, "a1", openai());
  EXPECT_FALSE(recalled);
}

TEST_F(MemoryTools, RecallWithoutKeysSearchesWordsAndNeverTheEnvironmentKey) {
  // A key in the environment must not be picked up. If it were, the request count at the end of
  // the dispatch part would not be 0.
  testing::ScopedEnv env_key("OPENAI_API_KEY", "sk-environment");
  create("a1", "Drink", "likes coffee", {});
  create("a1", "Food", "likes bread", {});
  create("a2", "Foreign", "likes coffee", {});
  // Through the dispatch, as a run calls it: the call's context has no key.
  install_memory_tools();
  core::AppToolExecutor executor;
  core::ToolCallContext context;
  context.assistant_id = "a1";
  // The limit arrives as the floating-point number 2.0 and is still accepted.
  auto result = core::execute_native_tool(
      {executor, "zarvo_memory_recall", Json{{"query", "coffee"}, {"limit", 2.0}}, "call-1", context});
  ASSERT_FALSE(result.is_error) << result.output.dump();
  ASSERT_EQ(result.output["memories"].size(), 1u) << result.output.dump();
  EXPECT_EQ(result.output["memories"][0]["name"], "Drink");
  EXPECT_FALSE(result.output["memories"][0].contains("similarity"));
  EXPECT_EQ(server.request_count(), 0u);

  // The quote and the line break are ordinary query text and come back unchanged in the message.
  // Finding nothing is a success with an empty list, not an error.
  auto none = run_memory_recall_tool({{"query", "it's\nnothing"}, {"limit", 0}}, "a1", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "No memories found matching 'it's\nnothing'");
  EXPECT_TRUE(none->memories->empty());
  auto missing = run_memory_recall_tool({{"query", 4}}, "a1", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing 'query' field");
}

TEST(MemoryRecallLines, ScoreWithTwoDecimals) {
  std::vector<MemoryToolEntry> entries{{"i1", "N", "line1\nline2", "factual", "work", 0.8, "t"},
                                       {"i2", "M", "x", "factual", std::nullopt, -0.126, "t"}};
  EXPECT_EQ(format_recall_lines(entries),
            (std::vector<std::string>{"1. [work] N (id: i1): line1\nline2 (similarity: 0.80)",
                                      "2. [] M (id: i2): x (similarity: -0.13)"}));
}

}  // namespace
}  // namespace zarvo::commands::agent::zarvo_memory
