#pragma once
// A thread's compressed context as the page sees it, and the manual resumes
// of a paused thread.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/compression_projection.h"
#include "database/sqlite.h"
#include "runtime/projection/message_rows.h"

namespace zarvo::runtime::projection {

// The runtime events a thread's view reads: its compression activity, then
// its manual resumes. Statements take them as bound parameters (see
// `event_type_parameters`), never in their text.
inline constexpr std::string_view kShownEventTypes[] = {
    "context.compaction.started",  "context.compaction.completed", "context.compaction.failed",
    "memory.observation.started",  "memory.observation.completed", "memory.observation.failed",
    "memory.reflection.started",   "memory.reflection.completed",  "memory.reflection.failed",
    "run.queued",
};
inline constexpr std::span<const std::string_view> kCompressionEventTypes(kShownEventTypes,
                                                                           std::size(kShownEventTypes) - 1);
inline constexpr std::string_view kManualResumeEventType = kShownEventTypes[std::size(kShownEventTypes) - 1];

// The parameters `?first, ?first+1, ...` of an IN list over `types`, and
// their binding in a statement holding them.
std::string event_type_parameters(std::span<const std::string_view> types, int first);
database::DbResult<void> bind_event_types(database::Statement& statement, std::span<const std::string_view> types,
                                          int first);

// Never fails: a read that fails counts as nothing found.
std::optional<commands::runtime::ContextCompressionSummaryProjection> build_context_compression_summary(
    database::Connection& db, std::string_view thread_id, std::span<const RunRecord> runs,
    std::span<const OutputItemRecord> items);

std::expected<std::vector<ManualResumeMarker>, std::string> list_manual_resume_markers(database::Connection& db,
                                                                                       std::string_view thread_id);

}  // namespace zarvo::runtime::projection
