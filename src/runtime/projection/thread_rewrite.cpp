#include "runtime/projection/thread_rewrite.h"

#include <unordered_set>

#include <fmt/format.h>

#include "json/json.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/message_rows.h"
#include "runtime/projection/run_views.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::projection {
namespace {

// A tool block is where rows meet other runs' records: calls answered by
// executions, children named, blocks that drop or order one another.
bool has_tool_block(const UiMessageRowProjection& row) {
  for (const auto& block : row.blocks) {
    if (text_of(member(block, "type")) == "tool_interaction") return true;
  }
  return false;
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

std::size_t ThreadRewriteFacts::bytes() const {
  std::size_t n = 0;
  for (const auto& [id, run] : runs) n += 64 + id.size() + run.rows.size() * 320 + run.items.size() * 192;
  return n;
}

std::shared_ptr<const ThreadRewriteFacts> thread_rewrite_facts(const ThreadBuildRecords& records,
                                                               const cr::ThreadProjection& built) {
  if (records.legacy || built.source != cr::ThreadProjectionSource::Native || built.compression ||
      !records.calls_looked_up) {
    return nullptr;
  }
  // Runs that records of other runs, or rows other than their items' own,
  // meet: something hangs below them, they have tool executions, waits or
  // manual resumes, or their items look tool calls up.
  std::unordered_set<std::string_view> linked;
  for (const auto& d : records.descendants.runs) {
    linked.insert(d.root_run_id);
    if (d.parent_run_id) linked.insert(*d.parent_run_id);
  }
  for (const auto& e : records.executions) linked.insert(e.run_id);
  for (const auto& w : records.waits) linked.insert(w.run_id);
  for (const auto& m : records.markers) linked.insert(m.run_id);
  for (const auto& [run, calls] : *records.calls_looked_up) {
    if (!calls.empty()) linked.insert(run);
  }
  auto facts = std::make_shared<ThreadRewriteFacts>();
  for (const auto& r : records.runs) {
    if (r.id.empty() || run_is_active(r.status) || linked.contains(r.id) || linked.contains(r.root_run_id)) continue;
    facts->runs.emplace(r.id, ThreadRewriteFacts::Run{});
  }
  std::unordered_set<std::string> unfit;
  for (std::size_t i = 0; i < built.rows.size(); ++i) {
    const auto& row = built.rows[i];
    if (!row.run_id) continue;
    auto it = facts->runs.find(*row.run_id);
    if (it == facts->runs.end()) continue;
    auto& run = it->second;
    if (run.rows.empty()) run.first_row = i;
    // Rows of another run between its rows would merge or key apart.
    if (run.first_row + run.rows.size() != i || has_tool_block(row)) unfit.insert(it->first);
    if (row.role != "user" && row.actions && row.actions->regenerate) run.regenerable = true;
    run.rows.push_back(row_shape(row));
  }
  for (const auto& item : records.items) {
    if (auto it = facts->runs.find(item.run_id); it != facts->runs.end()) it->second.items.push_back(item_shape(item));
  }
  std::erase_if(facts->runs, [&](const auto& entry) { return entry.second.rows.empty() || unfit.contains(entry.first); });
  if (facts->runs.empty()) return nullptr;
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

  const RunsById runs_by_id{{run->id, &*run}};
  std::unordered_set<std::string> regenerable;
  if (was.regenerable) regenerable.insert(run->id);
  std::unordered_map<std::string, std::vector<std::string>> calls;
  ThreadRowInputs inputs;
  inputs.runs = std::span<const RunRecord>(&*run, 1);
  inputs.items = *items;
  inputs.runs_by_id = &runs_by_id;
  inputs.regenerable_runs = &regenerable;
  // No tool block in its rows, now or before: the pass that orders tool
  // blocks by the thread's executions leaves them as they are.
  inputs.calls_looked_up = &calls;
  auto rows = build_thread_rows(std::move(inputs));
  if (!calls.empty() || rows.size() != was.rows.size()) return std::nullopt;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    const auto& shape = was.rows[i];
    if (row.run_id != run_id || !same_shape(shape, row) || has_tool_block(row)) return std::nullopt;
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
