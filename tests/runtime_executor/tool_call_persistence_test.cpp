// A tool-call turn stored as an output item and tool executions.
#include <gtest/gtest.h>

#include "claimed_job_fixture.h"
#include "commands/agent/core/app_adapters/tool_server_resolution.h"
#include "runtime/executor/tool_call_persistence.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_call_arguments.h"

namespace zarvo::runtime::executor::testing {
namespace {

// Streams and persists the tool calls of a provider message against the job the base fixture has
// claimed, then reads the stored rows back with SQL. A call can reach its execution row in two
// ways, as a streamed preview or through the persisting of the whole turn, and the tests check
// that both meet in one row per call id. Persisting also moves the run to its next turn and writes
// the assistant's output item. The tests share one server lookup and one message of three calls,
// so an expected domain follows from the tool name and that lookup together.
class ToolCallPersistenceTest : public ClaimedJobTest {
 protected:
  // The lookup a run's executor answers, from tool definitions as a snapshot holds them.
  static ToolServerLookup servers() {
    // The lambda returned below captures this shared pointer, so the executor stays alive for as
    // long as the lookup does, after servers() has returned.
    auto executor = std::make_shared<commands::agent::core::AppToolExecutor>();
    // Some definitions carry no server_id, and names such as zarvo_fs_patch, zarvo_fs_list and
    // zarvo_agent_spawn are not defined here at all; the tests still expect those three to be
    // stored as native. Only a name like "mystery" ends up in the system domain.
    commands::agent::core::register_tool_definitions(
        *executor, commands::agent::core::read_tool_definitions(json::Json::array(
                       {{{"function", {{"name", "zarvo_fs_write"}}}, {"server_id", "zarvo"}},
                        {{"function", {{"name", "zarvo_fs_read"}}}},
                        {{"function", {{"name", "zarvo_fs_search"}}}},
                        {{"function", {{"name", "spawn_agent"}}}, {"server_id", "zarvo"}},
                        {{"function", {{"name", "gh_search"}}}, {"server_id", "github"}}})));
    return [executor](std::string_view name) { return commands::agent::core::resolve_tool_server_id(*executor, name); };
  }
  static ProviderMessage message_with_calls() {
    ProviderMessage m;
    m.content.push_back(providers::TextPart{"Let me look.", std::nullopt});
    // The three calls cover one domain each: call_a native, call_b mcp and call_c system.
    m.content.push_back(providers::ToolCallPart{"call_a", "zarvo_fs_patch", json::Json{{"path", "a.txt"}}, {}});
    m.content.push_back(providers::ToolCallPart{"call_b", "gh_search", json::Json{{"q", "x"}}, {}});
    m.content.push_back(providers::ToolCallPart{"call_c", "mystery", json::Json::object(), {}});
    return m;
  }
};

// The page sees a call while it streams; the turn's persistence then takes
// over the same row.
TEST_F(ToolCallPersistenceTest, StreamedPreviewIsTheRowTheTurnKeeps) {
  auto run = store::get_run(db_, job_.run_id);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(upsert_streaming_tool_preview(*run, "call_a", "zarvo_fs_patch", "zarvo", std::nullopt));
  EXPECT_FALSE(upsert_streaming_tool_preview(*run, "call_b", "gh_search", "github", json::Json{{"q", "x"}}));
  EXPECT_FALSE(upsert_streaming_tool_preview(*run, "call_c", "mystery", "unknown", std::nullopt));
  // The second preview of call_a brings the arguments the first one lacked. It must fill the
  // existing row, so the query below still lists three calls.
  EXPECT_FALSE(upsert_streaming_tool_preview(*run, "call_a", "zarvo_fs_patch", "zarvo", json::Json{{"path", "a"}}));
  // COALESCE is needed because joining a NULL with || gives NULL, and group_concat skips NULLs:
  // call_c, which has no arguments yet, would drop out of the text. The inner SELECT lists the
  // calls by call id.
  EXPECT_EQ(text("SELECT group_concat(call_id || ':' || tool_name || ':' || domain || ':' || status || ':' || turn || ':' "
                 "|| COALESCE(args_json, '-'), ' ') FROM (SELECT * FROM tool_executions ORDER BY call_id)"),
            R"(call_a:zarvo_fs_patch:native:created:1:{"path":"a"} call_b:gh_search:mcp:created:1:{"q":"x"} )"
            R"(call_c:mystery:system:created:1:-)");

  // The previews already carry turn 1, the turn this call moves the run to, so the rows are taken
  // over and the count stays at three.
  ASSERT_TRUE(persist_provider_tool_calls(job_, message_with_calls(), {}, servers()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions"), 3);
  // The finished arguments replace the streamed ones: "a" from the preview becomes "a.txt".
  EXPECT_EQ(text("SELECT args_json FROM tool_executions WHERE call_id = 'call_a'"), R"({"path":"a.txt"})");
}

TEST_F(ToolCallPersistenceTest, CallsBecomeCreatedExecutionsOfTheNextTurn) {
  auto run = persist_provider_tool_calls(job_, message_with_calls(), {}, servers());
  ASSERT_TRUE(run.has_value()) << run.error();
  // The run starts at turn 0, and the record handed back already holds the new count, the same
  // number the execution rows carry.
  EXPECT_EQ(run->turn_count, 1);
  EXPECT_EQ(text("SELECT group_concat(call_id || ':' || tool_name || ':' || domain || ':' || status || ':' || turn, ' ') "
                 "FROM (SELECT * FROM tool_executions ORDER BY call_id)"),
            "call_a:zarvo_fs_patch:native:created:1 call_b:gh_search:mcp:created:1 call_c:mystery:system:created:1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'assistant'"), 1);
  // The filter on the payload's role leaves out events for items of other roles.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'output_item.created' AND json_extract(payload_json, '$.role') = 'assistant'"), 1);

  // The same calls persisted again (a retried turn) reuse their rows.
  auto again = persist_provider_tool_calls(job_, message_with_calls(), {}, servers());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions"), 3);
  // Reused rows move along with the run: the second persist makes turn 2, and all three rows now
  // say 2 instead of 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions WHERE turn = 2"), 3);
}

// A file or memory alias keeps its name, and with it the operation it implies;
// only the agent and sandbox names take their successors.
TEST_F(ToolCallPersistenceTest, AliasesKeepTheOperationTheyImply) {
  ProviderMessage m;
  m.content.push_back(providers::ToolCallPart{"call_a", "zarvo_fs_list", json::Json{{"path", "notes"}}, {}});
  m.content.push_back(providers::ToolCallPart{"call_b", "zarvo_agent_spawn", json::Json::object(), {}});
  ASSERT_TRUE(persist_provider_tool_calls(job_, m, {}, servers()).has_value());
  EXPECT_EQ(text("SELECT group_concat(call_id || ':' || tool_name || ':' || domain, ' ') "
                 "FROM (SELECT * FROM tool_executions ORDER BY call_id)"),
            "call_a:zarvo_fs_list:native call_b:spawn_agent:native");
}

// A spawn call is stored in one canonical form, whichever of its names and
// spellings the model used, in the streamed preview and in the turn alike;
// other calls keep their arguments as sent.
TEST_F(ToolCallPersistenceTest, SpawnArgumentsAreStoredInTheirCanonicalForm) {
  // Holds two spellings of the assistant, "x" and "y", and three fields the stored form drops:
  // wait_for_completion, mode and delegationMode.
  const auto spawn = json::Json::parse(R"({"assistantId":"x","assistant_ref":"y","wait_for_completion":true,
                                            "mode":"inline","task":"t","attachments":["u"],"delegationMode":"x"})");
  // assistant_ref wins over assistantId, so "y" stays, and attachments is renamed to
  // attachmentRefs. The rows are compared with this value's dump as text, so key order counts too.
  const auto canonical = json::Json::parse(R"({"assistant":"y","attachmentRefs":["u"],"task":"t"})");
  auto run = store::get_run(db_, job_.run_id);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(upsert_streaming_tool_preview(*run, "call_p", "zarvo_agent_spawn", "zarvo", spawn));
  EXPECT_EQ(text("SELECT tool_name || ' ' || args_json FROM tool_executions WHERE call_id = 'call_p'"),
            "spawn_agent " + canonical.dump());

  ProviderMessage m;
  // A snake_case key on a tool other than spawn must come back unchanged, which shows that the
  // renaming is tied to the tool and not to the spelling.
  const auto snake = json::Json{{"dry_run", true}, {"path", "notes"}};
  // Uses the preview's call id again, so the turn writes to a row that is already canonical and
  // must leave it so.
  m.content.push_back(providers::ToolCallPart{"call_p", "zarvo_agent_spawn", spawn, {}});
  m.content.push_back(providers::ToolCallPart{"call_q", "spawn_agent", {{"assistantName", "n"}, {"task", "t"}}, {}});
  m.content.push_back(providers::ToolCallPart{"call_r", "zarvo_fs_write", snake, {}});
  ASSERT_TRUE(persist_provider_tool_calls(job_, m, {}, servers()).has_value());
  EXPECT_EQ(text("SELECT group_concat(call_id || ' ' || tool_name || ' ' || args_json, ' | ') "
                 "FROM (SELECT * FROM tool_executions ORDER BY call_id)"),
            "call_p spawn_agent " + canonical.dump() + R"( | call_q spawn_agent {"assistant":"n","task":"t"})" +
                " | call_r zarvo_fs_write " + snake.dump());
}

TEST(PersistedToolArguments, OnlySpawnCallsAreRewritten) {
  using json::Json;
  // An empty optional stands for a call without arguments, which must stay empty and not turn into
  // an empty object or a JSON null.
  struct Case {
    const char* tool;
    std::optional<Json> in;
    std::optional<Json> out;
  };
  // Where two spellings of a field meet, one wins and the other is dropped: assistant over
  // assistantName, attachment_refs over attachments. A key that is present wins even when its
  // value is null, so attachmentRefs null beats attachments "b". Arguments that are not an object
  // pass through as they are.
  const Case cases[] = {
      {"spawn_agent", std::nullopt, std::nullopt},
      {"zarvo_fs_list", std::nullopt, std::nullopt},
      {"spawn_agent", Json("text"), Json("text")},
      {"spawn_agent", Json{{"assistant_id", "i"}, {"attachment_refs", "a"}, {"attachments", "b"}},
       Json{{"assistant", "i"}, {"attachmentRefs", "a"}}},
      {"spawn_agent", Json{{"assistant", "a"}, {"assistantName", "n"}, {"waitForCompletion", false}, {"context", "c"}},
       Json{{"assistant", "a"}, {"context", "c"}}},
      {"spawn_agent", Json{{"attachmentRefs", nullptr}, {"attachments", "b"}}, Json{{"attachmentRefs", nullptr}}},
      {"zarvo_fs_list", Json{{"assistant_id", "i"}, {"mode", "find"}}, Json{{"assistant_id", "i"}, {"mode", "find"}}},
      {"manage_agent", Json{{"agent_id", "g"}}, Json{{"agent_id", "g"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::persisted_tool_arguments(c.tool, c.in), c.out) << c.tool << " " << (c.in ? c.in->dump() : "-");
  }
}

TEST_F(ToolCallPersistenceTest, NoToolCallWritesNothing) {
  ProviderMessage m;
  m.content.push_back(providers::TextPart{"just text", std::nullopt});
  auto run = persist_provider_tool_calls(job_, m, {}, servers());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "provider returned ToolCalls response without any tool_call parts");
  // The error must come before the run is moved on, so the turn count is still 0.
  EXPECT_EQ(count("SELECT turn_count FROM runs"), 0);
}

TEST_F(ToolCallPersistenceTest, StreamedItemIsFinishedInPlaceOrReplaced) {
  auto first = persist_provider_tool_calls(job_, message_with_calls(), {}, servers());
  ASSERT_TRUE(first.has_value()) << first.error();
  // This id is what tells an item updated in place from one created anew in the steps below.
  const auto item = text("SELECT id FROM output_items WHERE role = 'assistant'");
  // Clearing the executions before each step lets the same call ids be inserted afresh; the output
  // items are what carries over.
  exec("DELETE FROM tool_executions");

  // The braces hold the abandoned flag and the id of the streamed item.
  ASSERT_TRUE(persist_provider_tool_calls(job_, message_with_calls(), {false, item}, servers()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'assistant'"), 1) << "retained: updated in place";
  EXPECT_EQ(text("SELECT output_text FROM output_items WHERE role = 'assistant'"), "Let me look.");

  exec("DELETE FROM tool_executions");
  ASSERT_TRUE(persist_provider_tool_calls(job_, message_with_calls(), {true, item}, servers()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'assistant'"), 1);
  // The count alone would be 1 in both cases, so the changed id is the proof of the replacement.
  EXPECT_NE(text("SELECT id FROM output_items WHERE role = 'assistant'"), item) << "abandoned: deleted and created anew";

  exec("DELETE FROM tool_executions");
  ASSERT_TRUE(persist_provider_tool_calls(job_, message_with_calls(), {false, "out_vanished"}, servers()).has_value());
  // Two, because the item from the step before is still there and an id that matches no row leads
  // to an insert instead of an error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'assistant'"), 2) << "a vanished streaming item gets a new one";
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
