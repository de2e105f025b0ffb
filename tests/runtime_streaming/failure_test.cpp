/*
 * Checks how a failed attempt is classified, whether it is retried, and what the database holds
 * afterwards. The plain tests feed error texts and structured facts to the classifier and the
 * retry planner, which need no database. The fixture tests stream or journal some output, run the
 * failure finalize on the claimed job, and then read runs, attempts, jobs, events and output items
 * back with SQL. Between them they cover a transient error that queues a retry, a terminal error
 * that fails the run, and a repeated finalize that changes nothing.
 */
#include "runtime/finalize/finalize_failure.h"

#include <gtest/gtest.h>

#include "runtime/finalize/failure_classification.h"
#include "runtime/finalize/journal_replay.h"
#include "runtime/store/tool_executions.h"
#include "streaming_fixture.h"

namespace zarvo::runtime::streaming::testing {
namespace {

using finalize::classify_runtime_failure;
using finalize::FinalizeOutcome;
using finalize::RetryClassification;

TEST(FailureClassification, FirstMatchingGroupDecides) {
  struct Case {
    const char* text;
    RetryClassification expected;
  };
  // The order of the checks matters when a text matches several groups. "status=429" alone is rate
  // limited, but next to an insufficient_quota code it is terminal; a "server" reason or "timeout"
  // kind makes the text transient even though "401 unauthorized" or "invalid api key" follows.
  // Matching ignores case, and a text that matches nothing, the empty one included, is terminal.
  const Case cases[] = {
      {"", RetryClassification::Terminal},
      {"something odd happened", RetryClassification::Terminal},
      {"Rate Limit reached", RetryClassification::RateLimited},
      {"HTTP 429 from upstream", RetryClassification::RateLimited},
      {"model is OVERLOADED", RetryClassification::RateLimited},
      {"status=529", RetryClassification::RateLimited},
      {"request timed out", RetryClassification::Transient},
      {"connection reset by peer", RetryClassification::Transient},
      {"Service Unavailable (503)", RetryClassification::Transient},
      {"You exceeded your current quota", RetryClassification::Terminal},
      {R"({"code":"insufficient_quota"} status=429)", RetryClassification::Terminal},
      {R"({"kind":"rate_limited"} monthly limit reached)", RetryClassification::Terminal},
      {R"({"reason":"server"} 401 unauthorized)", RetryClassification::Transient},
      {R"({"kind":"timeout"} invalid api key)", RetryClassification::Transient},
      {"Invalid API Key", RetryClassification::Terminal},
      {"model not found, try again", RetryClassification::Terminal},
      {"reached the model output token limit", RetryClassification::Terminal},
      {"error (401)", RetryClassification::Terminal},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_runtime_failure(c.text), c.expected) << c.text;
}

TEST(FailureClassification, RetryPlanKindsAttemptsAndDelays) {
  // The last argument is the jitter draw, from 0 up to 1, and adds up to half of the base delay. A
  // draw of 0 leaves the first transient delay at 2000.
  auto first = finalize::plan_automatic_retry("start_interaction", 1, "connection reset", 0.0);
  EXPECT_TRUE(first.retry);
  EXPECT_EQ(first.delay_ms, 2000);
  auto second = finalize::plan_automatic_retry("resume_wait", 2, "connection reset", 0.999);
  EXPECT_TRUE(second.retry);
  // The base doubles to 4000 on the second attempt, and the draw adds 0.999 * 2000 = 1998.
  EXPECT_EQ(second.delay_ms, 4000 + 1998);
  auto limited = finalize::plan_automatic_retry("start_interaction", 1, "rate limit", 0.5);
  // Rate limits start from a longer base of 15000, so a draw of 0.5 adds 0.5 * 7500 = 3750.
  EXPECT_EQ(limited.delay_ms, 15000 + 3750);
  // Each of these three calls changes one condition of the first, successful plan: the attempt
  // number is used up at 3, the error is terminal, or the job kind is not one that is retried
  // automatically.
  EXPECT_FALSE(finalize::plan_automatic_retry("start_interaction", 3, "connection reset", 0).retry);
  EXPECT_FALSE(finalize::plan_automatic_retry("start_interaction", 1, "invalid api key", 0).retry);
  EXPECT_FALSE(finalize::plan_automatic_retry("delegate", 1, "connection reset", 0).retry);

  // The stored attempt number counts only with an automatic trigger and an integer value. A manual
  // trigger, a fraction such as 2.5 or a missing reason all start again from 1.
  EXPECT_EQ(finalize::automatic_retry_attempt(json::Json{{"trigger", "automatic"}, {"attempt", 3}}), 3);
  EXPECT_EQ(finalize::automatic_retry_attempt(json::Json{{"trigger", "manual"}, {"attempt", 3}}), 1);
  EXPECT_EQ(finalize::automatic_retry_attempt(json::Json{{"trigger", "automatic"}, {"attempt", 2.5}}), 1);
  EXPECT_EQ(finalize::automatic_retry_attempt(std::nullopt), 1);
}

// The structured error of the failed call decides, whatever its text says,
// and a wait the service asked for replaces the drawn delay within the
// attempt's backoff.
TEST(FailureClassification, ProviderFactsDecideInPlaceOfTheText) {
  using finalize::ProviderRetryFacts;
  struct Case {
    const char* text;
    std::optional<ProviderRetryFacts> facts;
    std::int64_t attempt;
    bool retry;
    RetryClassification classification;
    std::int64_t delay_ms;  // with no jitter
  };
  // A requested wait of 3000 is used as it is, while 10 and 0 are raised to a floor of 1000. An
  // hour (3600000) on attempt 2 is cut to 45000, so a service cannot park a run for as long as it
  // likes. A terminal classification wins over both a requested wait and a text that says to try
  // again.
  const Case cases[] = {
      {"boom internal failure", ProviderRetryFacts{RetryClassification::Transient, std::nullopt}, 1, true,
       RetryClassification::Transient, 2000},
      {"Too many tokens per minute", ProviderRetryFacts{RetryClassification::RateLimited, std::nullopt}, 1, true,
       RetryClassification::RateLimited, 15000},
      {"Rate limit reached", ProviderRetryFacts{RetryClassification::RateLimited, 3000}, 1, true,
       RetryClassification::RateLimited, 3000},
      {"Rate limit reached", ProviderRetryFacts{RetryClassification::RateLimited, 10}, 1, true,
       RetryClassification::RateLimited, 1000},
      {"Rate limit reached", ProviderRetryFacts{RetryClassification::RateLimited, 3'600'000}, 2, true,
       RetryClassification::RateLimited, 45000},
      {"Bad gateway", ProviderRetryFacts{RetryClassification::Transient, 0}, 2, true, RetryClassification::Transient,
       1000},
      {"rate limit: try again", ProviderRetryFacts{RetryClassification::Terminal, 3000}, 1, false,
       RetryClassification::Terminal, 0},
      // Without facts the text still decides.
      {"boom internal failure", std::nullopt, 1, false, RetryClassification::Terminal, 0},
  };
  for (const auto& c : cases) {
    auto plan = finalize::plan_automatic_retry("start_interaction", c.attempt, c.text, 0.0, c.facts);
    EXPECT_EQ(plan.retry, c.retry) << c.text;
    EXPECT_EQ(plan.classification, c.classification) << c.text;
    // A plan without a retry has no meaningful delay, so the 0 in those rows is only a filler and
    // is not compared.
    if (plan.retry) {
      EXPECT_EQ(plan.delay_ms, c.delay_ms) << c.text;
    }
  }
}

TEST_F(StreamingTest, ATransientFailureQueuesARetryAndSalvagesTheJournal) {
  auto context = make_attempt("a");
  // The assistant asked for a tool that was still running.
  ASSERT_TRUE(db_.exec("INSERT INTO output_items (id, run_id, sequence, type, role, content_json, created_at) VALUES "
                       "('out_call', 'run_a', 1, 'message', 'assistant', "
                       "'[{\"type\":\"toolCall\",\"tool_call_id\":\"call_1\",\"toolName\":\"read\"}]', 'x')")
                  .has_value());
  // This row shares call_1 with the toolCall part above, which lets the test follow one unanswered
  // call through the output items, the journal and the tool executions.
  store::NewToolExecution execution;
  execution.id = "tool_1";
  execution.run_id = "run_a";
  execution.call_id = "call_1";
  execution.status = "running";
  execution.domain = "native";
  execution.tool_name = "read";
  execution.started_at = "x";
  execution.created_at = "x";
  ASSERT_TRUE(store::insert_tool_execution(db_, execution).has_value());
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "text_delta", {{"delta", "Hel"}}));
  // Coming after the text delta, the tool progress becomes the second block of the salvaged item,
  // which is why its status is read at $[1] below.
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "tool_progress",
                                             {{"id", "call_1"}, {"name", "read"}, {"status", "running"},
                                              {"toolKind", "native"}}));

  auto done = finalize::runtime_execute_claimed_job_failure({context.job, "run_a", "connection reset", {}, 0.0, {}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, FinalizeOutcome::Finalized);
  // The run goes back to pending because a retry will continue it, while the attempt and the job
  // that failed stay failed. The retry is a new job, found through its parent_job_id.
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'run_a'"), "pending");
  EXPECT_EQ(text("SELECT status FROM run_attempts WHERE id = 'attempt_a'"), "failed");
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'job_a'"), "failed");
  auto reason = json::parse(text("SELECT reason_json FROM jobs WHERE parent_job_id = 'job_a'"));
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ((*reason)["attempt"], 2);
  EXPECT_EQ((*reason)["classification"], "transient");
  // The same figure the planner gives for a first transient failure with a draw of 0.
  EXPECT_EQ((*reason)["delayMs"], 2000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type IN ('job.queued', 'run.queued')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'run.failed'"), 0);
  // Salvaged: the text and the tool block, the tool now "failed".
  EXPECT_EQ(text("SELECT json_extract(content_json, '$[1].status') FROM output_items WHERE role = 'assistant' AND "
                 "id != 'out_call'"),
            "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), 0);
  // The unanswered call got its synthetic result.
  EXPECT_EQ(text("SELECT output_text FROM output_items WHERE role = 'tool' AND call_id = 'call_1'"),
            R"({"error":"connection reset"})");
  EXPECT_EQ(text("SELECT status FROM tool_executions WHERE id = 'tool_1'"), "cancelled");
}

TEST_F(StreamingTest, TextBeforeAToolCallStaysWithTheCallWhenALaterTurnFails) {
  auto context = make_attempt("a");
  handle_provider_stream_event(context, event::TextDelta{"Let me check the agents."});
  ASSERT_TRUE(wait_flushed(*context.state));
  // Hands the streamed item over to the tool call: its id and finished blocks are returned, and
  // the shared state is emptied so that later text starts an item of its own.
  auto retained = finish_streamed_tool_call_output(context.job, context.run, *context.state);
  ASSERT_TRUE(retained.has_value()) << retained.error();
  ASSERT_TRUE(retained->output_item_id.has_value());
  const auto call_item = *retained->output_item_id;
  ASSERT_EQ(retained->blocks.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(retained->blocks[0]).text, "Let me check the agents.");
  EXPECT_FALSE(std::get<TextBlock>(retained->blocks[0]).streaming);
  {
    // Streaming flushes run on other threads, so the shared state is read under its mutex. The
    // inner scope releases the lock before the next event is handled.
    std::lock_guard lock(context.state->mutex);
    EXPECT_FALSE(context.state->state.output_item_id.has_value());
    EXPECT_TRUE(context.state->state.list.blocks.empty());
  }
  // The turn's persistence stores the text with the call in that item.
  ASSERT_TRUE(db_.execute("UPDATE output_items SET content_json = ?2 WHERE id = ?1", call_item,
                          R"([{"type":"text","text":"Let me check the agents."},)"
                          R"({"type":"toolCall","tool_call_id":"call_1","toolName":"manage_agent"}])")
                  .has_value());

  // The next turn streams a little, then fails.
  handle_provider_stream_event(context, event::TextDelta{"AFTERTOOL"});
  // Streaming is closed before the finalize, so no late flush can write to the item while the
  // failure is being stored.
  close_streaming_flush_state(*context.state, true);
  auto done = finalize::runtime_execute_claimed_job_failure({context.job, "run_a", "invalid api key", {}, 0.0, {}});
  ASSERT_TRUE(done.has_value()) << done.error();
  // The earlier item must come through unchanged. If the salvage had reused it, the partial text
  // would have replaced the tool call.
  EXPECT_EQ(text("SELECT content_json FROM output_items WHERE id = '" + call_item + "'"),
            R"([{"type":"text","text":"Let me check the agents."},)"
            R"({"type":"toolCall","tool_call_id":"call_1","toolName":"manage_agent"}])");
  EXPECT_EQ(text("SELECT output_text FROM output_items WHERE role = 'assistant' AND id != '" + call_item + "'"),
            "AFTERTOOL");
  // The salvaged partial is kept for the page and marked as never finished.
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE json_extract(provider_payload_json, '$.interrupted') = 1"),
            1);
}

TEST_F(StreamingTest, ATerminalFailureFailsTheRunAndAFinishedJobIsLeftAlone) {
  auto context = make_attempt("a");
  auto done = finalize::runtime_execute_claimed_job_failure({context.job, "run_a", "invalid api key", {}, 0.0, {}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'run_a'"), "failed");
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.retryClassification') FROM runtime_events WHERE type = "
                 "'run.failed'"),
            "terminal");
  // Taken after the first finalize, as the baseline for showing that the second one adds no
  // events.
  const auto events = count("SELECT COUNT(*) FROM runtime_events");
  // This text would be transient and earn a retry on a live job. With the job already failed the
  // guard is lost first, so the job count stays at 1.
  auto again = finalize::runtime_execute_claimed_job_failure({context.job, "run_a", "connection reset", {}, 0.0, {}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, FinalizeOutcome::GuardLost);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), events);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 1);
}

}  // namespace
}  // namespace zarvo::runtime::streaming::testing
