#pragma once
// Finishing a child run that handed its parent an explicit result (the agent
// message tool with the type "result"): one transaction completes the tool
// call, stores the message as the run's final assistant item and closes
// attempt, job and run; after the commit the projections are refreshed and
// the result goes to the parent.
#include <expected>
#include <optional>
#include <string>

#include "json/json.h"
#include "runtime/finalize/finalize_success.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::finalize {

struct ChildResultRequest {
  ClaimedJob job;
  store::RunRecord run;
  store::ToolExecutionRecord tool_execution;
  std::string message;
  std::optional<json::Json> data;
  std::optional<store::AttemptTokenUsage> usage;
};

// Like every finalize, a no-op (GuardLost) once the attempt stopped running
// or the worker lost the job's claim.
std::expected<FinalizeOutcome, std::string> runtime_execute_claimed_job_explicit_child_result(
    const ChildResultRequest& request);

}  // namespace zarvo::runtime::finalize
