#pragma once
// The flat message snapshot of a thread (runtime messages merged with its
// older messages) and the thread summary built from it.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/thread_command_results.h"
#include "commands/runtime/thread_summary_projection.h"
#include "database/sqlite.h"
#include "runtime/projection/legacy_rows.h"
#include "runtime/store/output_items.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::projection {

using commands::runtime::ThreadMessageSnapshot;
using commands::runtime::ThreadSnapshotMessage;
using commands::runtime::ThreadSummaryProjection;

std::expected<ThreadMessageSnapshot, std::string> build_thread_message_snapshot(std::string_view thread_id);

std::vector<ThreadSnapshotMessage> build_runtime_thread_messages(std::span<const store::RunRecord> runs,
                                                                 std::span<const store::OutputItemRecord> items,
                                                                 const std::string& assistant_uuid);
std::vector<ThreadSnapshotMessage> merge_thread_messages(std::vector<ThreadSnapshotMessage> runtime,
                                                         std::vector<ThreadSnapshotMessage> legacy);
std::vector<ThreadSnapshotMessage> collect_legacy_message_entries(const std::vector<LegacyThreadMessage>& legacy);

std::expected<std::optional<std::string>, std::string> read_conversation_assistant_uuid(database::Connection& db,
                                                                                        std::string_view conversation_id);

// The thread's runs and their output items: the first reads of both the
// summary and the full projection, which a caller building both reads once.
struct ThreadRunsAndItems {
  std::vector<store::RunRecord> runs;
  std::vector<store::OutputItemRecord> items;
};
std::expected<ThreadRunsAndItems, std::string> load_thread_runs_and_items(database::Connection& db,
                                                                          std::string_view thread_id);

// None when the thread has neither runtime data nor older messages.
std::expected<std::optional<ThreadSummaryProjection>, std::string> build_thread_summary_projection(
    std::string_view thread_id);
// The same on the caller's connection (several summaries share one).
std::expected<std::optional<ThreadSummaryProjection>, std::string> build_thread_summary_projection(
    database::Connection& db, std::string_view thread_id);
// The same from the thread's runs and items read already on `db`.
std::expected<std::optional<ThreadSummaryProjection>, std::string> build_thread_summary_projection(
    database::Connection& db, std::string_view thread_id, const ThreadRunsAndItems& loaded);

// The activity state and label of a thread (first matching case wins).
std::pair<std::optional<commands::runtime::ThreadActivityState>, std::optional<std::string>> summarize_thread_activity(
    std::span<const store::RunRecord> all_runs, std::span<const store::RunWaitRecord> all_waits);

std::optional<std::string> join_display_names(const std::vector<std::string>& names);

}  // namespace zarvo::runtime::projection
