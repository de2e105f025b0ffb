#pragma once
// The place of every block in its row: three hidden order keys, the two
// orders defined on them, the settling of blocks whose run has ended, and the
// merge of tool blocks that describe the same call.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/message_row_projection.h"
#include "json/json.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::projection {

using commands::runtime::UiMessageRowProjection;
using json::Json;
using store::RunRecord;
using store::ToolExecutionRecord;

inline constexpr std::string_view kOrderCreatedAt = "__blockOrderCreatedAt";
inline constexpr std::string_view kOrderSequence = "__blockOrderSequence";
inline constexpr std::string_view kOrderPartIndex = "__blockOrderPartIndex";

// A run still producing: "paused", "cancelling", "pending", "running", "waiting".
bool run_is_live(const RunRecord* run);

// Writes the three order keys (null where not given); non-objects are left alone.
void set_block_order_keys(Json& block, std::optional<std::string_view> created_at,
                          std::optional<std::int64_t> sequence, std::optional<std::int64_t> part_index);
std::optional<std::int64_t> block_order_int(const Json& block, std::string_view key);

// Lineage keys of a run ("rootRunId", "parentRunId", "sourceRunId").
void add_block_lineage(Json& block, const RunRecord& run);

// Adds lineage and order keys to `fields` and settles the block when the run
// is no longer active.
Json finish_block(Json fields, const RunRecord* run, bool active, std::optional<std::string_view> created_at,
                  std::optional<std::int64_t> sequence, std::int64_t part_index);

std::string_view terminal_block_status_for_run(const RunRecord* run);
void finalize_inactive_block(Json& block, const RunRecord* run);

// Order used inside rows (missing integers count 0, then position decides).
bool compare_block_order(std::size_t a_position, const Json& a, std::size_t b_position, const Json& b);
// Order of carried-over blocks (missing integers sort last, no position step).
bool compare_block_order_absent_last(const Json& a, const Json& b);

void sort_row_blocks(std::vector<UiMessageRowProjection>& rows);

// One block per tool call in each row, tool blocks ordered by their execution.
// A thread without executions leaves its rows' blocks as they are, unless
// `thread_has_executions` tells that `executions` are only some of its own.
void merge_row_tool_blocks(std::vector<UiMessageRowProjection>& rows, std::span<const ToolExecutionRecord> executions,
                           bool thread_has_executions = false);
void merge_tool_block_fields(Json& existing, const Json& candidate);

}  // namespace zarvo::runtime::projection
