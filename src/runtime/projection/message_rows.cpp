/*
 * Builds the rows a conversation page shows from stored output items, tool executions, waits,
 * resume markers and older rows. Items and markers become rows, tool blocks are handed to the rows
 * of their run, failed and cancelled runs get their outcome, and neighbouring rows of one run are
 * joined. Waits, merged tool blocks and the blocks of descendant runs follow, then the last sort
 * and the keys, which depend on row order. A descendant run passes through much the same steps but
 * ends as a flat list of blocks. Lookup maps point into the input records, so these must outlive
 * the build.
 */
#include "runtime/projection/message_rows.h"

#include <algorithm>
#include <limits>
#include <map>
#include <type_traits>

#include <fmt/format.h>

#include "commands/runtime/wait_projection.h"
#include "runtime/projection/attachments.h"
#include "runtime/projection/block_order.h"
#include "runtime/projection/call_pairing.h"
#include "runtime/projection/content_text.h"
#include "runtime/projection/imported_runs.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/run_views.h"
#include "runtime/store/output_items.h"

namespace zarvo::runtime::projection {
namespace {

namespace cr = commands::runtime;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kDefaultWaitText = "Waiting for your reply before the run can continue.";

std::int64_t sat_add(std::int64_t a, std::int64_t b) { return cr::saturating_add(a, b); }
// A product that overflows has no zero operand, so the signs alone tell which end to stop at:
// unlike signs give the minimum, like signs the maximum.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : kMax;
  return out;
}

bool is_user(const UiMessageRowProjection& row) { return row.role == "user"; }

// Tool blocks of one run, with the earliest time and the lowest turn among its shown executions;
// both place the row if the run needs one for its tools alone.
struct ToolBlockGroup {
  std::string first_created_at;
  std::int64_t first_turn = 0;
  std::vector<Json> blocks;
};

// Waits by the execution that caused them and by run. The values point into the span given to
// build_maps, which must stay in place while the maps are in use.
struct Maps {
  WaitsByExecutionId wait_by_source;
  std::unordered_map<std::string, const RunWaitRecord*> wait_by_run;
};

Maps build_maps(std::span<const RunWaitRecord> waits) {
  Maps m;
  for (const auto& w : waits) {
    // Of several waits with the same execution or run the last in the input wins, so the order of
    // the span decides which one the rows show.
    if (w.source_tool_execution_id) m.wait_by_source[*w.source_tool_execution_id] = &w;
    m.wait_by_run[w.run_id] = &w;
  }
  return m;
}

// A partial answer salvaged from a broken attempt stands only until a later
// answer of its run takes its place: the page shows the retry's answer, not
// both.
bool superseded(const OutputItemRecord& item,
                const std::unordered_map<std::string_view, const OutputItemRecord*>& newest_answer) {
  // A whole answer is never superseded. An interrupted one stays only if it is the very record
  // held as its run's newest answer; if the run has no such record, the interrupted item is left
  // out as well.
  if (!store::is_interrupted_output_item(item)) return false;
  auto it = newest_answer.find(item.run_id);
  return it == newest_answer.end() || it->second != &item;
}

bool child_item_shown(const OutputItemRecord& item) { return item.type == "message" && item.role != "user"; }

// Meant for maps whose values are pointers, as a missing key answers null. A key stored with a
// null value looks the same as a missing one.
template <class Map>
auto find_or_null(const Map& map, const std::string& key) -> typename Map::mapped_type {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// When the run ended, or its last update while no completion time is stored.
std::string run_time(const RunRecord& run) { return run.completed_at ? *run.completed_at : run.updated_at; }

void add_order(Json& block, std::optional<std::string_view> created_at, std::optional<std::int64_t> sequence,
               std::int64_t part) {
  set_block_order_keys(block, created_at, sequence, part);
}

// Common base of the rows made for a run itself instead of for one of its items; the callers add
// blocks, waits and the finish reason.
UiMessageRowProjection run_row(const RunRecord& run, std::string id, std::string created_at, std::int64_t sequence) {
  UiMessageRowProjection row;
  // Copied here and moved on the next line; in the other order the row would be left without its
  // id.
  row.id = id;
  row.ui_key = std::move(id);
  row.role = "assistant";
  row.status = row_status_for_run(run);
  row.created_at = std::move(created_at);
  row.run_id = run.id;
  row.agent_id = run.target_agent_id;
  row.agent_name = run_display_name(run);
  row.sequence = sequence;
  row.source = cr::ThreadSummarySource::Native;
  row.message_id = run.initiating_message_id;
  row.root_run_id = run.root_run_id;
  row.updated_at = run.updated_at;
  row.lineage = cr::LineageProjection{run.parent_run_id, run.id};
  return row;
}

// The message and the code fall back one by one: an error object with a message but no string code
// keeps its message and takes the default code. The id depends on the run alone, which lets
// attach_run_error_to_row see that the error is shown already.
Json build_run_error_block(const RunRecord& run) {
  std::string message = "The run failed.";
  std::string code = "runtime_execution_failed";
  if (run.error) {
    if (auto m = text_of(member(*run.error, "message"))) message = std::string(*m);
    if (auto c = text_of(member(*run.error, "code"))) code = std::string(*c);
  }
  Json block{{"id", "error:" + run.id}, {"type", "error"}, {"title", "Run failed"},
             {"message", message},      {"code", code},     {"summary", message}};
  add_block_lineage(block, run);
  // A turn takes a span of 1000 sequence numbers and the outcome sits at its end: after 3 turns
  // the error gets 3 * 1000 + 999 = 3999. Saturation keeps a huge turn count from wrapping to a
  // negative place.
  add_order(block, run_time(run), sat_add(sat_mul(run.turn_count, 1000), 999), 0);
  return block;
}

UiMessageRowProjection build_tool_row(const RunRecord& run, ToolBlockGroup group, const RunWaitRecord* wait) {
  // Tool rows sit in the middle of their first turn: a group starting in turn 2 gets 2500, before
  // a wait row of that turn at 2750 and its outcome at 2999. This decides only among rows with the
  // same creation time.
  auto row = run_row(run, "tool_row:" + run.id, group.first_created_at, sat_add(sat_mul(group.first_turn, 1000), 500));
  row.blocks = std::move(group.blocks);
  if (wait) row.waiting_on = build_waiting_on(*wait);
  return row;
}

// Used for a failed run that has no row but the user's. The row and its block get the same time
// and sequence; the token comes from the message that started the run.
UiMessageRowProjection build_error_row(const RunRecord& run, std::optional<std::string> client_token) {
  auto row = run_row(run, "error_row:" + run.id, run_time(run), sat_add(sat_mul(run.turn_count, 1000), 999));
  row.client_token = std::move(client_token);
  row.blocks = {build_run_error_block(run)};
  row.finish_reason = "error";
  return row;
}

UiMessageRowProjection build_cancelled_row(const RunRecord& run, std::optional<std::string> client_token) {
  auto row = run_row(run, "cancelled_row:" + run.id, run_time(run), sat_add(sat_mul(run.turn_count, 1000), 999));
  row.client_token = std::move(client_token);
  row.text = cancellation_message_text(run);
  // The block repeats the row's text, so that the text is there for readers of either; the row's
  // text must be set first.
  Json block{{"id", "cancelled:" + run.id}, {"type", "text"}, {"content", row.text}, {"streaming", false}};
  add_block_lineage(block, run);
  add_order(block, run_time(run), sat_add(sat_mul(run.turn_count, 1000), 999), 0);
  row.blocks = {std::move(block)};
  row.finish_reason = "cancelled";
  return row;
}

Json build_wait_block(const RunWaitRecord& wait, const RunRecord* run) {
  std::string text = wait.description ? *wait.description : std::string(kDefaultWaitText);
  Json block{{"id", "wait_activity:" + wait.id}, {"type", "thinking"}, {"title", "Waiting for reply"},
             {"status", "done"}, {"content", text}, {"summary", text}};
  // Without a run only the lineage is left out; the block still stands, placed by the time of the
  // wait.
  if (run) add_block_lineage(block, *run);
  add_order(block, wait.created_at, std::nullopt, 0);
  return block;
}

void attach_run_error_to_row(UiMessageRowProjection& row, const RunRecord& run) {
  Json block = build_run_error_block(run);
  // Status and finish reason are set before the search for an existing error block, so a row that
  // shows the error already still takes on the failed state.
  row.status = row_status_for_run(run);
  row.finish_reason = "error";
  for (const auto& b : row.blocks) {
    if (member(b, "id") && *member(b, "id") == block["id"]) return;
  }
  std::string created_at = run_time(run);
  std::int64_t sequence, part;
  if (!row.blocks.empty()) {
    std::optional<std::string> greatest;
    // The greatest time, sequence and part are sought separately and may come from different
    // blocks; together they place the error behind all of them. Blocks with sequences 2003 and
    // 2001 and parts 0 and 4 give the error sequence 2004 and part 5.
    std::int64_t max_seq = 0, max_part = 0;
    bool first = true;
    for (const auto& b : row.blocks) {
      if (auto c = text_of(member(b, kOrderCreatedAt)); c && (!greatest || *c > *greatest)) greatest = std::string(*c);
      auto s = block_order_int(b, kOrderSequence).value_or(0);
      auto p = block_order_int(b, kOrderPartIndex).value_or(0);
      // The first block sets the maximum outright. Starting from 0 instead would lift a row whose
      // numbers are all negative.
      max_seq = first ? s : std::max(max_seq, s);
      max_part = first ? p : std::max(max_part, p);
      first = false;
    }
    // The run may have ended before the newest block was stamped; the later of the two times keeps
    // the error from sorting ahead of that block. Times are compared as text.
    if (greatest && *greatest > created_at) created_at = *greatest;
    sequence = sat_add(max_seq, 1);
    part = sat_add(max_part, 1);
  } else {
    // Without blocks there is nothing to follow, so the place comes from the turn count: 3 turns
    // give sequence 3001, part 1.
    sequence = sat_add(sat_mul(run.turn_count, 1000), 1);
    part = 1;
  }
  // Replaces the place that build_run_error_block gave, which looks at the run alone and not at
  // the blocks of this row.
  set_block_order_keys(block, created_at, sequence, part);
  row.blocks.push_back(std::move(block));
}

std::optional<std::string> client_token_for_run(const RunRecord& run, std::span<const OutputItemRecord> items) {
  // The token is found through the item that started the run. A run without such a message, an
  // item not in the span, or a payload without a string token gives none.
  if (!run.initiating_message_id) return std::nullopt;
  for (const auto& item : items) {
    if (item.id != *run.initiating_message_id) continue;
    if (!item.provider_payload) return std::nullopt;
    if (auto t = text_of(member(*item.provider_payload, "clientToken"))) return std::string(*t);
    return std::nullopt;
  }
  return std::nullopt;
}

// The id of a block of a call, none for any other block.
std::optional<std::string_view> tool_interaction_id(const Json& block) {
  if (text_of(member(block, "type")) != "tool_interaction") return std::nullopt;
  return text_of(member(block, "id"));
}

// Ids are copied, not viewed, because the rows' blocks are moved and grow while the set is in use.
std::unordered_set<std::string> collect_tool_interaction_ids(const std::vector<UiMessageRowProjection>& rows) {
  std::unordered_set<std::string> ids;
  for (const auto& row : rows) {
    for (const auto& b : row.blocks) {
      if (auto id = tool_interaction_id(b)) ids.emplace(*id);
    }
  }
  return ids;
}

void drop_known(std::vector<Json>& blocks, const std::unordered_set<std::string>& known) {
  // Blocks without a string id stay: they cannot be matched with a shown call.
  std::erase_if(blocks, [&](const Json& b) {
    auto id = text_of(member(b, "id"));
    return id && known.contains(std::string(*id));
  });
}

}  // namespace

// A row that shows files is not empty: the files a tool result carries
// (sandbox outputs) reach the answer only through its row.
void drop_empty_rows(std::vector<UiMessageRowProjection>& rows) {
  std::erase_if(rows, [](const UiMessageRowProjection& r) {
    return !(is_user(r) || r.waiting_on || !r.blocks.empty() || !r.attachments.empty() || !is_blank(r.text));
  });
}

// Merged in place: the rows stay in their vector, so that no second one is
// allocated and filled for every build.
void merge_same_run_rows(std::vector<UiMessageRowProjection>& rows) {
  // Rows before kept are finished, and kept never passes at, so a row is written only where the
  // old one has been read. For two rows of run A and one of run B, the second is folded into the
  // first, B moves from place 2 to 1, and the tail is cut off.
  std::size_t kept = 0;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    auto& row = rows[at];
    if (kept > 0) {
      auto& prev = rows[kept - 1];
      // Only neighbours are joined. A user row between two rows of the same run keeps them apart,
      // so rows must be in display order before this; rows without a run are never joined.
      if (!is_user(row) && row.run_id && !is_user(prev) && prev.run_id == row.run_id) {
        // The run speaks as its first assistant row: a tool result shown
        // first (the answer to a question put to the user) must not make the
        // model's answer a tool's.
        if (prev.role != "assistant" && row.role == "assistant") prev.role = row.role;
        // Two texts are joined with an empty line between them; a blank one adds nothing, so no
        // stray line breaks appear.
        if (is_blank(prev.text)) prev.text = std::move(row.text);
        else if (!is_blank(row.text)) prev.text = prev.text + "\n\n" + row.text;
        for (auto& a : row.attachments) prev.attachments.push_back(std::move(a));
        for (auto& b : row.blocks) prev.blocks.push_back(std::move(b));
        // The later row tells the state the run ended in, so its status and update time win, while
        // its finish reason wins only if it has one. Id, creation time and an existing wait or
        // message id stay those of the first row, which keeps its place in the thread.
        prev.status = std::move(row.status);
        prev.updated_at = std::move(row.updated_at);
        if (row.finish_reason) prev.finish_reason = std::move(row.finish_reason);
        prev.sequence = std::min(prev.sequence, row.sequence);
        if (!prev.waiting_on) prev.waiting_on = std::move(row.waiting_on);
        if (!prev.message_id) prev.message_id = std::move(row.message_id);
        continue;
      }
    }
    // The test avoids moving a row onto itself, which could empty its strings and vectors.
    if (kept != at) rows[kept] = std::move(row);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
}

namespace {

void add_wait_rows(std::vector<UiMessageRowProjection>& rows, const RunsById& runs_by_id,
                   const std::unordered_map<std::string, const RunWaitRecord*>& wait_by_run) {
  std::vector<const RunWaitRecord*> waits;
  for (const auto& [run_id, wait] : wait_by_run) waits.push_back(wait);
  // The map gives waits in no fixed order, and new rows are appended in the order of this loop;
  // sorting by time and then id makes the outcome the same for every build.
  std::sort(waits.begin(), waits.end(), [](const RunWaitRecord* a, const RunWaitRecord* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return a->id < b->id;
  });
  for (const RunWaitRecord* wait : waits) {
    const RunRecord* run = find_or_null(runs_by_id, wait->run_id);
    // The map has one wait for a run, the last in the input. If that one is answered or of another
    // kind, the run gets no wait block here, even if an earlier wait is still pending.
    if (!run || wait->status != "pending" || wait->kind != "human_reply") continue;
    Json block = build_wait_block(*wait, run);
    UiMessageRowProjection* target = nullptr;
    // Searched from the end, so the wait shows on the run's last row that is not the user's, where
    // the run stopped.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (!is_user(*it) && it->run_id == wait->run_id) {
        target = &*it;
        break;
      }
    }
    if (target) {
      // A block with this id is not added twice, but the row's waiting state is still filled in if
      // it has none.
      bool present = false;
      for (const auto& b : target->blocks) present = present || (member(b, "id") && *member(b, "id") == block["id"]);
      if (!present) target->blocks.push_back(std::move(block));
      if (!target->waiting_on) target->waiting_on = build_waiting_on(*wait);
    } else {
      // With nothing of the run to attach to, the wait gets a row of its own at 750 in the turn: 2
      // turns give 2750, between tools at 2500 and an outcome at 2999.
      auto row = run_row(*run, "wait_row:" + wait->id, wait->created_at,
                         sat_add(sat_mul(run->turn_count, 1000), 750));
      row.blocks = {std::move(block)};
      row.waiting_on = build_waiting_on(*wait);
      rows.push_back(std::move(row));
    }
  }
}

// Tool blocks of executions, grouped by run (step 3 of the row building).
std::unordered_map<std::string, ToolBlockGroup> build_tool_groups(std::span<const ToolExecutionRecord> executions,
                                                                  const Maps& maps, const RunsById& runs_by_id,
                                                                  const RunRecord* only_run) {
  std::unordered_map<std::string, ToolBlockGroup> groups;
  for (const auto& e : executions) {
    const RunWaitRecord* wait = find_or_null(maps.wait_by_source, e.id);
    // Hidden calls are skipped before a group is made, so a run with nothing but hidden calls has
    // no group and gets no tool row.
    if (is_hidden_tool_call(e.tool_name, wait)) continue;
    auto [it, inserted] = groups.try_emplace(e.run_id);
    auto& group = it->second;
    // A new group starts from its first execution; the initial empty time and turn 0 would
    // otherwise win every comparison below.
    if (inserted) {
      group.first_created_at = e.created_at;
      group.first_turn = e.turn;
    } else {
      if (e.created_at < group.first_created_at) group.first_created_at = e.created_at;
      group.first_turn = std::min(group.first_turn, e.turn);
    }
    // A caller that builds a single run passes it directly; otherwise the run is looked up and may
    // be null.
    const RunRecord* run = only_run ? only_run : find_or_null(runs_by_id, e.run_id);
    group.blocks.push_back(build_tool_block_from_execution(e, run, wait));
  }
  return groups;
}

// Hands each row its run's tool blocks but those of calls the rows show
// already; answers the ids of the calls the rows show after it.
std::unordered_set<std::string> hand_tool_groups(std::vector<UiMessageRowProjection>& rows,
                                                 std::unordered_map<std::string, ToolBlockGroup>& groups,
                                                 const Maps& maps, std::unordered_set<std::string>& handed,
                                                 bool skip_user_rows) {
  // Taken once before any block is handed out. Blocks are dropped only against what the rows
  // showed at the start, and the set returned grows with the handed ones, so that a later tool row
  // does not repeat them.
  const auto known = collect_tool_interaction_ids(rows);
  auto shown = known;
  for (auto& row : rows) {
    if ((skip_user_rows && is_user(row)) || !row.run_id) continue;
    auto it = groups.find(*row.run_id);
    // Marked even if the run has no group, since the mark says that the run has a row able to take
    // its tools. The caller makes tool rows only for unmarked runs.
    handed.insert(*row.run_id);
    if (it == groups.end()) continue;
    // The blocks are moved out before the entry is erased. With the entry gone, the first suitable
    // row of a run takes all its tools and later rows of that run find none.
    auto blocks = std::move(it->second.blocks);
    groups.erase(it);
    drop_known(blocks, known);
    // If every block was known already, the row is left as it is, its waiting state included.
    if (blocks.empty()) continue;
    for (auto& b : blocks) {
      if (auto id = tool_interaction_id(b)) shown.emplace(*id);
      row.blocks.push_back(std::move(b));
    }
    if (!row.waiting_on) {
      if (const RunWaitRecord* w = find_or_null(maps.wait_by_run, *row.run_id)) row.waiting_on = build_waiting_on(*w);
    }
  }
  return shown;
}

}  // namespace

std::unordered_set<std::string> runs_with_user_message(std::span<const RunRecord> runs,
                                                       std::span<const OutputItemRecord> items) {
  // Views of the item ids, which is enough because the set is used only during this call, while
  // the items are alive.
  std::unordered_set<std::string_view> user_items;
  for (const auto& item : items) {
    if (item.type == "message" && item.role == "user") user_items.insert(item.id);
  }
  return runs_with_user_message(runs, user_items);
}

std::unordered_set<std::string> runs_with_user_message(std::span<const RunRecord> runs,
                                                       const std::unordered_set<std::string_view>& user_message_ids) {
  std::unordered_set<std::string> out;
  // Once a run so far was started by a user message, every later complete
  // run may be regenerated: one pass, not a look back from each run.
  bool started = false;
  for (const auto& run : runs) {
    // Runs must come oldest first. If the second of three runs was started by a user message and
    // all are complete, the result has the second and the third but not the first.
    started = started || (run.initiating_message_id && user_message_ids.contains(*run.initiating_message_id));
    if (started && row_status_for_run(run) == "complete") out.insert(run.id);
  }
  return out;
}

WaitingOnProjection build_waiting_on(const RunWaitRecord& wait) {
  return WaitingOnProjection{wait.id, cr::wait_title(wait.description, wait.kind), cr::wait_kind_from_stored(wait.kind)};
}

UiMessageRowProjection build_message_row(const OutputItemRecord& item, const RunRecord* run,
                                         const RunWaitRecord* pending_wait,
                                         const std::unordered_set<std::string>& regenerable_runs,
                                         const CallPairing* calls, const WaitsByExecutionId& waits_by_execution_id,
                                         std::vector<std::string>* calls_looked_up) {
  // Turns one stored item into a row. The run may be null: the row is then complete, carries no
  // agent and offers no actions, and takes its update time from the item's creation.
  UiMessageRowProjection row;
  row.id = item.id;
  row.message_id = item.id;
  row.ui_key = "row:" + item.id;
  row.role = item.role ? *item.role : "assistant";
  if (item.provider_payload) {
    if (auto t = text_of(member(*item.provider_payload, "clientToken"))) row.client_token = std::string(*t);
  }
  row.status = run ? std::string(row_status_for_run(*run)) : "complete";
  row.created_at = item.created_at;
  row.sequence = item.sequence;
  row.run_id = item.run_id;
  row.source = cr::ThreadSummarySource::Native;
  if (item.content) {
    row.text = extract_row_text(*item.content);
    for (auto& a : extract_tool_output_parts(*item.content)) row.attachments.push_back(std::move(a));
    // The context only borrows: content, pairing and waits must live until the blocks are built.
    // The pairing must already be finished, as blocks take the ids and results of calls from it.
    ContentContext ctx;
    ctx.prefix = item.id;
    ctx.content = &*item.content;
    ctx.run = run;
    ctx.active = run_is_live(run);
    ctx.sequence = item.sequence;
    ctx.calls = calls;
    ctx.waits = &waits_by_execution_id;
    ctx.calls_looked_up = calls_looked_up;
    row.blocks = build_blocks_from_content(ctx);
  }
  if (run && run->status == "cancelled") row.finish_reason = "cancelled";
  if (run) {
    row.agent_id = run->target_agent_id;
    row.agent_name = run_display_name(*run);
    row.root_run_id = run->root_run_id;
  }
  row.updated_at = run ? run->updated_at : item.created_at;
  // A user's message waits for nothing, so the wait goes only to rows of other roles.
  if (pending_wait && row.role != "user") row.waiting_on = build_waiting_on(*pending_wait);
  row.lineage = cr::LineageProjection{run ? run->parent_run_id : std::nullopt, item.run_id};
  // Actions are offered only once the run is complete. A user row branches from the item itself,
  // any other from the run, and only the latter can be regenerated, if its run is in the given
  // set.
  if (run && row.status == "complete") {
    auto& actions = row.actions.emplace();
    if (row.role == "user") {
      actions.branch = cr::UiMessageRowBranchAction{{cr::UiMessageRowActionTargetKind::OutputItem, item.id}, true};
    } else {
      actions.branch = cr::UiMessageRowBranchAction{{cr::UiMessageRowActionTargetKind::Run, run->id}, false};
      if (regenerable_runs.contains(run->id)) {
        actions.regenerate = cr::UiMessageRowRegenerateAction{{cr::UiMessageRowActionTargetKind::Run, run->id}};
      }
    }
  }
  return row;
}

UiMessageRowProjection build_manual_resume_row(const ManualResumeMarker& marker, const RunRecord* run) {
  UiMessageRowProjection row;
  row.id = marker.id;
  row.ui_key = "row:" + marker.id;
  row.role = "user";
  row.status = "complete";
  row.created_at = row.updated_at = marker.created_at;
  row.text = "Continue.";
  // The text is wrapped as a content part so that its block is built on the same path as that of a
  // stored message. Content and the empty waits are locals that the context points to, so they
  // must outlive the call that builds the blocks.
  const Json content = Json::array({Json{{"type", "text"}, {"text", "Continue."}}});
  const WaitsByExecutionId no_waits;
  ContentContext ctx;
  ctx.prefix = marker.id;
  ctx.content = &content;
  ctx.run = run;
  ctx.created_at = marker.created_at;
  ctx.sequence = 0;
  ctx.waits = &no_waits;
  row.blocks = build_blocks_from_content(ctx);
  row.run_id = marker.run_id;
  if (run) {
    row.agent_id = run->target_agent_id;
    row.agent_name = run_display_name(*run);
    row.root_run_id = run->root_run_id;
  }
  row.sequence = 0;
  // The source also matters for keys: walk_row_ui_keys leaves rows with this source alone, so the
  // key set above is the final one.
  row.source = cr::ThreadSummarySource::Legacy;
  row.lineage = cr::LineageProjection{run ? run->parent_run_id : std::nullopt, marker.run_id};
  return row;
}

void sort_rows(std::vector<UiMessageRowProjection>& rows) {
  // Time comes first, compared as text, then sequence, then id, so rows with equal times still
  // have one fixed order.
  auto less = [](const UiMessageRowProjection& a, const UiMessageRowProjection& b) {
    if (int c = a.created_at.compare(b.created_at)) return c < 0;
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.id < b.id;
  };
  // Rows mostly arrive in order already; otherwise sort positions and move
  // each row once instead of moving whole rows through the merge sort.
  if (std::is_sorted(rows.begin(), rows.end(), less)) return;
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The comparison reads the rows by position while they stay in place; they may be moved only
  // after the sort is done.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(rows[a], rows[b]); });
  std::vector<UiMessageRowProjection> sorted;
  sorted.reserve(rows.size());
  for (auto i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

namespace {

// Gives each row its key, or with rows that have theirs (const rows) only
// leaves the state they leave.
template <class Row>
void walk_row_ui_keys(std::span<Row> rows, const RunsById& runs_by_id, RowUiKeyState& state) {
  // Rows that have keys are const and only read. The walk still counts and records them, so that
  // rows added later continue where these stopped.
  constexpr bool kGiven = std::is_const_v<Row>;
  struct TurnEntry {
    std::string_view created_at;  // the row's, which outlives the walk
    std::int64_t sequence;
    std::string key;
  };
  auto& turn_by_row = state.turn_by_row;
  auto& used = state.used;
  auto& base_counts = state.base_counts;
  // Sized once for the rows: a long thread's tables otherwise grow through
  // a rehash of every entry again and again.
  turn_by_row.reserve(turn_by_row.size() + rows.size());
  used.reserve(used.size() + rows.size());
  base_counts.reserve(base_counts.size() + rows.size());
  // By the rows' own run ids, which outlive the walk.
  std::unordered_map<std::string_view, std::vector<TurnEntry>> turns_by_run;
  turns_by_run.reserve(rows.size());
  // All user rows are gathered before any answer gets a key, so an answer finds its turn even if
  // its row comes before the user's. A client token gives a key that does not depend on the row's
  // id.
  for (const auto& row : rows) {
    if (!is_user(row)) continue;
    std::string key = row.client_token && !row.client_token->empty() ? "turn:" + *row.client_token : "user:" + row.id;
    turn_by_row[row.id] = key;
    if (row.run_id) turns_by_run[*row.run_id].push_back({row.created_at, row.sequence, std::move(key)});
  }
  // A key in use gets the row's id added: a second turn:abc for row r7 becomes turn:abc:r7. The
  // final form is recorded too, so that later rows avoid it.
  auto unique = [&](std::string candidate, const std::string& row_id) {
    if (!used.insert(candidate).second) {
      candidate += ':';
      candidate += row_id;
      used.insert(candidate);
    }
    return candidate;
  };
  for (auto& row : rows) {
    // Keys of older rows are fixed when the rows are built; they are only recorded, so that no new
    // key equals one seen before.
    if (row.source == cr::ThreadSummarySource::Legacy) {
      used.insert(row.ui_key);
      continue;
    }
    if (is_user(row)) {
      if constexpr (kGiven) {
        used.insert(row.ui_key);
      } else {
        auto it = turn_by_row.find(row.id);
        row.ui_key = unique((it != turn_by_row.end() ? it->second : "user:" + row.id) + ":user", row.id);
      }
      continue;
    }
    std::string base;
    // An answer takes its base from its turn. With user messages in the run it is the last at or
    // before the row: turns at 10:00 and 10:05 give a row of 10:03 the first one. If all are
    // later, the first is used. Without any, the message that started the run is tried, then the
    // run's own id.
    if (!row.run_id) {
      base = "row:" + row.id;
    } else if (auto t = turns_by_run.find(*row.run_id); t != turns_by_run.end() && !t->second.empty()) {
      // Keeps the last match, which is the latest turn only because the rows arrive sorted.
      const TurnEntry* chosen = nullptr;
      for (const auto& entry : t->second) {
        if (entry.created_at < row.created_at || (entry.created_at == row.created_at && entry.sequence <= row.sequence)) {
          chosen = &entry;
        }
      }
      base = chosen ? chosen->key : t->second.front().key;
    } else {
      const RunRecord* run = find_or_null(runs_by_id, *row.run_id);
      std::optional<std::string> key;
      if (run && run->initiating_message_id) {
        if (auto it = turn_by_row.find(*run->initiating_message_id); it != turn_by_row.end()) key = it->second;
      }
      base = key ? *key : "run:" + *row.run_id;
    }
    // Counted before the base is moved away below. Three answers of turn:abc get turn:abc,
    // turn:abc:1 and turn:abc:2; the numbers follow row order, so keys are given after the last
    // sort.
    auto n = base_counts[base]++;
    if constexpr (kGiven) {
      used.insert(row.ui_key);
    } else {
      row.ui_key = unique(n == 0 ? std::move(base) : fmt::format("{}:{}", base, n), row.id);
    }
  }
}

}  // namespace

// The state is carried on, not reset, so rows added to a thread get keys that do not clash with
// those given before.
void assign_row_ui_keys(std::span<UiMessageRowProjection> rows, const RunsById& runs_by_id, RowUiKeyState& state) {
  walk_row_ui_keys(rows, runs_by_id, state);
}

RowUiKeyState row_ui_key_state(std::span<const UiMessageRowProjection> rows, const RunsById& runs_by_id) {
  // Rebuilds the state from finished rows without changing them; a following assign_row_ui_keys
  // can then number new rows as if all had been walked in one go.
  RowUiKeyState state;
  walk_row_ui_keys(rows, runs_by_id, state);
  return state;
}

void assign_row_ui_keys(std::vector<UiMessageRowProjection>& rows, const RunsById& runs_by_id) {
  RowUiKeyState state;
  assign_row_ui_keys(std::span<UiMessageRowProjection>(rows), runs_by_id, state);
}

std::vector<UiMessageRowProjection> build_thread_rows(ThreadRowInputs in) {
  const RunsById& runs_by_id = *in.runs_by_id;
  const Maps maps = build_maps(in.waits);
  std::unordered_set<std::string> own_regenerable;
  // Worked out here only if the caller brings no set of its own; the local set outlives the
  // reference bound to one of the two below.
  if (!in.regenerable_runs) own_regenerable = runs_with_user_message(in.runs, in.items);
  const auto& regenerable = in.regenerable_runs ? *in.regenerable_runs : own_regenerable;
  auto groups = build_tool_groups(in.executions, maps, runs_by_id, nullptr);

  std::unordered_map<std::string, const RunRecord*> own_runs;
  for (const auto& r : in.runs) own_runs[r.id] = &r;

  std::vector<UiMessageRowProjection> rows;
  rows.reserve(in.items.size() + in.markers.size() + in.legacy_rows.size() + 4);
  std::unordered_map<std::string_view, const OutputItemRecord*> newest_answer;
  // A later item of the same run replaces the earlier, so items must come oldest first for the
  // entry to be the newest answer. The loop must end before superseded is asked about any item.
  for (const auto& item : in.items) {
    if (item.type == "message" && item.role == "assistant") newest_answer[item.run_id] = &item;
  }
  // The calls of every item built, the descendants' too, paired at once:
  // their turns and ids are the thread's to tell.
  CallPairing pairing;
  for (const auto& item : in.items) {
    if (item.type == "message" && !superseded(item, newest_answer)) pairing.add_item(item);
  }
  {
    // Items of descendants count only if their run is among those given, the same ones whose
    // blocks are built further down.
    std::unordered_set<std::string_view> children;
    for (const auto& child : in.descendants.runs) children.insert(child.id);
    for (const auto& item : in.descendants.items) {
      if (child_item_shown(item) && children.contains(item.run_id)) pairing.add_item(item);
    }
  }
  pairing.add_executions(in.executions);
  pairing.add_executions(in.descendants.executions);
  {
    // Older messages show their calls under their call ids.
    std::unordered_set<std::string> taken;
    for (const auto& row : in.legacy_rows) {
      for (const auto& b : row.blocks) {
        if (auto id = text_of(member(b, "id")); id && text_of(member(b, "type")) == "tool_interaction") taken.emplace(*id);
      }
    }
    // Runs after all items and executions are added and before the first row is built, since every
    // row reads its call ids from the result. The ids shown by older rows are passed in as taken.
    pairing.pair(taken);
  }
  std::vector<std::string> calls;
  for (const auto& item : in.items) {
    if (item.type != "message" || superseded(item, newest_answer)) continue;
    const RunRecord* run = find_or_null(own_runs, item.run_id);
    const RunWaitRecord* wait = run ? find_or_null(maps.wait_by_run, run->id) : nullptr;
    // One buffer serves all items and is emptied each time; otherwise calls of an earlier item
    // would be listed under the run of this one.
    calls.clear();
    rows.push_back(build_message_row(item, run, wait, regenerable, &pairing, maps.wait_by_source,
                                     in.calls_looked_up ? &calls : nullptr));
    if (!calls.empty()) {
      auto& of_run = (*in.calls_looked_up)[item.run_id];
      of_run.insert(of_run.end(), calls.begin(), calls.end());
    }
  }
  for (const auto& marker : in.markers) {
    rows.push_back(build_manual_resume_row(marker, find_or_null(runs_by_id, marker.run_id)));
  }
  std::unordered_set<std::string> handed;
  {
    // User rows are passed over, so a run with only its user's message is not marked as handed and
    // gets a tool row below. The returned ids include the blocks just handed out.
    const auto known = hand_tool_groups(rows, groups, maps, handed, true);
    for (const auto& run : in.runs) {
      if (handed.contains(run.id)) continue;
      auto it = groups.find(run.id);
      if (it == groups.end()) continue;
      auto group = std::move(it->second);
      groups.erase(it);
      drop_known(group.blocks, known);
      if (group.blocks.empty()) continue;
      rows.push_back(build_tool_row(run, std::move(group), find_or_null(maps.wait_by_run, run.id)));
    }
  }
  // Must come before the outcomes, which look for a run's last row from the end, and before the
  // merge, which joins neighbours only.
  sort_rows(rows);
  // Tool rows count here as well: a failed run that shows nothing but tools gets its error on that
  // row instead of a row of its own.
  std::unordered_set<std::string> with_assistant_rows;
  for (const auto& row : rows) {
    if (!is_user(row) && row.run_id) with_assistant_rows.insert(*row.run_id);
  }
  for (const auto& run : in.runs) {
    if (run.status == "failed") {
      if (with_assistant_rows.contains(run.id)) {
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
          if (!is_user(*it) && it->run_id == run.id) {
            attach_run_error_to_row(*it, run);
            break;
          }
        }
      } else {
        rows.push_back(build_error_row(run, client_token_for_run(run, in.items)));
      }
    } else if (run.status == "cancelled" && !with_assistant_rows.contains(run.id)) {
      rows.push_back(build_cancelled_row(run, client_token_for_run(run, in.items)));
    }
  }
  // Older rows join after the outcomes are settled and are placed by the last sort. They are moved
  // out of the inputs, which this function holds by value.
  for (auto& legacy : in.legacy_rows) rows.push_back(std::move(legacy));
  // Empty rows go first, because one left between two rows of the same run could keep them from
  // being joined. Waits are added after the merge, to the row that remains.
  drop_empty_rows(rows);
  merge_same_run_rows(rows);
  add_wait_rows(rows, runs_by_id, maps.wait_by_run);
  merge_row_tool_blocks(rows, in.executions, in.thread_has_executions);
  link_child_run_status(rows, runs_by_id);

  std::vector<ImportedRunBlocks> imported;
  for (const auto& child : in.descendants.runs) {
    std::vector<OutputItemRecord> items;
    std::vector<ToolExecutionRecord> executions;
    std::vector<RunWaitRecord> waits;
    for (const auto& i : in.descendants.items) {
      if (i.run_id == child.id) items.push_back(i);
    }
    for (const auto& e : in.descendants.executions) {
      if (e.run_id == child.id) executions.push_back(e);
    }
    for (const auto& w : in.descendants.waits) {
      if (w.run_id == child.id) waits.push_back(w);
    }
    // Each descendant is built from its own records alone but with the thread's pairing, so that
    // its calls keep the ids settled for the whole thread. Runs without any block are not
    // imported.
    auto blocks = build_child_run_blocks(child, items, executions, waits, &pairing);
    if (!blocks.empty()) imported.push_back({child.root_run_id, child.id, std::move(blocks)});
  }
  import_descendant_run_rows(rows, std::move(imported), runs_by_id);
  // Run a second time because the import has added blocks that the first pass could not see.
  link_child_run_status(rows, runs_by_id);
  // Blocks are sorted after the last ones have been added, rows after that, and keys come at the
  // very end because they are numbered by row order.
  sort_row_blocks(rows);
  sort_rows(rows);
  assign_row_ui_keys(rows, runs_by_id);
  return rows;
}

std::vector<Json> build_child_run_blocks(const RunRecord& run, std::span<const OutputItemRecord> items,
                                         std::span<const ToolExecutionRecord> executions,
                                         std::span<const RunWaitRecord> waits, const CallPairing* calls) {
  // The same steps as for a thread, for one run: no markers, older rows or regeneration, and user
  // messages are left out, as the result is shown inside another run's row.
  const Maps maps = build_maps(waits);
  // A map of this run alone lets the shared helpers work unchanged; it points to the caller's
  // record.
  const RunsById only{{run.id, &run}};
  auto groups = build_tool_groups(executions, maps, only, &run);
  const std::unordered_set<std::string> no_regenerate;
  const RunWaitRecord* wait = find_or_null(maps.wait_by_run, run.id);
  std::vector<UiMessageRowProjection> rows;
  for (const auto& item : items) {
    if (!child_item_shown(item)) continue;
    rows.push_back(build_message_row(item, &run, wait, no_regenerate, calls, maps.wait_by_source));
  }
  std::unordered_set<std::string> handed;
  const auto known = hand_tool_groups(rows, groups, maps, handed, false);
  // The group is still here only if no row of the run could take it, as when the run has tool
  // calls but no message yet.
  if (auto it = groups.find(run.id); it != groups.end()) {
    auto group = std::move(it->second);
    drop_known(group.blocks, known);
    if (!group.blocks.empty()) rows.push_back(build_tool_row(run, std::move(group), wait));
  }
  bool has_assistant_row = false;
  // Checked after the tool row is added, so that a failed run with tools shows its error there and
  // a cancelled one gets no extra row.
  for (const auto& row : rows) has_assistant_row = has_assistant_row || (!is_user(row) && row.run_id == run.id);
  if (run.status == "failed") {
    if (has_assistant_row) {
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (!is_user(*it) && it->run_id == run.id) {
          attach_run_error_to_row(*it, run);
          break;
        }
      }
    } else {
      rows.push_back(build_error_row(run, client_token_for_run(run, items)));
    }
  } else if (run.status == "cancelled" && !has_assistant_row) {
    rows.push_back(build_cancelled_row(run, client_token_for_run(run, items)));
  }
  drop_empty_rows(rows);
  merge_same_run_rows(rows);
  add_wait_rows(rows, only, maps.wait_by_run);
  merge_row_tool_blocks(rows, executions);
  sort_row_blocks(rows);
  sort_rows(rows);

  std::vector<Json> blocks;
  // The rows fall away here and only their blocks go on, in row order. Row text is not carried
  // over; what is to be seen must be in a block.
  for (auto& row : rows) {
    for (auto& b : row.blocks) blocks.push_back(std::move(b));
  }
  bool has_own_text = false;
  for (const auto& b : blocks) {
    has_own_text = has_own_text || (text_of(member(b, "type")) == "text" && text_of(member(b, "sourceRunId")) == run.id);
  }
  // A completed run without a text block of its own shows its stored result instead. If the result
  // names an output item by a string id, no block is made from it.
  if (!has_own_text && run.status == "completed" && run.result &&
      !text_of(member(*run.result, "outputItemId"))) {
    std::optional<std::string_view> text;
    // The preview is used only if there is no result member at all; a result that is not a string
    // gives no text and does not fall back to the preview.
    if (const Json* result = member(*run.result, "result")) text = text_of(result);
    else text = text_of(member(*run.result, "textPreview"));
    if (text && !is_blank(*text)) {
      Json block{{"id", fmt::format("text:{}:{}:run_result:0", run.root_run_id, run.id)},
                 {"type", "text"},
                 {"content", trim_copy(*text)},
                 {"streaming", false}};
      add_block_lineage(block, run);
      // The greatest possible sequence puts the result behind other blocks of the same time.
      set_block_order_keys(block, run_time(run), kMax, 0);
      blocks.push_back(std::move(block));
    }
  }
  return blocks;
}

}  // namespace zarvo::runtime::projection
