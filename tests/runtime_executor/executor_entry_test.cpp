// The executor entry: what it records after each way an attempt ends.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "claimed_job_fixture.h"
#include "runtime/executor/executor_entry.h"
#include "runtime/store/runs.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::runtime::executor::testing {
namespace {

// Most tests run execute_claimed_job with fake steps that count the job's runs and collect the
// messages recorded, which shows whether the entry settled on nothing, a failure or a
// cancellation. The job and its run are database rows from the base fixture, and tests change the
// run's status through SQL because the entry's decision depends on it. The last test leaves the
// fakes out: it calls record_claimed_job_cancelled itself and checks the rows it leaves.
struct Recorded {
  std::vector<std::string> failures;
  std::vector<std::string> cancellations;
  int runs = 0;
};

// The steps hold seen by reference, so it must outlive them, while body is copied in. Both
// recorders report success, so the error a test gets back is not one from recording.
ExecutorSteps recording_steps(Recorded& seen, std::function<VoidResult()> body) {
  ExecutorSteps steps;
  steps.run_job = [&seen, body](const ClaimedJob&, const framework::CancellationToken&) {
    // Counted before the body is called, so a body that throws still counts as a run.
    ++seen.runs;
    return body();
  };
  steps.record_failure = [&seen](const ClaimedJob&, const std::string& m) -> VoidResult {
    seen.failures.push_back(m);
    return {};
  };
  steps.record_cancelled = [&seen](const ClaimedJob&, const std::string& m) -> VoidResult {
    seen.cancellations.push_back(m);
    return {};
  };
  return steps;
}

class ExecutorEntryTest : public ClaimedJobTest {
 protected:
  VoidResult run(Recorded& seen, std::function<VoidResult()> body) {
    return execute_claimed_job(job_, token_, recording_steps(seen, std::move(body)));
  }
  // No test here cancels the token; cancellation reaches the entry through the run's status or the
  // error text.
  framework::CancellationToken token_;
};

TEST_F(ExecutorEntryTest, SuccessRecordsNothing) {
  Recorded seen;
  EXPECT_TRUE(run(seen, [] { return VoidResult{}; }).has_value());
  EXPECT_EQ(seen.runs, 1);
  EXPECT_TRUE(seen.failures.empty() && seen.cancellations.empty());
}

TEST_F(ExecutorEntryTest, UnsupportedKindFailsWithoutRunningTheJob) {
  Recorded seen;
  // With an empty kind the message ends right after the colon and space, which is why the expected
  // texts do too.
  job_.kind = "";
  auto result = run(seen, [] { return VoidResult{}; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "unsupported runtime job kind: ");
  EXPECT_EQ(seen.runs, 0);
  EXPECT_EQ(seen.failures, std::vector<std::string>{"unsupported runtime job kind: "});
}

TEST_F(ExecutorEntryTest, MissingRunRecordsNothing) {
  Recorded seen;
  // Unlike an unsupported kind, a run that cannot be loaded leaves no failure behind; the caller
  // only gets the error.
  job_.run_id = "run_gone";
  auto result = run(seen, [] { return VoidResult{}; });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("failed to load run run_gone before execution: ")) << result.error();
  EXPECT_EQ(seen.runs, 0);
  EXPECT_TRUE(seen.failures.empty());
}

TEST_F(ExecutorEntryTest, ErrorsAreSettledByTheRunStatusAfterTheJob) {
  struct Case {
    const char* status_after;  // written by the fake job runner; null leaves "running"
    const char* error;
    int failures;
    int cancellations;
  };
  // The status is looked at before the error text. "failed" means the end is already written, so
  // nothing is added; "cancelling" turns even a "timeout" into a cancellation. While the run is
  // still running the text decides: "CANCELED" counts despite its capitals and single L, and a
  // plain timeout is a failure.
  const Case cases[] = {
      {"failed", "boom", 0, 0},
      {"cancelling", "timeout", 0, 1},
      {nullptr, "provider stream CANCELED", 0, 1},
      {nullptr, "timeout after 30 s", 1, 0},
  };
  for (const auto& c : cases) {
    Recorded seen;
    // Without this reset the third row would start from the "cancelling" left by the second and
    // pass for the wrong reason.
    exec("UPDATE runs SET status = 'running'");
    auto result = run(seen, [&]() -> VoidResult {
      // Written from inside the job, after the entry has loaded the run, so the row passes only if
      // the status is read again afterwards.
      if (c.status_after) exec(std::string("UPDATE runs SET status = '") + c.status_after + "'");
      return std::unexpected(std::string(c.error));
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << "the lane learns the runner's error whatever was recorded";
    EXPECT_EQ(static_cast<int>(seen.failures.size()), c.failures) << c.error;
    EXPECT_EQ(static_cast<int>(seen.cancellations.size()), c.cancellations) << c.error;
    if (c.cancellations) {
      // The recorded message is the fixed text, not the runner's error.
      EXPECT_EQ(seen.cancellations[0], IN_FLIGHT_CANCELLATION);
    }
  }
}

TEST_F(ExecutorEntryTest, CrashBecomesAFailureWithItsText) {
  Recorded seen;
  // The exception must not leave the entry: its text is appended to a fixed prefix, and the same
  // string is both returned and recorded.
  auto result = run(seen, []() -> VoidResult { throw std::runtime_error("index 7 out of range"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "runtime executor crashed while processing the attempt: index 7 out of range");
  EXPECT_EQ(seen.failures, std::vector<std::string>{result.error()});
}

TEST_F(ExecutorEntryTest, CancelledStepFinishesTheRunOnlyWhileTheClaimHolds) {
  exec("UPDATE runs SET status = 'cancelling'");
  ClaimedJob stranger = job_;
  // Only the worker differs, so the job, run and attempt ids still match real rows. The call
  // reports success although it changes nothing.
  stranger.worker_id = "w2";
  ASSERT_TRUE(record_claimed_job_cancelled(stranger, "x").has_value());
  EXPECT_EQ(text("SELECT status FROM runs"), "cancelling") << "another worker's claim changes nothing";

  // Text streamed before the cancel is journalled but not yet flushed.
  auto run = store::get_run(db_, job_.run_id);
  ASSERT_TRUE(run.has_value());
  // This is the streaming module's own ClaimedJob, filled by position, so the order of the ids
  // matters.
  const streaming::ClaimedJob claim{job_.job_id, job_.run_id, job_.attempt_id, job_.worker_id, job_.thread_id, job_.kind};
  ASSERT_TRUE(streaming::append_streaming_journal_event(claim, *run, std::nullopt, "text_delta", {{"delta", "So far"}}));
  streaming::forget_streaming_journal_attempt(job_.attempt_id);

  ASSERT_TRUE(record_claimed_job_cancelled(job_, std::string(IN_FLIGHT_CANCELLATION)).has_value());
  EXPECT_EQ(text("SELECT status FROM runs"), "cancelled");
  EXPECT_EQ(text("SELECT status FROM jobs"), "cancelled");
  EXPECT_EQ(text("SELECT status FROM run_attempts"), "cancelled");
  // The streamed text is kept as exactly one assistant item, and its journal rows are gone once
  // the call returns.
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'assistant' AND content_json LIKE '%So far%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), 0);
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
