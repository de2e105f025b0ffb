#pragma once
// A model call that failed ends the attempt as failed, with what the
// attempt used so far; a cancellation is left to the executor entry.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "commands/agent/providers/provider_error.h"
#include "runtime/finalize/failure_classification.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/run_attempts.h"

namespace zarvo::runtime::executor {

// What a provider's structured error says about asking again: by its kind,
// else by the refusing status; none when neither tells (the error text then
// decides). A quota or plan limit, though reported as a rate limit, is final.
std::optional<finalize::ProviderRetryFacts> provider_retry_facts(const providers::ProviderError& error);

// Records the failure `error` of a model call with the attempt's usage,
// unless the run is being cancelled or the error is a cancellation. Answers
// `error` once recorded (or left to the entry), or the recording's own error.
// `retry_facts` gives what the failed call's structured error said, if any.
std::expected<void, std::string> record_provider_turn_failure(
    const scheduler::ClaimedJob& job, const std::string& error,
    const std::function<std::optional<store::AttemptTokenUsage>()>& usage,
    const std::function<std::optional<finalize::ProviderRetryFacts>()>& retry_facts = nullptr);

}  // namespace zarvo::runtime::executor
