#pragma once
// Branching a thread: its transcript up to a chosen point copied into a new
// conversation, optionally continued there at once.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/runtime/run_control/run_control_records.h"
#include "database/sqlite.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"

namespace zarvo::commands::runtime::run_control {

struct BranchContinuation {
  std::string task;
  RuntimeTargetKind target_kind = RuntimeTargetKind::Assistant;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> target_agent_revision_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_ref;
  json::Json config_snapshot;
};

struct BranchPlan {
  std::string source_thread_id;
  zarvo::runtime::store::RunRecord boundary_run;
  std::optional<std::string> boundary_message_id;  // none: all of the boundary run
  std::optional<BranchContinuation> continuation;
};

struct BranchOutcome {
  std::string source_thread_id;
  std::string conversation_id;
  std::optional<BranchContinuation> continuation;
};

// The user message that led to `run_id`: its own initiating message, else
// the nearest earlier run's.
std::optional<std::string> find_preceding_user_turn(const std::vector<zarvo::runtime::store::RunRecord>& runs,
                                                    const std::vector<zarvo::runtime::store::OutputItemRecord>& items,
                                                    std::string_view run_id);

std::expected<BranchPlan, std::string> resolve_branch_plan(database::Connection& connection,
                                                           const BranchThreadInput& input);
std::expected<BranchOutcome, std::string> clone_thread_branch(const BranchPlan& plan);
// Resolution on a connection of its own, then the copy.
std::expected<BranchOutcome, std::string> execute_branch_thread(const BranchThreadInput& input);

}  // namespace zarvo::commands::runtime::run_control
