#pragma once
// Finishing a claimed job whose run was cancelled: the journal salvaged, open
// tool executions cancelled with synthetic results, attempt, job and run
// marked cancelled.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/finalize/finalize_success.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::finalize {

struct CancelRequest {
  ClaimedJob job;
  std::string run_id;
  std::string reason;  // "Run cancelled during execution." ...
  std::optional<store::AttemptTokenUsage> usage;
};

// Cancels the in-flight native and MCP calls of the cancelled executions after
// the commit; the scheduler installs it.
using DownstreamCanceller = std::function<void(const std::vector<store::ToolExecutionRecord>& executions)>;
void set_downstream_canceller(DownstreamCanceller canceller);

inline constexpr std::string_view RUN_CANCELLED_TOOL_MESSAGE =
    "Tool execution cancelled because the run was cancelled.";

std::expected<FinalizeOutcome, std::string> runtime_execute_claimed_job_cancelled(const CancelRequest& request);

}  // namespace zarvo::runtime::finalize
