/*
 * Puts the blocks of a message row in order and settles their state. Each block carries its own
 * order keys (created-at, sequence, part index), which the comparisons read and the row sort uses.
 * A separate merge folds tool blocks sharing an id into one and drops blank artifact blocks. That
 * merge places tool blocks after all the others, so a row that must follow the order keys has to
 * be sorted after merging. Blocks of a run that is no longer active are closed off, so none is
 * left typing, thinking or waiting.
 */
#include "runtime/projection/block_order.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "logger/logger.h"
#include "runtime/projection/json_fields.h"

namespace zarvo::runtime::projection {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::optional<std::string_view> order_created_at(const Json& block) {
  return text_of(member(block, kOrderCreatedAt));
}

// Created-at present before absent, then byte order; 0 when equal.
int compare_created_at(const Json& a, const Json& b) {
  // The timestamps are compared as text, so they follow time only when all are written in one
  // fixed format and zone.
  auto ca = order_created_at(a), cb = order_created_at(b);
  if (ca && !cb) return -1;
  if (!ca && cb) return 1;
  if (ca && cb && *ca != *cb) return *ca < *cb ? -1 : 1;
  return 0;
}

// The last resort when all order keys tie. Unlike created-at, a block without an id comes before
// one that has it.
int compare_ids(const Json& a, const Json& b) {
  auto ia = text_of(member(a, "id")), ib = text_of(member(b, "id"));
  if (!ia && ib) return -1;
  if (ia && !ib) return 1;
  if (ia && ib && *ia != *ib) return *ia < *ib ? -1 : 1;
  return 0;
}

// Here `missing` stands in for an absent sequence or part index. Against a block with sequence 3,
// an absent one sorts first when `missing` is 0 and last when it is kMax; an absent created-at
// sorts last either way.
int compare_keys(const Json& a, const Json& b, std::int64_t missing) {
  if (int c = compare_created_at(a, b)) return c;
  for (auto key : {kOrderSequence, kOrderPartIndex}) {
    auto x = block_order_int(a, key).value_or(missing), y = block_order_int(b, key).value_or(missing);
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_ids(a, b);
}

bool is_tool_block(const Json& block) { return text_of(member(block, "type")) == "tool_interaction"; }

// "zarvo_artifact_create" blocks whose output names a blank artifact code
// (and whose arguments carry none either) show nothing and are dropped.
bool is_empty_artifact_block(const Json& block) {
  if (!is_tool_block(block) || text_of(member(block, "name")) != "zarvo_artifact_create") return false;
  auto output_text = text_of(member(block, "output"));
  if (!output_text) return false;
  auto output = json::parse(*output_text);
  if (!output) return false;
  const Json* roots[] = {
      member(member(*output, "artifact"), "code"),
      member(member(member(*output, "structuredContent"), "artifact"), "code"),
      member(member(member(member(*output, "structuredContent"), "data"), "artifact"), "code"),
      member(member(member(*output, "structured_content"), "artifact"), "code"),
      member(member(member(member(*output, "structured_content"), "data"), "artifact"), "code"),
  };
  // The first place that holds text decides, blank or not. When none does, the block is kept, as
  // it is when the output is not readable JSON.
  std::optional<std::string_view> code;
  for (const Json* candidate : roots) {
    if ((code = text_of(candidate))) break;
  }
  if (!code || !is_blank(*code)) return false;
  if (auto args_text = text_of(member(block, "args"))) {
    if (auto args = json::parse(*args_text)) {
      if (trimmed_text(member(*args, "code"))) return false;
    }
  }
  return true;
}

// Owns a copy of created-at rather than a view, because the block it was read from is moved or
// overwritten while the keys are still needed.
struct OrderKeys {
  std::optional<std::string> created_at;
  std::int64_t sequence = 0;
  std::int64_t part_index = 0;
};

OrderKeys read_order_keys(const Json& block) {
  OrderKeys k;
  if (auto c = order_created_at(block)) k.created_at = std::string(*c);
  k.sequence = block_order_int(block, kOrderSequence).value_or(0);
  k.part_index = block_order_int(block, kOrderPartIndex).value_or(0);
  return k;
}

// The same order as compare_keys with absent numbers read as 0, but without the id, since it is
// used between blocks that share one.
bool keys_less(const OrderKeys& a, const OrderKeys& b) {
  if (a.created_at.has_value() != b.created_at.has_value()) return a.created_at.has_value();
  if (a.created_at && *a.created_at != *b.created_at) return *a.created_at < *b.created_at;
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  return a.part_index < b.part_index;
}

// One tool block of the merged row, together with the earliest keys and position seen for its id.
// `execution_index` means something only when `has_execution` is true.
struct MergeEntry {
  bool has_execution = false;
  std::size_t execution_index = 0;
  OrderKeys keys;
  Json block;
  std::size_t position = 0;
};

}  // namespace

// A null run and a status not listed here both count as ended.
bool run_is_live(const RunRecord* run) {
  if (!run) return false;
  const auto& s = run->status;
  return s == "paused" || s == "cancelling" || s == "pending" || s == "running" || s == "waiting";
}

std::optional<std::int64_t> block_order_int(const Json& block, std::string_view key) {
  return int64_of(member(block, key));
}

void set_block_order_keys(Json& block, std::optional<std::string_view> created_at,
                          std::optional<std::int64_t> sequence, std::optional<std::int64_t> part_index) {
  if (!block.is_object()) return;
  // All three keys are written, with null for an absent one, so values from an earlier stamping do
  // not linger.
  block[std::string(kOrderCreatedAt)] = created_at ? Json(std::string(*created_at)) : Json(nullptr);
  block[std::string(kOrderSequence)] = sequence ? Json(*sequence) : Json(nullptr);
  block[std::string(kOrderPartIndex)] = part_index ? Json(*part_index) : Json(nullptr);
}

void add_block_lineage(Json& block, const RunRecord& run) {
  block["rootRunId"] = run.root_run_id;
  block["parentRunId"] = optional_json(run.parent_run_id);
  block["sourceRunId"] = run.id;
}

// Whether the block is closed off rests on the caller's `active`, not on the run's status. Without
// a run the lineage fields are left out, and an inactive block is closed as if its run had
// completed.
Json finish_block(Json fields, const RunRecord* run, bool active, std::optional<std::string_view> created_at,
                  std::optional<std::int64_t> sequence, std::int64_t part_index) {
  if (run) add_block_lineage(fields, *run);
  set_block_order_keys(fields, created_at, sequence, part_index);
  if (!active) finalize_inactive_block(fields, run);
  return fields;
}

// Everything but a cancelled or failed run gives "complete", including a null run or one still
// going, so call it only for blocks known to be inactive.
std::string_view terminal_block_status_for_run(const RunRecord* run) {
  if (run && run->status == "cancelled") return "cancelled";
  if (run && run->status == "failed") return "error";
  return "complete";
}

// Changes only states that mean work is under way; a block that already reached an end state, such
// as a tool call in "error", keeps its status.
void finalize_inactive_block(Json& block, const RunRecord* run) {
  auto type = text_of(member(block, "type"));
  if (!type) return;
  if (*type == "text") {
    block["streaming"] = false;
  } else if (*type == "plan") {
    auto it = block.find("items");
    if (it != block.end() && it->is_array()) {
      for (auto& item : *it) {
        // An unfinished plan step goes back to pending instead of being shown as done.
        if (text_of(member(item, "status")) == "in_progress") item["status"] = "pending";
      }
    }
  } else if (*type == "thinking") {
    if (text_of(member(block, "status")) == "thinking") block["status"] = "done";
  } else if (*type == "web_search") {
    if (text_of(member(block, "status")) == "in_progress") {
      // Searches have their own words for the outcome: a failed run gives "failed" here but
      // "error" on a tool block, and a normal end gives "completed" instead of "complete".
      std::string_view status = "completed";
      if (run && run->status == "cancelled") status = "cancelled";
      if (run && run->status == "failed") status = "failed";
      block["status"] = status;
    }
  } else if (*type == "tool_interaction") {
    auto status = text_of(member(block, "status"));
    if (status && (*status == "awaiting_confirmation" || *status == "suspended" || *status == "pending" ||
                   *status == "running")) {
      block["status"] = terminal_block_status_for_run(run);
    }
    // Cleared whatever the status was, so a closed tool block never still asks for approval or
    // shows a wait.
    block["confirmation"] = nullptr;
    block["wait"] = nullptr;
  }
}

// Absent numbers count as 0. The position breaks remaining ties, so two blocks at different
// positions never compare equal.
bool compare_block_order(std::size_t a_position, const Json& a, std::size_t b_position, const Json& b) {
  if (int c = compare_keys(a, b, 0)) return c < 0;
  return a_position < b_position;
}

// There is no position to break ties here, so blocks with equal keys and ids are ordered neither
// way; keeping their order takes a stable sort.
bool compare_block_order_absent_last(const Json& a, const Json& b) { return compare_keys(a, b, kMax) < 0; }

void sort_row_blocks(std::vector<UiMessageRowProjection>& rows) {
  std::vector<std::pair<std::size_t, Json>> pairs;
  for (auto& row : rows) {
    if (row.blocks.size() < 2) continue;
    pairs.clear();
    // The blocks are moved out with their original index, which leaves hollow slots in the row
    // until the loop after the sort refills them.
    for (std::size_t i = 0; i < row.blocks.size(); ++i) pairs.emplace_back(i, std::move(row.blocks[i]));
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
      return compare_block_order(x.first, x.second, y.first, y.second);
    });
    for (std::size_t i = 0; i < pairs.size(); ++i) row.blocks[i] = std::move(pairs[i].second);
  }
}

// Lays the candidate's fields over the existing block. For example, {status: "running", args: "a",
// wait: {...}} merged with {status: "complete", args: null, wait: null} gives status "complete",
// args "a" and a null wait.
void merge_tool_block_fields(Json& existing, const Json& candidate) {
  if (!existing.is_object() || !candidate.is_object()) {
    existing = candidate;
    return;
  }
  auto present = [](const Json& b, std::string_view key) {
    const Json* v = member(b, key);
    return v && !v->is_null();
  };
  const bool before_confirmation = present(existing, "confirmation");
  const bool before_wait = present(existing, "wait");
  const Json* cand_conf = member(candidate, "confirmation");
  const Json* cand_wait = member(candidate, "wait");
  const bool clears_confirmation = before_confirmation && cand_conf && cand_conf->is_null();
  const bool clears_wait = before_wait && cand_wait && cand_wait->is_null();
  auto before_status = text_of(member(existing, "status"));
  // Copied now because `before_status` is a view into the existing block, and the loop below may
  // overwrite the text it points to.
  Json before_status_json = before_status ? Json(std::string(*before_status)) : Json(nullptr);
  auto cand_status = text_of(member(candidate, "status"));
  Json cand_status_json = cand_status ? Json(std::string(*cand_status)) : Json(nullptr);

  for (const auto& [key, value] : candidate.items()) {
    // The order keys stay as they were; merge_row_tool_blocks picks the earlier set and writes it
    // itself.
    if (key == kOrderSequence || key == kOrderCreatedAt || key == kOrderPartIndex) continue;
    // A null usually means the candidate has nothing to say and must not erase a known value. For
    // these two fields null is the news that the approval or wait is over, so it is copied.
    if (value.is_null() && key != "wait" && key != "confirmation") continue;
    existing[key] = value;
  }

  const bool after_confirmation = present(existing, "confirmation");
  const bool after_wait = present(existing, "wait");
  auto after_status = text_of(member(existing, "status"));
  const std::string after_status_text = after_status ? std::string(*after_status) : "unknown";
  const bool cleared = clears_confirmation || clears_wait;
  // From here on the block is only reported on, not changed. A block left as "running" with a wait
  // still set counts as stale, and so does one with no status, which reads as "unknown".
  const bool stale = (after_confirmation || after_wait) && after_status_text != "awaiting_confirmation";
  if (!cleared && !stale) return;

  Json context = Json::object();
  context["afterConfirmationPresent"] = after_confirmation;
  context["afterStatus"] = after_status_text;
  context["afterWaitPresent"] = after_wait;
  context["beforeConfirmationPresent"] = before_confirmation;
  context["beforeStatus"] = before_status_json;
  context["beforeWaitPresent"] = before_wait;
  auto id = text_of(member(existing, "id"));
  context["blockId"] = id ? Json(std::string(*id)) : Json(nullptr);
  context["candidateClearsConfirmation"] = clears_confirmation;
  context["candidateClearsWait"] = clears_wait;
  context["candidateStatus"] = cand_status_json;
  auto name = text_of(member(existing, "name"));
  context["name"] = name ? Json(std::string(*name)) : Json(nullptr);
  auto wait_id = text_of(member(member(existing, "wait"), "waitId"));
  context["waitId"] = wait_id ? Json(std::string(*wait_id)) : Json(nullptr);
  const std::string context_text = json::dump(context);
  if (cleared) {
    logger::log_debug(logger::LogType::System, "[ToolApprovalDebug] projection merge cleared approval fields",
                      context_text);
  }
  if (stale) {
    logger::log_warning(logger::LogType::System, "[ToolApprovalDebug] projection merge left stale approval fields",
                        context_text);
  }
}

void merge_row_tool_blocks(std::vector<UiMessageRowProjection>& rows,
                           std::span<const ToolExecutionRecord> executions, bool thread_has_executions) {
  // With no executions at all the rows stay untouched, blank artifact blocks included. If only
  // this batch is empty, merging still runs and tool blocks keep their relative order.
  if (executions.empty() && !thread_has_executions) return;
  std::unordered_map<std::string, std::size_t> execution_index;
  execution_index.reserve(executions.size());
  for (std::size_t i = 0; i < executions.size(); ++i) {
    // Keyed by the id a tool block carries, so execution e1 matches the block
    // "tool_interaction:e1". If an id occurs twice, the first index stays.
    execution_index.emplace("tool_interaction:" + executions[i].id, i);
  }
  for (auto& row : rows) {
    std::vector<Json> blocks = std::move(row.blocks);
    std::vector<Json> others;
    std::vector<MergeEntry> entries;
    std::unordered_map<std::string, std::size_t> entry_by_id;
    for (std::size_t position = 0; position < blocks.size(); ++position) {
      Json& block = blocks[position];
      if (is_empty_artifact_block(block)) continue;
      if (!is_tool_block(block)) {
        others.push_back(std::move(block));
        continue;
      }
      OrderKeys keys = read_order_keys(block);
      auto id = text_of(member(block, "id"));
      if (id) {
        auto found = entry_by_id.find(std::string(*id));
        if (found != entry_by_id.end()) {
          MergeEntry& entry = entries[found->second];
          // A repeated id keeps the earliest keys while later fields win: sequence 5 at position 0
          // and then sequence 3 at position 2, with the same created-at, give sequence 3, position
          // 0 and the second block's fields.
          if (keys_less(keys, entry.keys)) entry.keys = keys;
          entry.position = std::min(entry.position, position);
          merge_tool_block_fields(entry.block, block);
          // Numbers that were absent had been read as 0, so a merged block carries 0 where it may
          // have had null. The created-at view points into the entry's keys, not into the block
          // being rewritten.
          set_block_order_keys(entry.block,
                               entry.keys.created_at ? std::optional<std::string_view>(*entry.keys.created_at)
                                                     : std::nullopt,
                               entry.keys.sequence, entry.keys.part_index);
          continue;
        }
      }
      MergeEntry entry;
      entry.keys = std::move(keys);
      entry.position = position;
      // A block without an id cannot be matched, so it stays an entry of its own and is never
      // merged.
      if (id) {
        auto it = execution_index.find(std::string(*id));
        if (it != execution_index.end()) {
          entry.has_execution = true;
          entry.execution_index = it->second;
        }
        // Stores an index and not a pointer, because `entries` may reallocate as it grows.
        entry_by_id.emplace(std::string(*id), entries.size());
      }
      // This move must come after the lookups above, since `id` is a view into the block.
      entry.block = std::move(block);
      entries.push_back(std::move(entry));
    }
    // Blocks with a known execution come first, in the order of the executions given, and the rest
    // follow by position. With executions e1 and e2, blocks found as x, e2, e1 end up as e1, e2,
    // x.
    std::stable_sort(entries.begin(), entries.end(), [](const MergeEntry& a, const MergeEntry& b) {
      if (a.has_execution != b.has_execution) return a.has_execution;
      if (a.has_execution && a.execution_index != b.execution_index) return a.execution_index < b.execution_index;
      return a.position < b.position;
    });
    row.blocks = std::move(others);
    for (auto& entry : entries) row.blocks.push_back(std::move(entry.block));
  }
}

}  // namespace zarvo::runtime::projection
