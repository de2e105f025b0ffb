#pragma once
// The frame around one claimed job: it checks the run and the job's kind,
// runs the job and makes sure that every way the attempt ends (success, an
// error, a crash, a cancellation noticed late) leaves the run in a final
// state that agrees with what happened.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "framework/cancellation.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/run_attempts.h"

namespace zarvo::runtime::executor {

using scheduler::ClaimedJob;
using VoidResult = std::expected<void, std::string>;

// What the entry calls; the defaults are the job runner and the finalize
// steps, tests replace them.
struct ExecutorSteps {
  std::function<VoidResult(const ClaimedJob&, const framework::CancellationToken&)> run_job;
  // Records the attempt as failed with the message (retry policy included).
  std::function<VoidResult(const ClaimedJob&, const std::string& message)> record_failure;
  // Records the run as cancelled with the message.
  std::function<VoidResult(const ClaimedJob&, const std::string& message)> record_cancelled;
};

inline constexpr std::string_view IN_FLIGHT_CANCELLATION = "Run cancelled during in-flight execution.";

// The finalize steps of the runtime, wired to the store.
ExecutorSteps default_executor_steps();

// Runs one claimed job; the result is what the lane logs.
VoidResult execute_claimed_job(const ClaimedJob& job, const framework::CancellationToken& token,
                               const ExecutorSteps& steps);

// Finishes a claimed job's run as cancelled through the cancelled finalize
// while this worker still holds the claim; a lost claim changes nothing.
VoidResult record_claimed_job_cancelled(const ClaimedJob& job, const std::string& message,
                                        const std::optional<store::AttemptTokenUsage>& usage = std::nullopt);

}  // namespace zarvo::runtime::executor
