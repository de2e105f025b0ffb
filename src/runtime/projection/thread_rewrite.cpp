#include "runtime/projection/thread_rewrite.h"

#include <unordered_set>

#include <fmt/format.h>

#include "json/json.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/message_rows.h"
#include "runtime/projection/run_views.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::projection {
namespace {

constexpr std::string_view kToolBlockPrefix = "tool_interaction:";

// Tool blocks are where rows meet other runs' records: calls answered by
// executions, children named, blocks that drop or order one another. Each
// id of the row's tool blocks to `into`; false for a block with no id or
// naming a child run.
bool tool_blocks_of(const UiMessageRowProjection& row, std::unordered_set<std::string>& into) {
  for (const auto& block : row.blocks) {
    if (text_of(member(block, "type")) != "tool_interaction") continue;
    auto id = text_of(member(block, "id"));
    if (!id || trimmed_text(member(block, "childRunId"))) return false;
    into.emplace(*id);
  }
  return true;
}

ThreadRewriteFacts::Item item_shape(const OutputItemRecord& item) {
  ThreadRewriteFacts::Item shape;
  shape.id = item.id;
  shape.type = item.type;
  shape.created_at = item.created_at;
  shape.role = item.role;
  if (item.provider_payload) shape.payload = json::dump(*item.provider_payload);
  shape.sequence = item.sequence;
  return shape;
}

ThreadRewriteFacts::Row row_shape(const UiMessageRowProjection& row) {
  ThreadRewriteFacts::Row shape;
  shape.position = cr::thread_row_position(row);
  shape.role = row.role;
  shape.status = row.status;
  shape.ui_key = row.ui_key;
  shape.message_id = row.message_id;
  shape.client_token = row.client_token;
  shape.source = row.source;
  if (row.actions) shape.del = row.actions->del;
  return shape;
}

bool same_shape(const ThreadRewriteFacts::Row& kept, const UiMessageRowProjection& row) {
  return kept.position == cr::thread_row_position(row) && kept.role == row.role && kept.status == row.status &&
         kept.message_id == row.message_id && kept.client_token == row.client_token && kept.source == row.source;
}

}  // namespace

std::shared_ptr<const ThreadRewriteFacts> thread_rewrite_facts(const ThreadBuildRecords& records,
                                                               const cr::ThreadProjection& built) {
  if (records.legacy || built.source != cr::ThreadProjectionSource::Native || built.compression ||
      !records.calls_looked_up) {
    return nullptr;
  }
  // Runs that records of other runs meet: something hangs below them, or
  // they have waits (which name executions) or manual resumes.
  std::unordered_set<std::string_view> linked;
  for (const auto& d : records.descendants.runs) {
    linked.insert(d.root_run_id);
    if (d.parent_run_id) linked.insert(*d.parent_run_id);
  }
  for (const auto& w : records.waits) linked.insert(w.run_id);
  for (const auto& m : records.markers) linked.insert(m.run_id);
  auto facts = std::make_shared<ThreadRewriteFacts>();
  for (const auto& r : records.runs) {
    if (r.id.empty() || run_is_active(r.status) || linked.contains(r.id) || linked.contains(r.root_run_id)) continue;
    facts->runs.emplace(r.id, ThreadRewriteFacts::Run{});
  }
  std::unordered_set<std::string> unfit;
  // Which run each call id and execution block belongs to, and which runs
  // look a call up or show a tool block: one run's alone, or unfit.
  std::unordered_map<std::string, std::string> call_run, block_run;
  auto claim = [&](std::unordered_map<std::string, std::string>& owners, const std::string& key,
                   const std::string& run) {
    auto [it, fresh] = owners.try_emplace(key, run);
    if (!fresh && it->second != run) unfit.insert(it->second), unfit.insert(run);
  };
  for (const auto& e : records.executions) {
    if (e.call_id) claim(call_run, *e.call_id, e.run_id);
    claim(block_run, std::string(kToolBlockPrefix) + e.id, e.run_id);
    if (auto it = facts->runs.find(e.run_id); it != facts->runs.end() && e.call_id) it->second.calls.insert(*e.call_id);
  }
  // A wait shows on the block of the execution it hangs from.
  for (auto waits : {records.waits, records.descendants.waits}) {
    for (const auto& w : waits) {
      if (w.source_tool_execution_id) {
        claim(block_run, std::string(kToolBlockPrefix) + *w.source_tool_execution_id, w.run_id);
      }
    }
  }
  for (const auto& [run, calls] : *records.calls_looked_up) {
    for (const auto& call : calls) claim(call_run, call, run);
    if (auto it = facts->runs.find(run); it != facts->runs.end()) it->second.calls.insert(calls.begin(), calls.end());
  }
  for (std::size_t i = 0; i < built.rows.size(); ++i) {
    const auto& row = built.rows[i];
    std::unordered_set<std::string> blocks;
    const bool fit = tool_blocks_of(row, blocks);
    if (row.run_id) {
      for (const auto& b : blocks) claim(block_run, b, *row.run_id);
    }
    if (!row.run_id) continue;
    auto it = facts->runs.find(*row.run_id);
    if (it == facts->runs.end()) continue;
    auto& run = it->second;
    if (run.rows.empty()) run.first_row = i;
    // Rows of another run between its rows would merge or key apart.
    if (run.first_row + run.rows.size() != i || !fit) unfit.insert(it->first);
    run.tool_blocks.merge(blocks);
    if (row.role != "user" && row.actions && row.actions->regenerate) run.regenerable = true;
    run.rows.push_back(row_shape(row));
  }
  for (const auto& item : records.items) {
    if (auto it = facts->runs.find(item.run_id); it != facts->runs.end()) it->second.items.push_back(item_shape(item));
  }
  std::erase_if(facts->runs, [&](const auto& entry) { return entry.second.rows.empty() || unfit.contains(entry.first); });
  if (facts->runs.empty()) return nullptr;
  for (const auto& [id, run] : facts->runs) {
    facts->bytes += 64 + id.size() + run.rows.size() * 320 + run.items.size() * 192 +
                    (run.calls.size() + run.tool_blocks.size()) * 64;
  }
  return facts;
}

std::expected<std::optional<std::vector<cr::UiMessageRowProjection>>, std::string> rebuild_rewritten_run(
    database::Connection& db, std::string_view thread_id, std::string_view run_id, const ThreadRewriteFacts& facts) {
  auto kept = facts.runs.find(std::string(run_id));
  if (kept == facts.runs.end()) return std::nullopt;
  const auto& was = kept->second;
  // A run gone or moved is the whole build's to tell.
  auto run = store::get_run(db, run_id);
  if (!run || run->thread_id != thread_id) return std::nullopt;
  auto items = store::list_output_items_for_run(db, run->id);
  if (!items) {
    return std::unexpected(fmt::format("failed to read runtime output items for run {}: {}", run_id, items.error().text()));
  }
  // Everything but the content as it was: the thread's other rows read
  // the items' ids, roles, places and tokens.
  if (items->size() != was.items.size()) return std::nullopt;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (item_shape((*items)[i]) != was.items[i]) return std::nullopt;
  }

  // Its executions are as they were (only its items changed).
  auto executions = store::list_tool_executions_for_run(db, run->id);
  if (!executions) {
    return std::unexpected(
        fmt::format("failed to read runtime tool executions for run {}: {}", run_id, executions.error().text()));
  }
  // The pass that puts tool blocks in the order of the thread's executions
  // runs on every row once the thread has one.
  auto thread_has_executions = db.query_row(
      "SELECT EXISTS (SELECT 1 FROM tool_executions x INNER JOIN runs r ON r.id = x.run_id WHERE r.thread_id = ?1)",
      [](const database::Statement& s) { return s.column_int64(0); }, thread_id);
  if (!thread_has_executions) {
    return std::unexpected(
        fmt::format("failed to read runtime tool executions for thread {}: {}", thread_id, thread_has_executions.error().text()));
  }

  const RunsById runs_by_id{{run->id, &*run}};
  std::unordered_set<std::string> regenerable;
  if (was.regenerable) regenerable.insert(run->id);
  std::unordered_map<std::string, std::vector<std::string>> calls;
  ThreadRowInputs inputs;
  inputs.runs = std::span<const RunRecord>(&*run, 1);
  inputs.items = *items;
  inputs.executions = *executions;
  inputs.runs_by_id = &runs_by_id;
  inputs.regenerable_runs = &regenerable;
  inputs.thread_has_executions = *thread_has_executions != 0;
  inputs.calls_looked_up = &calls;
  auto rows = build_thread_rows(std::move(inputs));
  // The calls it looks up are its own executions', which no other run's
  // share, and its tool blocks those it showed before.
  for (const auto& call : calls[run->id]) {
    if (!was.calls.contains(call)) return std::nullopt;
  }
  if (rows.size() != was.rows.size()) return std::nullopt;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    const auto& shape = was.rows[i];
    std::unordered_set<std::string> blocks;
    if (row.run_id != run_id || !same_shape(shape, row) || !tool_blocks_of(row, blocks)) return std::nullopt;
    for (const auto& b : blocks) {
      if (!was.tool_blocks.contains(b)) return std::nullopt;
    }
    // The keys and deletes of the whole list, which read only what is the same.
    row.ui_key = shape.ui_key;
    if (shape.del) {
      if (!row.actions) row.actions.emplace();
      row.actions->del = shape.del;
    }
  }
  return rows;
}

}  // namespace zarvo::runtime::projection
