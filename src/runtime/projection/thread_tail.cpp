#include "runtime/projection/thread_tail.h"

#include <limits>

#include <fmt/format.h>

#include "commands/runtime/usage_projection.h"
#include "runtime/projection/compression.h"
#include "runtime/projection/json_fields.h"
#include "runtime/store/jobs.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::projection {
namespace {

constexpr std::string_view kToolBlockPrefix = "tool_interaction:";

bool is_user_item(const OutputItemRecord& item) { return item.type == "message" && item.role == "user"; }

bool before(const cr::ThreadRowCursor& a, std::string_view created_at, std::int64_t sequence, std::string_view id) {
  if (int c = a.created_at.compare(created_at)) return c < 0;
  if (a.sequence != sequence) return a.sequence < sequence;
  return a.row_id < id;
}

void take_greater(std::optional<std::string>& best, const std::string& candidate) {
  if (!best || candidate > *best) best = candidate;
}

// Events of the run (or of every run of the thread) that the view reads
// apart from its items: compression passes, and manual resumes (any
// "run.queued" that could be one) unless only compression is asked for.
database::DbResult<bool> has_shown_events(database::Connection& db, std::string_view scope_id, bool whole_thread,
                                          bool markers_too) {
  // ?1 is the thread or the run, the compression kinds follow it, then the
  // manual resume's kind.
  constexpr int kFirstType = 2;
  const int resume_type = kFirstType + static_cast<int>(kCompressionEventTypes.size());
  auto sql = [&](std::string_view scope, bool markers) {
    return fmt::format("SELECT EXISTS (SELECT 1 FROM runtime_events e WHERE {} AND (e.type IN ({}){}))", scope,
                       event_type_parameters(kCompressionEventTypes, kFirstType),
                       markers ? fmt::format(" OR (e.type = ?{} AND e.payload_json LIKE '%manual_resume%')", resume_type)
                               : std::string());
  };
  static const std::string by_thread[] = {sql("e.run_id IN (SELECT id FROM runs WHERE thread_id = ?1)", false),
                                          sql("e.run_id IN (SELECT id FROM runs WHERE thread_id = ?1)", true)};
  static const std::string by_run[] = {sql("e.run_id = ?1", false), sql("e.run_id = ?1", true)};
  auto statement = db.prepare((whole_thread ? by_thread : by_run)[markers_too]);
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind(1, scope_id); !b) return std::unexpected(b.error());
  if (auto b = bind_event_types(*statement, kCompressionEventTypes, kFirstType); !b) return std::unexpected(b.error());
  if (markers_too) {
    if (auto b = statement->bind(resume_type, kManualResumeEventType); !b) return std::unexpected(b.error());
  }
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  if (*step != database::StepResult::Row) return false;
  auto any = statement->column_int64(0);
  if (!any) return std::unexpected(any.error());
  return *any != 0;
}

// The latest run's own rows as the build reads them: the items and
// executions may be the whole thread's, of which only the run's are read.
struct TailRecords {
  const RunRecord& run;
  std::span<const OutputItemRecord> items;
  std::span<const ToolExecutionRecord> executions;
  std::span<const RunWaitRecord> waits;  // pending, all the run's
  const std::vector<std::string>& calls_looked_up;
};

// The links of the latest run's rows with the earlier ones: true when there
// is none, so the run's rows are the whole build's.
bool tail_stands_apart(const ThreadTailFacts& facts, const TailRecords& tail,
                       std::span<const UiMessageRowProjection> rows) {
  const RunRecord& run = tail.run;
  if (run.parent_run_id || !run.thread_id) return false;
  // Runs below the earlier ones hang from other roots.
  if (facts.descendant_roots.contains(run.id) || facts.descendant_roots.contains(run.root_run_id)) return false;
  // Still the last run in the runs' order.
  if (run.created_at != facts.last_run_created_at ? run.created_at < facts.last_run_created_at
                                                  : run.id <= facts.last_run_id) {
    return false;
  }
  for (const auto& item : tail.items) {
    if (item.run_id != run.id) continue;
    // A user message of the run that started an earlier run.
    if (is_user_item(item) && facts.initiating_ids.contains(item.id)) return false;
    // Rows first sort after every earlier row.
    if (item.type == "message" && !before(facts.earlier_bound, item.created_at, item.sequence, item.id)) return false;
  }
  for (const auto& e : tail.executions) {
    if (e.run_id != run.id) continue;
    if (!before(facts.earlier_bound, e.created_at, std::numeric_limits<std::int64_t>::min(), "")) return false;
    // A call id of an earlier execution (the thread's map keeps one), or one
    // that an earlier item looks up.
    if (e.call_id && facts.call_ids.contains(*e.call_id)) return false;
    // An earlier block under the id this execution's block takes.
    if (facts.block_ids.contains(std::string(kToolBlockPrefix) + e.id)) return false;
  }
  for (const auto& w : tail.waits) {
    if (w.source_tool_execution_id && facts.execution_ids.contains(*w.source_tool_execution_id)) return false;
  }
  for (const auto& call : tail.calls_looked_up) {
    if (facts.call_ids.contains(call)) return false;
  }
  if (facts.named_child_runs.contains(run.id)) return false;
  if ((run.status == "failed" || run.status == "cancelled") && run.initiating_message_id &&
      facts.items_with_client_token.contains(*run.initiating_message_id)) {
    return false;
  }
  for (const auto& row : rows) {
    if (!before(facts.earlier_last, row.created_at, row.sequence, row.id)) return false;
    for (const auto& block : row.blocks) {
      // A block that an earlier execution's would drop or put in order, or
      // one under the id of an earlier tool block (the whole build gives the
      // later of two calls shown alone an id of its own).
      if (auto id = text_of(member(block, "id"));
          id && (facts.execution_block_ids.contains(std::string(*id)) ||
                 (id->starts_with(kToolBlockPrefix) && facts.block_ids.contains(std::string(*id))))) {
        return false;
      }
      // An earlier run named as a child.
      if (text_of(member(block, "type")) != "tool_interaction") continue;
      if (auto child = trimmed_text(member(block, "childRunId")); child && facts.run_ids.contains(*child)) return false;
    }
  }
  return true;
}

// What the delete check reads of a row (kept or built).
template <class Row>
UiMessageRowProjection delete_check_row(const Row& r) {
  UiMessageRowProjection row;
  row.id = r.id;
  row.role = r.role;
  row.status = r.status;
  row.run_id = r.run_id;
  row.message_id = r.message_id;
  row.source = r.source;
  return row;
}

}  // namespace

std::shared_ptr<const ThreadTailFacts> thread_tail_facts(database::Connection& db, std::string_view thread_id,
                                                         const ThreadBuildRecords& records,
                                                         const cr::ThreadProjection& built) {
  const auto& runs = records.runs;
  if (runs.size() < 2 || records.legacy || built.source != cr::ThreadProjectionSource::Native || built.compression ||
      !records.attempts || !records.calls_looked_up || !records.descendants.waits.empty()) {
    return nullptr;
  }
  const RunRecord& last = runs.back();
  // The digest tells the run's rows by its id, which no other row's first
  // column (NULL for rows of no run) may match.
  if (last.id.empty()) return nullptr;
  const auto earlier_runs = runs.first(runs.size() - 1);
  for (const auto& r : earlier_runs) {
    if (run_is_active(r.status)) return nullptr;
  }
  auto facts = std::make_shared<ThreadTailFacts>();
  facts->run_id = last.id;
  facts->conversation_id = built.conversation_id;
  facts->last_run_created_at = earlier_runs.back().created_at;
  facts->last_run_id = earlier_runs.back().id;
  for (const auto& d : records.descendants.runs) {
    if (run_is_active(d.status) || d.parent_run_id == last.id) return nullptr;
    facts->run_ids.insert(d.id);
    facts->descendant_roots.insert(d.root_run_id);
    take_greater(facts->updated_at, d.updated_at);
  }
  for (const auto& e : records.descendants.executions) take_greater(facts->updated_at, e.created_at);
  for (const auto& w : records.waits) {
    if (w.run_id != last.id) return nullptr;
  }
  for (const auto& m : records.markers) {
    if (m.run_id == last.id) return nullptr;
    take_greater(facts->updated_at, m.created_at);
  }
  // No compression pass anywhere in the thread: its summary stays none.
  if (auto events = has_shown_events(db, thread_id, true, false); !events || *events) return nullptr;

  // The rows: the earlier runs' first, then only the latest run's.
  std::size_t split = 0;
  while (split < built.rows.size() && built.rows[split].run_id != last.id) ++split;
  if (split == 0) return nullptr;
  for (std::size_t i = split; i < built.rows.size(); ++i) {
    if (built.rows[i].run_id != last.id) return nullptr;
  }
  facts->earlier_rows = split;
  facts->earlier_last = cr::thread_row_position(built.rows[split - 1]);

  constexpr auto kMaxSequence = std::numeric_limits<std::int64_t>::max();
  auto raise_bound = [&](const std::string& created_at, std::int64_t sequence, std::string_view id) {
    if (before(facts->earlier_bound, created_at, sequence, id)) facts->earlier_bound = {created_at, sequence, std::string(id)};
  };
  for (const auto& item : records.items) {
    if (item.run_id == last.id) continue;
    if (is_user_item(item)) facts->user_item_ids.insert(item.id);
    if (item.provider_payload && member(*item.provider_payload, "clientToken")) {
      facts->items_with_client_token.insert(item.id);
    }
    if (item.type == "message") raise_bound(item.created_at, item.sequence, item.id);
  }
  // A tool row sorts at its first execution's time with a sequence of its
  // turn: the execution's time with the greatest sequence is past it.
  for (const auto& e : records.executions) {
    if (e.run_id == last.id) continue;
    facts->has_executions = true;
    raise_bound(e.created_at, kMaxSequence, "");
    facts->execution_ids.insert(e.id);
    facts->execution_block_ids.insert(std::string(kToolBlockPrefix) + e.id);
    if (e.call_id) facts->call_ids.insert(*e.call_id);
    take_greater(facts->updated_at, e.created_at);
  }
  for (const auto& m : records.markers) raise_bound(m.created_at, 0, m.id);
  for (const auto& [run, calls] : *records.calls_looked_up) {
    if (run != last.id) facts->call_ids.insert(calls.begin(), calls.end());
  }
  for (const auto& r : earlier_runs) {
    facts->run_ids.insert(r.id);
    if (r.initiating_message_id) {
      facts->initiating_ids.insert(*r.initiating_message_id);
      if (facts->user_item_ids.contains(*r.initiating_message_id)) facts->regenerable_before = true;
    }
  }
  for (const auto& row : std::span(built.rows).first(split)) {
    for (const auto& block : row.blocks) {
      // Only a tool block can stand under an execution's block id.
      if (auto id = text_of(member(block, "id")); id && id->starts_with(kToolBlockPrefix)) facts->block_ids.emplace(*id);
      if (text_of(member(block, "type")) != "tool_interaction") continue;
      if (auto child = trimmed_text(member(block, "childRunId"))) facts->named_child_runs.insert(*child);
    }
  }
  static const std::vector<std::string> kNoCalls;
  auto calls = records.calls_looked_up->find(last.id);
  const TailRecords tail{last, records.items, records.executions, records.waits,
                         calls == records.calls_looked_up->end() ? kNoCalls : calls->second};
  if (!tail_stands_apart(*facts, tail, std::span(built.rows).subspan(split))) return nullptr;

  // What the earlier rows' keys leave for the later ones. They are the keys
  // the earlier rows have alone: no earlier run's rows take their key from a
  // user message of the latest run (checked above).
  RunsById runs_by_id;
  for (const auto& r : runs) runs_by_id[r.id] = &r;
  facts->keys = row_ui_key_state(std::span<const UiMessageRowProjection>(built.rows).first(split), runs_by_id);
  for (const auto& row : std::span(built.rows).first(split)) {
    auto& r = facts->rows.emplace_back();
    r.id = row.id;
    r.role = row.role;
    r.status = row.status;
    r.run_id = row.run_id;
    r.message_id = row.message_id;
    r.source = row.source;
    if (row.actions && row.actions->del) r.del = row.actions->del->target;
  }

  for (const auto& r : earlier_runs) {
    take_greater(facts->updated_at, r.updated_at);
    auto it = records.attempts->find(r.id);
    if (it == records.attempts->end()) continue;
    for (const auto& a : it->second) {
      if (a.finished_at) take_greater(facts->updated_at, *a.finished_at);
    }
    const auto usages = attempt_usages(it->second);
    cr::add_thread_usage_run(facts->usage, {r.id, &r.config_snapshot, usages});
  }
  return facts;
}

std::expected<std::optional<cr::ThreadProjection>, std::string> rebuild_thread_tail(database::Connection& db,
                                                                                   std::string_view thread_id,
                                                                                   const ThreadTailFacts& facts) {
  auto fail = [&](std::string_view what, const database::DbError& e) {
    return std::unexpected(fmt::format("failed to read {} {}: {}", what, facts.run_id, e.text()));
  };
  // A run gone or moved to another thread is the whole build's to tell.
  auto run = store::get_run(db, facts.run_id);
  if (!run || run->thread_id != thread_id) return std::nullopt;
  auto items = store::list_output_items_for_run(db, run->id);
  if (!items) return fail("runtime output items for run", items.error());
  auto executions = store::list_tool_executions_for_run(db, run->id);
  if (!executions) return fail("runtime tool executions for run", executions.error());
  auto waits = store::list_pending_waits_for_run(db, run->id);
  if (!waits) return fail("runtime waits for run", waits.error());
  auto events = has_shown_events(db, run->id, false, true);
  if (!events) return fail("runtime events for run", events.error());
  if (*events) return std::nullopt;
  auto attempts = store::list_attempts_for_run(db, run->id);
  if (!attempts) return fail("runtime attempts for run", attempts.error());
  auto job = store::get_latest_job_for_run(db, run->id);
  if (!job) return fail("runtime jobs for run", job.error());

  // Regenerable as the whole thread's runs tell it.
  std::unordered_set<std::string> regenerable;
  if (row_status_for_run(*run) == "complete") {
    bool user_before = facts.regenerable_before;
    if (!user_before && run->initiating_message_id) {
      user_before = facts.user_item_ids.contains(*run->initiating_message_id);
      for (const auto& item : *items) user_before = user_before || (is_user_item(item) && item.id == *run->initiating_message_id);
    }
    if (user_before) regenerable.insert(run->id);
  }
  const RunsById runs_by_id{{run->id, &*run}};
  ThreadRowInputs inputs;
  inputs.runs = std::span<const RunRecord>(&*run, 1);
  inputs.items = *items;
  inputs.executions = *executions;
  inputs.waits = *waits;
  inputs.runs_by_id = &runs_by_id;
  inputs.regenerable_runs = &regenerable;
  inputs.thread_has_executions = facts.has_executions;
  std::unordered_map<std::string, std::vector<std::string>> calls;
  inputs.calls_looked_up = &calls;
  auto rows = build_thread_rows(std::move(inputs));
  if (!tail_stands_apart(facts, TailRecords{*run, *items, *executions, *waits, calls[run->id]}, rows)) {
    return std::nullopt;
  }

  // Page keys after the earlier rows'.
  RowUiKeyState keys = facts.keys;
  assign_row_ui_keys(std::span<UiMessageRowProjection>(rows), runs_by_id, keys);

  // Deletes over the whole list: the earlier rows' must stay as they were.
  {
    std::vector<UiMessageRowProjection> all;
    all.reserve(facts.rows.size() + rows.size());
    for (const auto& r : facts.rows) all.push_back(delete_check_row(r));
    for (const auto& row : rows) all.push_back(delete_check_row(row));
    cr::assign_delete_actions(all);
    for (std::size_t i = 0; i < facts.rows.size(); ++i) {
      std::optional<cr::UiMessageRowActionTarget> got;
      if (all[i].actions && all[i].actions->del) got = all[i].actions->del->target;
      if (got != facts.rows[i].del) return std::nullopt;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& stub = all[facts.rows.size() + i];
      if (!stub.actions || !stub.actions->del) continue;
      if (!rows[i].actions) rows[i].actions.emplace();
      rows[i].actions->del = stub.actions->del;
    }
  }

  cr::ThreadProjection p;
  p.id = fmt::format("thread:{}", thread_id);
  p.kind = cr::kThreadProjectionKind;
  p.thread_id = std::string(thread_id);
  p.conversation_id = facts.conversation_id;
  p.source = cr::ThreadProjectionSource::Native;
  p.rows = std::move(rows);
  std::unordered_map<std::string, JobRecord> latest_jobs;
  if (*job) latest_jobs.emplace(run->id, std::move(**job));
  p.active_runs = collect_active_run_summaries(
      std::span<const RunRecord>(&*run, 1), {}, OwnThenChild<RunWaitRecord>{*waits, {}},
      OwnThenChild<ToolExecutionRecord>{*executions, {}}, OwnThenChild<OutputItemRecord>{*items, {}}, latest_jobs);
  for (const auto& w : *waits) p.pending_waits.push_back(assemble_wait_projection(w, &*run));
  p.usage = facts.usage;
  const auto usages = attempt_usages(*attempts);
  cr::add_thread_usage_run(p.usage, {run->id, &run->config_snapshot, usages});
  std::optional<std::string> updated = facts.updated_at;
  take_greater(updated, run->updated_at);
  for (const auto& a : *attempts) {
    if (a.finished_at) take_greater(updated, *a.finished_at);
  }
  for (const auto& e : *executions) take_greater(updated, e.created_at);
  for (const auto& w : *waits) take_greater(updated, w.created_at);
  p.updated_at = *updated;
  p.status = p.active_runs.empty() ? cr::ThreadProjectionStatus::Ready : cr::ThreadProjectionStatus::Updating;
  return p;
}

}  // namespace zarvo::runtime::projection
