#pragma once
// A thread rebuilt from its latest run's rows alone. While an answer streams
// or a run finishes, only the thread's latest run changes; every earlier row
// is as the last whole build made it, so long as nothing links the earlier
// rows with that run's: no shared tool call, no run named by the other
// part's blocks, no user message of the one started the other, and the run's
// rows all sorting after the earlier ones. What a whole build knows of the
// earlier part is kept with it, and the rebuild checks each of those links
// again on the run's new rows; where one holds, the caller builds the whole.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/runtime/message_row_actions.h"
#include "commands/runtime/thread_cursor.h"
#include "commands/runtime/thread_projection.h"
#include "database/sqlite.h"
#include "runtime/projection/message_rows.h"
#include "runtime/projection/run_views.h"

namespace zarvo::runtime::projection {

// What the rows before the latest run's leave for it.
struct ThreadTailFacts {
  std::string run_id;  // the latest own run
  std::string conversation_id;
  std::size_t earlier_rows = 0;
  // The latest of the earlier runs in the runs' order (created_at, id).
  std::string last_run_created_at, last_run_id;
  // Past every earlier row's place when the rows are first sorted, and the
  // last earlier row's place in the end.
  cr::ThreadRowCursor earlier_bound, earlier_last;
  bool has_executions = false;
  // Ids of the earlier part: runs (own and below them), the roots the runs
  // below them hang from, tool executions and the blocks they make, tool call
  // ids of the executions and those the items looked up, tool row blocks,
  // initiating messages, user items, and runs named as children in blocks.
  std::unordered_set<std::string> run_ids, descendant_roots, execution_ids, execution_block_ids, call_ids,
      block_ids, initiating_ids, user_item_ids, named_child_runs;
  // Earlier items with a client token: a failed or cancelled run started by
  // one shows that token on its row.
  std::unordered_set<std::string> items_with_client_token;
  bool regenerable_before = false;  // an earlier run's initiating message is an earlier user item
  std::optional<cr::ThreadUsageProjection> usage;
  std::optional<std::string> updated_at;
  // What a delete check reads of each earlier row, and the delete it got.
  struct Row {
    std::string id, role, status;
    std::optional<std::string> run_id, message_id;
    cr::ThreadSummarySource source{};
    std::optional<cr::UiMessageRowActionTarget> del;
  };
  std::vector<Row> rows;
  RowUiKeyState keys;
};

// The stored records a whole build read, and what it built of them.
struct ThreadBuildRecords {
  std::span<const RunRecord> runs;
  std::span<const OutputItemRecord> items;
  std::span<const ToolExecutionRecord> executions;
  std::span<const RunWaitRecord> waits;
  std::span<const ManualResumeMarker> markers;
  std::size_t legacy = 0;
  DescendantInputs descendants;
  const std::unordered_map<std::string, std::vector<RunAttemptRecord>>* attempts = nullptr;
  const std::unordered_map<std::string, std::vector<std::string>>* calls_looked_up = nullptr;
};

// None when the thread's shape lets no rebuild of its latest run alone give
// the whole build's rows (older messages, compressed context, runs below the
// latest run, an earlier run still active or waiting, a manual resume of the
// latest run, or any link above).
std::shared_ptr<const ThreadTailFacts> thread_tail_facts(database::Connection& db, std::string_view thread_id,
                                                         const ThreadBuildRecords& records,
                                                         const cr::ThreadProjection& built);

// The projection of the thread with only the latest run's rows in `rows`
// (to follow the first `facts.earlier_rows` rows of the build the facts came
// from) and every other member whole; none where the run's new rows link with
// the earlier ones, which the facts hold for the rows the caller read apart
// from the run's (their digest unchanged).
std::expected<std::optional<cr::ThreadProjection>, std::string> rebuild_thread_tail(database::Connection& db,
                                                                                   std::string_view thread_id,
                                                                                   const ThreadTailFacts& facts);

}  // namespace zarvo::runtime::projection
