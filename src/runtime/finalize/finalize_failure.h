#pragma once
// Finishing a claimed job whose execution ended in an error: the journal is
// salvaged, open tool executions cancelled with synthetic results, attempt
// and job failed, and either an automatic retry job is queued (the run back
// to "pending") or the run fails.
#include <expected>
#include <optional>
#include <string>

#include "runtime/finalize/failure_classification.h"
#include "runtime/finalize/finalize_success.h"

namespace zarvo::runtime::finalize {

struct FailureRequest {
  ClaimedJob job;
  std::string run_id;
  std::string error_text;
  std::optional<store::AttemptTokenUsage> usage;
  // The jitter fraction of the retry delay, in [0, 1); drawn when absent.
  std::optional<double> jitter;
  // What the failed model call's structured error says about a retry; the
  // error text is read only without it.
  std::optional<ProviderRetryFacts> retry_facts;
};

std::expected<FinalizeOutcome, std::string> runtime_execute_claimed_job_failure(const FailureRequest& request);

}  // namespace zarvo::runtime::finalize
