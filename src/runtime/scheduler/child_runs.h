#pragma once
// Delegation between runs: a parent starts a child run and waits for it, a
// child asks its parent and waits for the answer, the parent answers, and a
// child's outcome wakes every run that waits on it. Each operation is one
// frame; a suspending run gives up its claim in the same transaction.
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/scheduler/child_run_envelope.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/store/subagent_records.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::scheduler {

// Closes the claim of a run that now waits on `wait_id`, inside the caller's
// transaction: usage written when given, attempt and job "completed" (the
// job's result names the wait and `details`), one event each. The run row is
// the caller's to change.
OpResult<void> complete_attempt_and_job_for_wait(database::Connection& c, const ClaimedJob& claim,
                                                 const store::RunRecord& run, const std::string& wait_id,
                                                 const json::Json& details, const std::string& now,
                                                 const std::optional<store::AttemptTokenUsage>& usage);

struct ChildRunSpawnRequest {
  std::string requested_assistant_id;
  std::string task;
  std::vector<std::string> attachment_refs;
  std::optional<std::string> requested_assistant_name;
  std::optional<std::string> context;
};

struct ChildRunCreated {
  std::string child_run_id;
  std::string wait_id;
  std::optional<std::string> child_thread_id;  // always none: children share the parent's conversation
};

// The child's configuration: the given object (else an empty one) with the
// target's "assistantId" and "assistantName" where missing and
// "delegationMode" "inline".
json::Json seed_child_config_snapshot(const json::Json& config, const store::RuntimeSubagentTarget& target);

// Creates the child run with its queued job and input message, suspends the
// parent on a "child_run" wait and closes the parent's claim; then logs the
// child's configuration as "[CHILD_CONFIG] ..." in the developer log. The
// stored snapshot carries no secrets.
OpResult<ChildRunCreated> runtime_delegation_create_child_run(
    const ClaimedJob& parent_claim, const store::RunRecord& parent, const store::ToolExecutionRecord& spawn_tool,
    const store::RuntimeSubagentTarget& target, json::Json child_config,
    const std::optional<store::AttemptTokenUsage>& usage, const ChildRunSpawnRequest& request);

// Suspends a child on a "human_reply" wait on its parent and hands the
// parent a "needs_input" envelope with the question.
OpResult<void> runtime_delegation_pause_child_for_parent_response(
    const ClaimedJob& child_claim, const store::RunRecord& child, const store::ToolExecutionRecord& tool,
    const std::string& message_type, const std::string& message, const std::optional<json::Json>& data,
    const std::optional<store::AttemptTokenUsage>& usage);

// Delivers the parent's answer to its child's oldest pending question,
// requeues the child and suspends the parent on a new wait for the child.
// Returns the parent's new wait id.
OpResult<std::string> runtime_delegation_respond_to_child_and_wait(const ClaimedJob& parent_claim,
                                                                   const store::RunRecord& parent,
                                                                   const store::ToolExecutionRecord& tool,
                                                                   const std::string& child_run_id,
                                                                   const std::string& response);

// Resolves every pending wait that targets the child with its envelope and
// requeues each waiting run that is still alive with a "resume_wait" job.
// Called after the caller's own commit.
OpResult<void> runtime_delegation_finalize_child_run_completion(const store::RunRecord& child,
                                                                const ChildRunResultEnvelope& envelope);

// Connects the layers that end runs to delegation and to the in-flight tool
// calls: job finalisation and wait endings hand a child's outcome to its
// parent through the completion above, and their cancelled tool executions
// are stopped downstream.
void install_delegation_hooks();

}  // namespace zarvo::runtime::scheduler
