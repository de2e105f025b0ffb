/*
 * Runs the finalize step for cancelled jobs against a prepared database and checks what it leaves
 * behind. Each test makes an attempt, moves its run to "cancelling", adds the journal entries or
 * tool calls that were open at that moment, and then calls the finalize with the claimed job. The
 * results are read back with plain SQL, and in the first test also through the handler that
 * receives a child run's result.
 */
#include "runtime/finalize/finalize_cancelled.h"
#include "runtime/store/tool_executions.h"

#include <gtest/gtest.h>

#include "streaming_fixture.h"

namespace zarvo::runtime::streaming::testing {
namespace {

TEST_F(StreamingTest, CancelledFinalizeClosesEverythingAndReportsToTheParent) {
  make_attempt("p");  // the parent run
  auto context = make_attempt("a");
  // The parent link is what makes this run a child whose end is reported.
  ASSERT_TRUE(db_.exec("UPDATE runs SET status = 'cancelling', parent_run_id = 'run_p' WHERE id = 'run_a'").has_value());
  // Neither this block nor the tool call below is ever finished, so the finalize finds both open.
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "thinking_start",
                                             {{"id", "t"}, {"label", nullptr}}));
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "tool_progress",
                                             {{"id", "c"}, {"name", "n"}, {"status", "running"}, {"toolKind", "mcp"}}));
  std::vector<json::Json> envelopes;
  // The handler outlives this statement and holds a reference to the local vector, so it must be
  // removed before the test returns.
  finalize::set_child_result_handler([&](const store::RunRecord&, const json::Json& envelope) {
    envelopes.push_back(envelope);
    return std::optional<std::string>();
  });
  auto done = finalize::runtime_execute_claimed_job_cancelled(
      {context.job, "run_a", "Run cancelled during execution.", store::AttemptTokenUsage{.totals = {.output_tokens = 7}}});
  // Cleared ahead of the first ASSERT, which would leave the test on failure with the handler
  // still pointing at a dead vector.
  finalize::set_child_result_handler({});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, finalize::FinalizeOutcome::Finalized);
  // Joins the three statuses into one string, so run, attempt and job must all have ended as
  // cancelled.
  EXPECT_EQ(text("SELECT r.status || a.status || j.status FROM runs r, run_attempts a, jobs j WHERE r.id = 'run_a' "
                 "AND a.id = 'attempt_a' AND j.id = 'job_a'"),
            "cancelledcancelledcancelled");
  EXPECT_EQ(count("SELECT output_tokens FROM run_attempts WHERE id = 'attempt_a'"), 7);
  // The journal became the streaming item, its open blocks closed off.
  EXPECT_EQ(text("SELECT json_extract(content_json, '$[0].status') FROM output_items WHERE run_id = 'run_a'"),
            "cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), 0);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0]["status"], "cancelled");
  EXPECT_EQ(envelopes[0]["textPreview"], "Run cancelled during execution.");
  EXPECT_EQ(envelopes[0]["payload"]["code"], "cancelled");

  // A second report for the same attempt changes nothing.
  auto again = finalize::runtime_execute_claimed_job_cancelled({context.job, "run_a", "again", std::nullopt});
  ASSERT_TRUE(again.has_value()) << again.error();
  // Losing the guard is a normal outcome, not an error: the attempt had already ended.
  EXPECT_EQ(*again, finalize::FinalizeOutcome::GuardLost);
}

// A service that numbers its calls afresh in each answer sends "call_0" again
// and again: the call running at the cancel is answered although an earlier
// call of that id was, or the next turn carries an unanswered call.
TEST_F(StreamingTest, CancelledFinalizeAnswersARunningCallWhoseIdAnEarlierCallUsed) {
  auto context = make_attempt("a");
  ASSERT_TRUE(db_.exec("UPDATE runs SET status = 'cancelling' WHERE id = 'run_a'").has_value());
  const std::string call = R"([{"type":"toolCall","tool_call_id":"call_0","toolName":"read"}])";
  const std::string result = R"([{"type":"toolResult","tool_call_id":"call_0","toolName":"read","output":"done"}])";
  // out_1 calls call_0, out_2 answers it, and out_3 calls the same id again without an answer.
  ASSERT_TRUE(db_.execute("INSERT INTO output_items (id, run_id, sequence, type, role, call_id, content_json, "
                          "created_at) VALUES ('out_1', 'run_a', 1, 'message', 'assistant', NULL, ?1, 'x'), "
                          "('out_2', 'run_a', 2, 'message', 'tool', 'call_0', ?2, 'x'), "
                          "('out_3', 'run_a', 3, 'message', 'assistant', NULL, ?1, 'x')",
                          call, result)
                  .has_value());
  // The completed execution stands for the first call and the running one for the second; only
  // their status tells them apart.
  for (const char* status : {"completed", "running"}) {
    store::NewToolExecution execution;
    execution.id = std::string("tool_") + status;
    execution.run_id = "run_a";
    execution.call_id = "call_0";
    execution.status = status;
    execution.domain = "native";
    execution.tool_name = "read";
    execution.started_at = "x";
    execution.created_at = "x";
    ASSERT_TRUE(store::insert_tool_execution(db_, execution).has_value());
  }
  auto done = finalize::runtime_execute_claimed_job_cancelled({context.job, "run_a", "Run cancelled.", std::nullopt});
  ASSERT_TRUE(done.has_value()) << done.error();
  // out_1 is left out, so the list begins with the old answer, out_2. The second "tool" is the
  // answer added by the finalize, and it must come after out_3, the call it belongs to.
  EXPECT_EQ(text("SELECT group_concat(role, ' ') FROM (SELECT role FROM output_items WHERE run_id = 'run_a' AND "
                 "(role = 'tool' OR id = 'out_3') ORDER BY sequence)"),
            "tool assistant tool");
}

}  // namespace
}  // namespace zarvo::runtime::streaming::testing
