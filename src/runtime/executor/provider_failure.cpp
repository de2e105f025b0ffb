#include "runtime/executor/provider_failure.h"

#include "runtime/executor/run_rules.h"
#include "runtime/finalize/finalize_failure.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::executor {

std::expected<void, std::string> record_provider_turn_failure(
    const scheduler::ClaimedJob& job, const std::string& error,
    const std::function<std::optional<store::AttemptTokenUsage>()>& usage) {
  auto cancelling = store::load_runtime_run(job.run_id);
  if (!cancelling) return std::unexpected(cancelling.error());
  // The entry ends a cancelled run, whatever the call said.
  if (cancelling->has_value() || mentions_cancellation(error)) return std::unexpected(error);
  finalize::FailureRequest failure;
  failure.job = {job.job_id, job.run_id, job.attempt_id, job.worker_id, job.thread_id, job.kind};
  failure.run_id = job.run_id;
  failure.error_text = error;
  if (usage) failure.usage = usage();
  if (auto done = finalize::runtime_execute_claimed_job_failure(failure); !done) return std::unexpected(done.error());
  return std::unexpected(error);
}

}  // namespace zarvo::runtime::executor
