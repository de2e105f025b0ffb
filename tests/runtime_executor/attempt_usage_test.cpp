// The tokens an attempt used stay on it however it ends: a model call that
// fails after streaming part of its answer, or a pause on a wait (a
// cancellation is left to the executor entry).
#include <gtest/gtest.h>

#include "claimed_job_fixture.h"
#include "runtime/executor/executor_entry.h"
#include "runtime/executor/job_runner.h"

namespace zarvo::runtime::executor::testing {
namespace {

// Runs one claimed job whose model call fails or pauses, with a fixed usage of 120 input and 7
// output tokens to look for afterwards.
class AttemptUsageTest : public ClaimedJobTest {
 protected:
  void SetUp() override {
    ClaimedJobTest::SetUp();
    exec(R"(UPDATE runs SET config_snapshot_json = '{"model": "gpt-4o"}')");
  }
  // The error is captured by value, because the returned lambda runs after this function's
  // parameter is gone.
  JobRunnerSteps failing_steps(std::string error) {
    JobRunnerSteps s;
    s.provider_turn = [error](const store::RunRecord&, const framework::CancellationToken&)
        -> std::expected<ProviderTurnResult, std::string> { return std::unexpected(error); };
    // Usage comes from a step of its own and not from the turn's result, so it can be read even
    // when the turn returns only an error.
    s.stream_usage = [] {
      store::AttemptTokenUsage usage;
      usage.totals.input_tokens = 120;
      usage.totals.output_tokens = 7;
      return std::optional<store::AttemptTokenUsage>(usage);
    };
    return s;
  }
  framework::CancellationToken token_;
};

TEST_F(AttemptUsageTest, FailedCallKeepsTheAttemptsUsage) {
  const std::string error = "provider execution failed: upstream closed the stream";
  auto runner = failing_steps(error);
  ExecutorSteps entry = default_executor_steps();
  // The entry's own run_job is replaced to pass in the failing steps; runner is captured by
  // reference and must outlive the call below.
  entry.run_job = [&](const ClaimedJob& job, const framework::CancellationToken& token) {
    return run_job(job, token, runner);
  };
  auto done = execute_claimed_job(job_, token_, entry);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), error);
  EXPECT_EQ(text("SELECT status FROM run_attempts"), "failed");
  EXPECT_EQ(count("SELECT input_tokens FROM run_attempts"), 120);
  EXPECT_EQ(count("SELECT output_tokens FROM run_attempts"), 7);
  EXPECT_NE(text("SELECT error_json FROM run_attempts").find("upstream closed the stream"), std::string::npos);
  // The failure passes through both run_job and the entry, so a count of one shows that the two do
  // not each record it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'attempt.failed'"), 1) << "recorded once";
}

TEST_F(AttemptUsageTest, CancelledCallIsLeftToTheEntry) {
  // "Canceled" with a capital and a single l, in the middle of the text, is still taken as a
  // cancellation. With run_job called directly, no entry settles the run, so both statuses stay at
  // running.
  auto done = run_job(job_, token_, failing_steps("provider execution Canceled by user"));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(text("SELECT status FROM run_attempts"), "running") << "nothing recorded as a failure";
  EXPECT_EQ(text("SELECT status FROM runs"), "running");
}

TEST_F(AttemptUsageTest, PausedAttemptKeepsItsUsage) {
  // Only the usage step is kept from here; the error text is never returned, since provider_turn
  // is replaced next.
  auto s = failing_steps("unused");
  s.provider_turn = [](const store::RunRecord&, const framework::CancellationToken&)
      -> std::expected<ProviderTurnResult, std::string> {
    ProviderTurnResult r;
    r.tool_calls = true;
    r.message.content.push_back(providers::ToolCallPart{"call_1", "mystery_tool", json::Json::object(), {}});
    return r;
  };
  // A tool of a server the run does not trust waits for the user.
  s.servers = [](std::string_view) -> std::optional<std::string> { return std::string("github"); };
  // A pause is a success for run_job, unlike the failed calls above.
  ASSERT_TRUE(run_job(job_, token_, s).has_value());
  ASSERT_EQ(text("SELECT status FROM runs"), "waiting");
  EXPECT_EQ(text("SELECT status FROM run_attempts"), "completed");
  EXPECT_EQ(count("SELECT output_tokens FROM run_attempts"), 7);
  // The event must carry the same usage as the attempt row, here under the camel-case name
  // inputTokens.
  EXPECT_EQ(count("SELECT json_extract(payload_json, '$.usage.inputTokens') FROM runtime_events "
                  "WHERE type = 'attempt.completed'"),
            120);
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
