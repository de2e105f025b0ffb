#pragma once
// The run and wait projections, the short summaries of a thread's active
// runs, and the run-level helpers every other view reuses.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/runtime/run_projection.h"
#include "commands/runtime/usage_projection.h"
#include "commands/runtime/wait_projection.h"
#include "database/sqlite.h"
#include "runtime/store/jobs.h"
#include "runtime/store/output_items.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::projection {

namespace cr = commands::runtime;
using store::JobRecord;
using store::OutputItemRecord;
using store::RunAttemptRecord;
using store::RunRecord;
using store::RunWaitRecord;
using store::ToolExecutionRecord;

template <class T>
using Built = std::expected<T, std::string>;

inline constexpr std::string_view kDefaultCancellationText = "Request was cancelled by the user.";

bool run_is_active(std::string_view status);  // pending, running, waiting, cancelling
std::string_view row_status_for_run(const RunRecord& run);
std::optional<std::string> run_display_name(const RunRecord& run);
std::string cancellation_message_text(const RunRecord& run);
std::optional<cr::RunProjectionSnippet> run_snippet_projection(const RunRecord& run);
std::optional<cr::RunRetryProjection> build_run_retry_projection(const JobRecord* job);
std::optional<std::string> run_trigger(const RunRecord& run);
cr::RunProjectionPhase run_phase(const RunRecord& run, std::span<const ToolExecutionRecord* const> executions,
                                 bool has_pending_wait);
std::vector<cr::AttemptUsage> attempt_usages(std::span<const RunAttemptRecord> attempts);
// The attempts of all the thread's runs in one read, grouped by run, each
// run's list in the order of list_attempts_for_run.
using AttemptsByRun = std::unordered_map<std::string, std::vector<RunAttemptRecord>>;
database::DbResult<AttemptsByRun> thread_attempts_by_run(database::Connection& db, std::string_view thread_id);
// The thread's usage over `runs`, each with its attempts.
std::optional<cr::ThreadUsageProjection> thread_usage_of(std::span<const RunRecord> runs,
                                                         const AttemptsByRun& attempts);
std::optional<std::string> run_latest_text_preview(std::span<const OutputItemRecord> items);

cr::RunProjection assemble_run_projection(const RunRecord& run, std::span<const OutputItemRecord> items,
                                          std::span<const ToolExecutionRecord> executions,
                                          const RunWaitRecord* first_pending_wait,
                                          std::vector<std::string> child_run_ids, const JobRecord* newest_job,
                                          std::optional<cr::RunUsageProjection> usage);
Built<cr::RunProjection> build_run_projection(std::string_view run_id);
// The same on the caller's connection, from the run and its output items read
// already (in the order `list_output_items_for_run` gives them).
Built<cr::RunProjection> build_run_projection(database::Connection& db, const RunRecord& run,
                                              std::span<const OutputItemRecord> items);

cr::WaitProjection assemble_wait_projection(const RunWaitRecord& wait, const RunRecord* run);
Built<cr::WaitProjection> build_wait_projection(std::string_view wait_id);

// Summaries of the active runs, own runs first, then child runs.
// Each list comes as the thread's own part followed by its children's part.
template <class T>
struct OwnThenChild {
  std::span<const T> own;
  std::span<const T> child;
};
std::vector<cr::RunProjectionSummary> collect_active_run_summaries(
    std::span<const RunRecord> own_runs, std::span<const RunRecord> child_runs, OwnThenChild<RunWaitRecord> pending_waits,
    OwnThenChild<ToolExecutionRecord> executions, OwnThenChild<OutputItemRecord> items,
    const std::unordered_map<std::string, JobRecord>& latest_jobs);

}  // namespace zarvo::runtime::projection
