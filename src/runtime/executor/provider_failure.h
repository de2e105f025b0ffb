#pragma once
// A model call that failed ends the attempt as failed, with what the
// attempt used so far; a cancellation is left to the executor entry.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/run_attempts.h"

namespace zarvo::runtime::executor {

// Records the failure `error` of a model call with the attempt's usage,
// unless the run is being cancelled or the error is a cancellation. Answers
// `error` once recorded (or left to the entry), or the recording's own error.
std::expected<void, std::string> record_provider_turn_failure(
    const scheduler::ClaimedJob& job, const std::string& error,
    const std::function<std::optional<store::AttemptTokenUsage>()>& usage);

}  // namespace zarvo::runtime::executor
