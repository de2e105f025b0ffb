/*
 * Turns a run's stored status text into the status and phase shown to the page. The two mappings
 * are separate and stateless; the phase also depends on two flags, one of which the tool-status
 * scan can supply.
 */
#include "commands/runtime/run_summary_projection.h"

namespace zarvo::commands::runtime {

RunProjectionStatus run_projection_status(std::string_view stored_status) {
  if (stored_status == "running" || stored_status == "cancelling") return RunProjectionStatus::Running;
  if (stored_status == "waiting") return RunProjectionStatus::Waiting;
  if (stored_status == "paused") return RunProjectionStatus::Paused;
  if (stored_status == "completed") return RunProjectionStatus::Completed;
  if (stored_status == "failed") return RunProjectionStatus::Failed;
  if (stored_status == "cancelled") return RunProjectionStatus::Cancelled;
  return RunProjectionStatus::Queued;
}

RunProjectionPhase run_projection_phase(std::string_view stored_status, bool has_unfinished_tool_execution,
                                        bool has_pending_wait) {
  // Tested first so that it outranks the status: "completed" with a pending wait gives Waiting.
  if (has_pending_wait) return RunProjectionPhase::Waiting;
  if (stored_status == "running") {
    // The tool flag matters in this branch alone; a paused run with unfinished tools stays Paused.
    return has_unfinished_tool_execution ? RunProjectionPhase::ExecutingTools : RunProjectionPhase::Generating;
  }
  if (stored_status == "waiting") return RunProjectionPhase::Waiting;
  if (stored_status == "paused") return RunProjectionPhase::Paused;
  if (stored_status == "completed") return RunProjectionPhase::Completed;
  if (stored_status == "failed") return RunProjectionPhase::Failed;
  if (stored_status == "cancelled" || stored_status == "cancelling") return RunProjectionPhase::Cancelled;
  // Assembling and Resuming are never returned by this function.
  return RunProjectionPhase::Queued;
}

bool has_unfinished_tool_execution(std::span<const std::string_view> tool_execution_statuses) {
  for (auto status : tool_execution_statuses) {
    if (status == "created" || status == "running" || status == "waiting") return true;
  }
  // An empty span ends here too, as does a list holding just "completed".
  return false;
}

}  // namespace zarvo::commands::runtime
