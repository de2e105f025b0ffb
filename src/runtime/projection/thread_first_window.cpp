#include "runtime/projection/thread_first_window.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/runtime/message_row_actions.h"
#include "commands/runtime/thread_window.h"
#include "commands/runtime/usage_projection.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/message_rows.h"
#include "runtime/projection/run_views.h"
#include "runtime/store/output_items.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::projection {
namespace {

namespace cr = commands::runtime;
using Shapes = ThreadRowShapes;

// A row as the builder makes it of an item, but for its content: what the
// steps that order, drop, merge, key and delete rows read. A non-user row
// stands in with a text when its content is not known to be blank. Made in
// place, a large record; the item's time and token are moved into it.
void shape_row(UiMessageRowProjection& row, Shapes::Item& item, const RunRecord& run) {
  row.id = item.id;
  row.message_id = item.id;
  row.role = item.role ? *item.role : "assistant";
  row.client_token = std::move(item.client_token);
  row.status = row_status_for_run(run);
  row.created_at = std::move(item.created_at);
  row.sequence = item.sequence;
  row.run_id = item.run_id;
  row.source = cr::ThreadSummarySource::Native;
  if (row.role != "user" && item.content != Shapes::Content::Blank) row.text = "x";
}

bool same_shape(const UiMessageRowProjection& a, const UiMessageRowProjection& b) {
  return a.id == b.id && a.role == b.role && a.run_id == b.run_id && a.created_at == b.created_at &&
         a.sequence == b.sequence && a.message_id == b.message_id && a.client_token == b.client_token &&
         a.status == b.status && a.source == b.source;
}

bool items_in_order(const OutputItemRecord& a, const OutputItemRecord& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  return a.id < b.id;
}

bool executions_in_order(const ToolExecutionRecord& a, const ToolExecutionRecord& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  if (a.turn != b.turn) return a.turn < b.turn;
  return a.id < b.id;
}

// The usage of every run's attempts, as the whole build folds it.
std::expected<std::optional<cr::ThreadUsageProjection>, std::string> thread_usage(database::Connection& db,
                                                                                  std::string_view thread_id,
                                                                                  std::span<const RunRecord> runs,
                                                                                  std::size_t attempt_count) {
  if (attempt_count == 0) return thread_usage_of(runs, {});
  // The runs whole, for their config snapshots, which name the model.
  auto full = store::list_runs_for_thread(db, thread_id);
  if (!full) return std::unexpected(fmt::format("failed to read runtime runs for thread {}: {}", thread_id, full.error().text()));
  auto attempts = thread_attempts_by_run(db, thread_id);
  if (!attempts) {
    return std::unexpected(fmt::format("failed to read runtime attempts for thread {}: {}", thread_id, attempts.error().text()));
  }
  return thread_usage_of(*full, *attempts);
}

}  // namespace

std::expected<std::optional<FirstThreadWindow>, std::string> build_first_thread_window(
    database::Connection& db, std::string_view thread_id, ThreadRowShapes&& shapes, std::optional<std::int64_t> limit) {
  using None = std::optional<FirstThreadWindow>;
  if (shapes.unreadable || shapes.runs.empty() || shapes.waits || shapes.events || shapes.unowned ||
      shapes.descendant_runs) {
    return None{};
  }
  // The runs and items in the builder's order, each as much as the shapes
  // tell of it.
  std::vector<RunRecord> runs;
  runs.reserve(shapes.runs.size());
  // The runs' texts are moved out of the shapes, which read no more of them.
  for (auto& r : shapes.runs) {
    if (r.status != "completed" || r.parent_run_id) return None{};
    auto& run = runs.emplace_back();
    run.root_run_id = r.id;
    run.id = std::move(r.id);
    run.conversation_id = std::move(r.conversation_id);
    run.thread_id = std::string(thread_id);
    run.initiating_message_id = std::move(r.initiating_message_id);
    run.status = std::move(r.status);
    run.created_at = std::move(r.created_at);
    run.updated_at = std::move(r.updated_at);
  }
  // The rows mostly come in this order already (a thread's runs and their
  // items as they were written): a check spares the sort's moves.
  auto run_before = [](const RunRecord& a, const RunRecord& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  };
  if (!std::is_sorted(runs.begin(), runs.end(), run_before)) std::sort(runs.begin(), runs.end(), run_before);
  RunsById runs_by_id;
  for (const auto& r : runs) runs_by_id[r.id] = &r;
  std::vector<Shapes::Item*> items;
  items.reserve(shapes.items.size());
  for (auto& i : shapes.items) items.push_back(&i);
  auto item_before = [](const Shapes::Item* a, const Shapes::Item* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    if (a->sequence != b->sequence) return a->sequence < b->sequence;
    return a->id < b->id;
  };
  if (!std::is_sorted(items.begin(), items.end(), item_before)) std::sort(items.begin(), items.end(), item_before);

  // Runs whose rows the shapes cannot be sure of: only a build of them tells.
  struct RunShape {
    bool unsure = false;
    bool executions = false;
    bool answer = false;  // a non-user row surely not blank
  };
  std::unordered_map<std::string_view, RunShape> of_run;
  for (const auto& e : shapes.executions) {
    if (!runs_by_id.contains(e.run_id)) return None{};
    of_run[e.run_id].executions = true;
  }
  std::unordered_map<std::string_view, const Shapes::Item*> newest_answer;
  std::unordered_set<std::string_view> questions;  // all the regenerate check reads: the user messages
  for (const auto* item : items) {
    if (item->type != "message") continue;
    if (item->role == "assistant") newest_answer[item->run_id] = item;
    if (item->role == "user") questions.insert(item->id);
  }
  std::vector<UiMessageRowProjection> rows;
  rows.reserve(items.size());
  // The items' order is read no more: their times go to the rows.
  for (auto* item : items) {
    if (item->type != "message") continue;
    auto run = runs_by_id.find(item->run_id);
    if (run == runs_by_id.end()) return None{};
    auto& shape = of_run[item->run_id];
    if (item->interrupted) {
      shape.unsure = true;
      if (newest_answer[item->run_id] != item) continue;
    }
    auto& row = rows.emplace_back();
    shape_row(row, *item, *run->second);
    if (row.role == "user") {
      if (item->content == Shapes::Content::Other) shape.unsure = true;
      continue;
    }
    const bool sure_text = item->content == Shapes::Content::Text && item->has_letters;
    if (sure_text) shape.answer = true;
    else if (item->content != Shapes::Content::Blank) shape.unsure = true;
    // A run's tool blocks go to its first non-user row, which a blank
    // content then does not drop.
    if (shape.executions && !sure_text) shape.unsure = true;
  }
  // A run with tool calls and no answer gets a row of its own.
  for (auto& [id, shape] : of_run) {
    if (shape.executions && !shape.answer) shape.unsure = true;
  }
  sort_rows(rows);
  drop_empty_rows(rows);
  merge_same_run_rows(rows);
  sort_rows(rows);
  if (rows.empty()) return None{};
  assign_row_ui_keys(rows, runs_by_id);
  const auto range = cr::thread_window_range(rows.size(), limit);
  // Over every row, but only the window's are written.
  cr::assign_delete_actions(rows, range.first);

  std::unordered_set<std::string_view> shown;
  for (std::size_t i = range.first; i < range.last; ++i) shown.insert(*rows[i].run_id);
  for (const auto& [id, shape] : of_run) {
    if (shape.unsure && !shown.contains(id)) return None{};
  }
  // No tool call of the shown runs is one of the other runs' (the thread's
  // lookup of a call keeps one execution).
  std::unordered_set<std::string_view> other_calls;
  for (const auto& e : shapes.executions) {
    if (e.call_id && !shown.contains(e.run_id)) other_calls.insert(*e.call_id);
  }

  // The shown runs built as the whole build builds them, read in one
  // statement a table rather than three a run.
  std::vector<std::string> shown_ids;
  shown_ids.reserve(shown.size());
  for (const auto& r : runs) {
    if (shown.contains(r.id)) shown_ids.push_back(r.id);
  }
  auto read_runs = store::get_runs(db, shown_ids);
  if (!read_runs) {
    return std::unexpected(
        fmt::format("failed to read runtime runs of thread {}: {}", thread_id, read_runs.error().text()));
  }
  std::unordered_map<std::string_view, const RunRecord*> read_by_id;
  for (auto& r : *read_runs) read_by_id[r.id] = &r;
  std::vector<RunRecord> built_runs;
  built_runs.reserve(shown_ids.size());
  for (const auto& id : shown_ids) {
    auto it = read_by_id.find(id);
    if (it == read_by_id.end()) return std::unexpected(fmt::format("failed to read runtime run {}: not found", id));
    built_runs.push_back(*it->second);
  }
  auto got = store::list_output_items_for_runs(db, shown_ids);
  if (!got) {
    return std::unexpected(
        fmt::format("failed to read runtime output items of thread {}: {}", thread_id, got.error().text()));
  }
  std::vector<OutputItemRecord> built_items = std::move(*got);
  auto executions = store::list_tool_executions_for_runs(db, shown_ids);
  if (!executions) {
    return std::unexpected(
        fmt::format("failed to read runtime tool executions of thread {}: {}", thread_id, executions.error().text()));
  }
  std::vector<ToolExecutionRecord> built_executions = std::move(*executions);
  for (const auto& e : built_executions) {
    if (e.call_id && other_calls.contains(*e.call_id)) return None{};
  }
  std::sort(built_items.begin(), built_items.end(), items_in_order);
  std::sort(built_executions.begin(), built_executions.end(), executions_in_order);
  RunsById built_by_id;
  for (const auto& r : built_runs) built_by_id[r.id] = &r;
  const auto regenerable = runs_with_user_message(runs, questions);
  std::unordered_map<std::string, std::vector<std::string>> calls;
  ThreadRowInputs inputs;
  inputs.runs = built_runs;
  inputs.items = built_items;
  inputs.executions = built_executions;
  inputs.runs_by_id = &built_by_id;
  inputs.regenerable_runs = &regenerable;
  inputs.thread_has_executions = !shapes.executions.empty();
  inputs.calls_looked_up = &calls;
  auto built = build_thread_rows(std::move(inputs));
  for (const auto& [run, looked_up] : calls) {
    for (const auto& call : looked_up) {
      if (other_calls.contains(call)) return None{};
    }
  }

  // The built rows stand for the shown runs' rows among the shapes, one for
  // one, and take their keys and deletes, which the whole list decides.
  std::vector<std::size_t> built_at(rows.size(), built.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!shown.contains(*rows[i].run_id)) continue;
    if (next >= built.size() || !same_shape(rows[i], built[next])) return None{};
    built_at[i] = next++;
  }
  if (next != built.size()) return None{};

  FirstThreadWindow out;
  auto& p = out.projection;
  for (std::size_t i = range.first; i < range.last; ++i) {
    auto& row = built[built_at[i]];
    for (const auto& block : row.blocks) {
      // A run named in a block is the whole build's to link.
      if (trimmed_text(member(block, "childRunId"))) return None{};
    }
    row.ui_key = rows[i].ui_key;
    if (rows[i].actions && rows[i].actions->del) {
      if (!row.actions) row.actions.emplace();
      row.actions->del = rows[i].actions->del;
    }
    p.rows.push_back(std::move(row));
  }
  out.has_older = range.has_older;

  p.id = fmt::format("thread:{}", thread_id);
  p.kind = cr::kThreadProjectionKind;
  p.thread_id = std::string(thread_id);
  p.conversation_id = runs.front().conversation_id;
  p.source = cr::ThreadProjectionSource::Native;
  p.status = cr::ThreadProjectionStatus::Ready;
  auto usage = thread_usage(db, thread_id, runs, shapes.attempts);
  if (!usage) return std::unexpected(std::move(usage.error()));
  p.usage = std::move(*usage);
  // The latest time found first, copied once.
  const std::string* updated = nullptr;
  auto take_later = [&](const std::string& at) {
    if (!updated || at > *updated) updated = &at;
  };
  for (const auto& r : runs) take_later(r.updated_at);
  for (const auto& e : shapes.executions) take_later(e.created_at);
  if (shapes.latest_attempt_finish) take_later(*shapes.latest_attempt_finish);
  p.updated_at = *updated;
  return out;
}

}  // namespace zarvo::runtime::projection
