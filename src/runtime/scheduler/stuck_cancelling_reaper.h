#pragma once
// Runs whose worker never acknowledged a cancellation: after a threshold in
// "cancelling" they are force-finalised, one transaction each, with a
// back-off for a run whose step failed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cancellation_managers.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::scheduler {

inline constexpr std::int64_t DEFAULT_STUCK_THRESHOLD_MS = 30000;
inline constexpr std::int64_t DEFAULT_REAP_LIMIT = 25;

struct ReapStuckCancellingRunsResult {
  std::vector<std::string> reaped_run_ids;
};
std::string to_json_text(const ReapStuckCancellingRunsResult& result);

// The back-off shared by the maintenance pass and the command.
ReaperBackoffManager& reaper_backoff();

// Finalises at most `limit` (absent: 25, at least 1) runs "cancelling" for at
// least `stuck_threshold_ms` (absent: 30000, at least 0), oldest first.
OpResult<ReapStuckCancellingRunsResult> runtime_reap_stuck_cancelling_runs(
    ReaperBackoffManager& backoff, std::optional<std::int64_t> limit, std::optional<std::int64_t> stuck_threshold_ms);

// One run: true when finalised, false when it was no longer "cancelling".
OpResult<bool> reap_stuck_cancelling_run(const store::RunRecord& listed);

}  // namespace zarvo::runtime::scheduler
