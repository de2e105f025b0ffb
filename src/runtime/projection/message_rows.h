#pragma once
// The message rows of a thread: one row per message output item, synthetic
// rows for tool calls, failures, cancellations and pending reply requests,
// the order of rows and of the blocks in them, and the rows' page keys.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/runtime/message_row_projection.h"
#include "runtime/projection/tool_blocks.h"
#include "runtime/store/output_items.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::projection {

using commands::runtime::UiMessageRowProjection;
using commands::runtime::WaitingOnProjection;
using store::OutputItemRecord;
using RunsById = std::unordered_map<std::string, const RunRecord*>;

// A row of a manual resume ("Continue."), from a "run.queued" event.
struct ManualResumeMarker {
  std::string id;  // "manual_resume:<event number>"
  std::string run_id;
  std::string created_at;
};

// One message output item as a row, its tool calls showing what `calls`
// paired them with.
UiMessageRowProjection build_message_row(const OutputItemRecord& item, const RunRecord* run,
                                         const RunWaitRecord* pending_wait,
                                         const std::unordered_set<std::string>& regenerable_runs,
                                         const CallPairing* calls, const WaitsByExecutionId& waits_by_execution_id,
                                         std::vector<std::string>* calls_looked_up = nullptr);

WaitingOnProjection build_waiting_on(const RunWaitRecord& wait);

UiMessageRowProjection build_manual_resume_row(const ManualResumeMarker& marker, const RunRecord* run);

// Descendant runs with what was loaded for them.
struct DescendantInputs {
  std::span<const RunRecord> runs;
  std::span<const OutputItemRecord> items;
  std::span<const ToolExecutionRecord> executions;
  std::span<const RunWaitRecord> waits;
};

struct ThreadRowInputs {
  std::span<const RunRecord> runs;
  std::span<const OutputItemRecord> items;
  std::span<const ToolExecutionRecord> executions;
  std::span<const RunWaitRecord> waits;
  std::span<const ManualResumeMarker> markers;
  std::vector<UiMessageRowProjection> legacy_rows;
  DescendantInputs descendants;
  const RunsById* runs_by_id = nullptr;
  // For the rows of one run built apart from the rest of its thread: which
  // runs the whole thread makes regenerable, and whether the thread has tool
  // executions (each row's tool blocks are then put in execution order).
  const std::unordered_set<std::string>* regenerable_runs = nullptr;
  bool thread_has_executions = false;
  // When set, the tool call ids that each run's items look up, by run.
  std::unordered_map<std::string, std::vector<std::string>>* calls_looked_up = nullptr;
};

// The ordered, keyed rows of a thread.
std::vector<UiMessageRowProjection> build_thread_rows(ThreadRowInputs inputs);

// The blocks one descendant run contributes to its thread, its calls
// showing what `calls` paired them with.
std::vector<json::Json> build_child_run_blocks(const RunRecord& run, std::span<const OutputItemRecord> items,
                                               std::span<const ToolExecutionRecord> executions,
                                               std::span<const RunWaitRecord> waits, const CallPairing* calls);

void sort_rows(std::vector<UiMessageRowProjection>& rows);
// The steps of the row building that read only the rows' shapes: blank
// rows (no blocks, no wait, blank text) dropped, and a run's neighbouring
// non-user rows merged into the first of them.
void drop_empty_rows(std::vector<UiMessageRowProjection>& rows);
void merge_same_run_rows(std::vector<UiMessageRowProjection>& rows);
// The complete runs that an earlier (or their own) run's user message
// started, which offer to regenerate their answer.
std::unordered_set<std::string> runs_with_user_message(std::span<const RunRecord> runs,
                                                       std::span<const OutputItemRecord> items);
// The same from the ids of the thread's user messages.
std::unordered_set<std::string> runs_with_user_message(std::span<const RunRecord> runs,
                                                       const std::unordered_set<std::string_view>& user_message_ids);
void assign_row_ui_keys(std::vector<UiMessageRowProjection>& rows, const RunsById& runs_by_id);

// What the page keys of a thread's rows leave for the rows after them: the
// turn key of each user row, the keys given and how often each base was used.
struct RowUiKeyState {
  std::unordered_map<std::string, std::string> turn_by_row;
  std::unordered_set<std::string> used;
  std::unordered_map<std::string, std::uint32_t> base_counts;
};
// The keys of `rows` as if they followed the rows `state` was left by.
void assign_row_ui_keys(std::span<UiMessageRowProjection> rows, const RunsById& runs_by_id, RowUiKeyState& state);
// The state that rows given their keys by the call above leave.
RowUiKeyState row_ui_key_state(std::span<const UiMessageRowProjection> rows, const RunsById& runs_by_id);

}  // namespace zarvo::runtime::projection
