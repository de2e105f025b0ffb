#include "runtime/executor/executor_entry.h"

#include <exception>

#include <fmt/format.h>

#include "runtime/executor/job_projections.h"
#include "runtime/executor/run_rules.h"
#include "runtime/finalize/finalize_cancelled.h"
#include "runtime/finalize/finalize_failure.h"
#include "runtime/store/jobs.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/store/tool_executions.h"
#include "runtime/streaming/streaming_output.h"
#include "util/time.h"

namespace zarvo::runtime::executor {

namespace {

streaming::ClaimedJob as_streaming_job(const ClaimedJob& job) {
  return streaming::ClaimedJob{job.job_id, job.run_id, job.attempt_id, job.worker_id, job.thread_id, job.kind};
}

std::expected<store::RunRecord, std::string> read_run(std::string_view run_id) {
  auto connection = store::kept_runtime_database();
  if (!connection) return std::unexpected(connection.error().text());
  auto run = store::get_run(**connection, run_id);
  if (!run) return std::unexpected(run.error().text());
  return std::move(*run);
}

// The job task: the runner's result, a crash turned into its text.
VoidResult run_guarded(const ExecutorSteps& steps, const ClaimedJob& job, const framework::CancellationToken& token) {
  try {
    return steps.run_job(job, token);
  } catch (const std::exception& crash) {
    return std::unexpected(fmt::format("runtime executor crashed while processing the attempt: {}", crash.what()));
  } catch (...) {
    return std::unexpected(std::string("runtime executor crashed while processing the attempt: unknown panic payload"));
  }
}

// The attempt from its start to what is recorded of its end.
VoidResult run_and_settle(const ClaimedJob& job, const framework::CancellationToken& token,
                          const ExecutorSteps& steps) {
  {
    auto connection = store::kept_runtime_database();
    if (!connection) return std::unexpected(connection.error().text());
    if (auto run = store::get_run(**connection, job.run_id); !run) {
      return std::unexpected(fmt::format("failed to load run {} before execution: {}", job.run_id, run.error().text()));
    }
  }
  if (job.kind != "start_interaction" && job.kind != "resume_wait") {
    auto message = fmt::format("unsupported runtime job kind: {}", job.kind);
    if (auto recorded = steps.record_failure(job, message); !recorded) return recorded;
    return std::unexpected(message);
  }

  auto outcome = run_guarded(steps, job, token);
  if (outcome) return {};
  const std::string error = outcome.error();

  auto after = read_run(job.run_id);
  if (!after) {
    if (after.error().starts_with("failed to open runtime database")) return std::unexpected(after.error());
    return std::unexpected(fmt::format("failed to reload run {} after execution error: {}", job.run_id, after.error()));
  }
  auto pending = store::load_runtime_run(job.run_id);
  if (!pending) return std::unexpected(pending.error());
  switch (settle_failed_attempt(after->status, pending->has_value(), error)) {
    case AttemptSettlement::Nothing:
      return std::unexpected(error);
    case AttemptSettlement::Cancelled:
      if (auto recorded = steps.record_cancelled(job, std::string(IN_FLIGHT_CANCELLATION)); !recorded) return recorded;
      return std::unexpected(error);
    case AttemptSettlement::Failed:
      if (auto recorded = steps.record_failure(job, error); !recorded) return recorded;
      return std::unexpected(error);
  }
  return std::unexpected(error);
}

}  // namespace

VoidResult execute_claimed_job(const ClaimedJob& job, const framework::CancellationToken& token,
                               const ExecutorSteps& steps) {
  auto result = run_and_settle(job, token, steps);
  // Nothing of this worker writes the attempt's journal any more, however it
  // ended: a finalize lets go of its writer itself, but a hand-off to a wait
  // (an approval, a question, a child run) or an error left to the lease does
  // not, and the writer kept its database connection open for the life of
  // the process. Rows still being coalesced go to the table first, where a
  // salvage of a job left claimed reads them.
  streaming::forget_streaming_journal_attempt(job.attempt_id);
  return result;
}

VoidResult record_claimed_job_cancelled(const ClaimedJob& job, const std::string& message,
                                        const std::optional<store::AttemptTokenUsage>& usage) {
  // The one cancelled finalize: synthetic results for unanswered calls (a
  // provider refuses a history with a call and no result), the "cancelled"
  // code and events, the downstream calls stopped, a parent told.
  finalize::CancelRequest request;
  request.job = as_streaming_job(job);
  request.run_id = job.run_id;
  request.reason = message;
  request.usage = usage;
  if (auto done = finalize::runtime_execute_claimed_job_cancelled(request); !done) return std::unexpected(done.error());
  return {};
}

ExecutorSteps default_executor_steps() {
  ExecutorSteps steps;
  steps.run_job = [](const ClaimedJob&, const framework::CancellationToken&) -> VoidResult {
    return std::unexpected(std::string("runtime job runner is not available"));
  };
  steps.record_failure = [](const ClaimedJob& job, const std::string& message) -> VoidResult {
    finalize::FailureRequest request;
    request.job = as_streaming_job(job);
    request.run_id = job.run_id;
    request.error_text = message;
    if (auto done = finalize::runtime_execute_claimed_job_failure(request); !done) return std::unexpected(done.error());
    return {};
  };
  steps.record_cancelled = [](const ClaimedJob& job, const std::string& message) {
    return record_claimed_job_cancelled(job, message);
  };
  return steps;
}

}  // namespace zarvo::runtime::executor
