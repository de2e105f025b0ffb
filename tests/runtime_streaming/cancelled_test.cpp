#include "runtime/finalize/finalize_cancelled.h"

#include <gtest/gtest.h>

#include "streaming_fixture.h"

namespace zarvo::runtime::streaming::testing {
namespace {

TEST_F(StreamingTest, CancelledFinalizeClosesEverythingAndReportsToTheParent) {
  make_attempt("p");  // the parent run
  auto context = make_attempt("a");
  ASSERT_TRUE(db_.exec("UPDATE runs SET status = 'cancelling', parent_run_id = 'run_p' WHERE id = 'run_a'").has_value());
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "thinking_start",
                                             {{"id", "t"}, {"label", nullptr}}));
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "tool_progress",
                                             {{"id", "c"}, {"name", "n"}, {"status", "running"}, {"toolKind", "mcp"}}));
  std::vector<json::Json> envelopes;
  finalize::set_child_result_handler([&](const store::RunRecord&, const json::Json& envelope) {
    envelopes.push_back(envelope);
    return std::optional<std::string>();
  });
  auto done = finalize::runtime_execute_claimed_job_cancelled(
      {context.job, "run_a", "Run cancelled during execution.", store::AttemptTokenUsage{.totals = {.output_tokens = 7}}});
  finalize::set_child_result_handler({});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, finalize::FinalizeOutcome::Finalized);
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
  EXPECT_EQ(*again, finalize::FinalizeOutcome::GuardLost);
}

}  // namespace
}  // namespace zarvo::runtime::streaming::testing
