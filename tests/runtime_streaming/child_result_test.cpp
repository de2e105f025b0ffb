// A child run's explicit result: tool call, final item, attempt, job and run
// closed in one transaction, then the result handed to the parent.
#include <gtest/gtest.h>

#include "runtime/finalize/finalize_child_result.h"
#include "runtime/store/output_items.h"
#include "runtime/store/tool_executions.h"
#include "streaming_fixture.h"

namespace zarvo::runtime::streaming::testing {
namespace {

// Builds on the streaming fixture with one helper that prepares what the explicit-result finalize
// needs: a tool execution row already stored as running, for the finalize to close together with
// the attempt, job and run. The start time and call id are parameters because the second test
// checks what is recorded when neither is usable.
class ChildResultTest : public StreamingTest {
 protected:
  finalize::ChildResultRequest request(const StreamEventContext& context, std::optional<std::string> started_at,
                                       std::optional<std::string> call_id) {
    store::NewToolExecution execution;
    execution.id = "tool_" + context.run.id;
    execution.run_id = context.run.id;
    execution.call_id = std::move(call_id);
    execution.status = "running";
    execution.domain = "native";
    execution.tool_name = "agent_message";
    execution.started_at = std::move(started_at);
    execution.created_at = "2026-01-01T00:00:00+00:00";
    // A non-void function cannot use ASSERT_TRUE, so a failed insert is recorded here and an empty
    // record is handed on through value_or below.
    auto stored = store::insert_tool_execution(db_, execution);
    EXPECT_TRUE(stored.has_value()) << stored.error().text();
    return {context.job, context.run, stored.value_or(store::ToolExecutionRecord{}), "All done.", std::nullopt,
            std::nullopt};
  }
};

TEST_F(ChildResultTest, AChildRunCompletesAndItsParentReceivesTheResult) {
  auto parent = make_attempt("parent");
  auto child = make_attempt("child", "");
  // The parent link is written to the row and then copied into the in-memory run, because the
  // request carries that copy and would otherwise still describe a run without a parent.
  ASSERT_TRUE(db_.execute("UPDATE runs SET parent_run_id = ?1 WHERE id = ?2", parent.run.id, child.run.id));
  child.run.parent_run_id = parent.run.id;
  std::vector<json::Json> envelopes;
  finalize::set_child_result_handler([&](const store::RunRecord&, const json::Json& envelope) {
    envelopes.push_back(envelope);
    return std::optional<std::string>();
  });
  auto req = request(child, "2026-01-01T00:00:00+00:00", "call_9");
  req.data = json::Json{{"score", 3}};
  req.usage = store::AttemptTokenUsage{};
  req.usage->output_tokens = 7;
  auto done = finalize::runtime_execute_claimed_job_explicit_child_result(req);
  // The handler captures the local envelopes vector by reference. Clearing it before the first
  // ASSERT means an early return cannot leave a handler pointing at a destroyed vector.
  finalize::set_child_result_handler({});
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_EQ(*done, finalize::FinalizeOutcome::Finalized);

  auto item_id = text("SELECT latest_output_item_id FROM runs WHERE id = 'run_child'");
  // Joining the columns with || checks them in one comparison. A NULL in any of them turns the
  // whole SQLite expression into NULL, so a missing field also fails the match.
  EXPECT_EQ(text("SELECT status || ' ' || json_extract(result_json, '$.finishReason') || ' ' || "
                 "json_extract(result_json, '$.data.score') FROM runs WHERE id = 'run_child'"),
            "completed child_result 3");
  // json_extract gives a JSON false as 0 and the comparison on duration_ms gives 1 when true,
  // hence the trailing "0 1".
  EXPECT_EQ(text("SELECT status || ' ' || json_extract(outcome_json, '$.message') || ' ' || "
                 "json_extract(outcome_json, '$.waitingForResponse') || ' ' || (duration_ms > 0) FROM "
                 "tool_executions WHERE id = 'tool_run_child'"),
            "completed All done. 0 1");
  EXPECT_EQ(text("SELECT output_text || ' ' || json_extract(summary_json, '$.kind') FROM output_items WHERE id = '" +
                 item_id + "'"),
            "All done. agent_message_result");
  EXPECT_EQ(text("SELECT status || ' ' || json_extract(result_json, '$.outcome') FROM jobs WHERE id = 'job_child'"),
            "completed child_result");
  EXPECT_EQ(count("SELECT output_tokens FROM run_attempts WHERE id = 'attempt_child' AND status = 'completed'"), 7);
  // The inner query sorts by event_no before group_concat joins the types, so this pins the order
  // of the events as well as their set: the tool closes first and the run last.
  EXPECT_EQ(text("SELECT group_concat(type, ',') FROM (SELECT type FROM runtime_events WHERE run_id = 'run_child' "
                 "ORDER BY event_no)"),
            "tool.completed,output_item.created,attempt.completed,job.completed,run.completed");
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.callId') FROM runtime_events WHERE type = 'tool.completed'"),
            "call_9");
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0]["textPreview"], "All done.");
  EXPECT_EQ(envelopes[0]["outputItemId"], item_id);
  EXPECT_EQ(envelopes[0]["payload"]["result"], "All done.");
  EXPECT_EQ(envelopes[0]["payload"]["data"], (json::Json{{"score", 3}}));

  // A second finalize of the same attempt finds the guard lost and changes nothing.
  auto again = finalize::runtime_execute_claimed_job_explicit_child_result(req);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, finalize::FinalizeOutcome::GuardLost);
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE run_id = 'run_child'"), 1);
}

TEST_F(ChildResultTest, ARootRunWithoutStartTimeOrCallIdCompletesWithNulls) {
  auto run = make_attempt("root");
  auto req = request(run, "not a time", std::nullopt);
  auto done = finalize::runtime_execute_claimed_job_explicit_child_result(req);
  ASSERT_TRUE(done.has_value()) << done.error();
  // json_type returns the text 'null' for a key holding JSON null, but SQL NULL for an absent key.
  // The match therefore proves that data is present and explicitly null, while the unparseable
  // start time leaves duration_ms as SQL NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions WHERE duration_ms IS NULL AND "
                  "json_type(outcome_json, '$.data') = 'null'"),
            1);
  EXPECT_EQ(text("SELECT json_type(payload_json, '$.callId') || json_type(payload_json, '$.durationMs') FROM "
                 "runtime_events WHERE type = 'tool.completed'"),
            "nullnull");
  EXPECT_EQ(text("SELECT json_type(payload_json, '$.usage') FROM runtime_events WHERE type = 'attempt.completed'"),
            "null");
}

}  // namespace
}  // namespace zarvo::runtime::streaming::testing
