/*
 * Removes a turn, a run's reply or a single message from a thread, in two stages. delete_message
 * first asks check_message_delete_allowed, which judges the rows a reader sees, and then opens a
 * frame in which it loads the run again and tests its thread and status, since the rows may have
 * changed in between. The target then leads to one of three paths: the run with its descendants,
 * the reply with the user messages kept, or one output item. These paths return the ids they
 * removed, which become the result once the frame has succeeded.
 */
#include "commands/runtime/run_control/message_delete.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/projection/thread_projection.h"
#include "commands/runtime/run_control/run_lookup.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"
#include "runtime/store/thread_deletion.h"
#include "util/text.h"

namespace zarvo::commands::runtime::run_control {
namespace {

namespace sched = zarvo::runtime::scheduler;
namespace store = zarvo::runtime::store;
using database::Connection;
using json::Json;
using Ids = std::vector<std::string>;
using Kind = BranchThreadTargetKind;

template <class T>
using Result = std::expected<T, std::string>;

Result<std::vector<store::OutputItemRecord>> run_items(Connection& c, const std::string& run_id) {
  auto items = store::list_output_items_for_run(c, run_id);
  if (!items) return std::unexpected(fmt::format("failed to list output items for run {}: {}", run_id, items.error().text()));
  return std::move(*items);
}

// Narrows the run's items to those of type message with role user, keeping the order in which the
// store listed them. delete_message takes an empty list as the sign to remove the run altogether,
// and the reply delete makes the last entry the run's latest item.
Result<std::vector<store::OutputItemRecord>> list_user_message_items_for_run(Connection& c, const std::string& run_id) {
  auto items = run_items(c, run_id);
  if (!items) return items;
  std::erase_if(*items, [](const auto& item) { return item.type != "message" || item.role != "user"; });
  return items;
}

// Every run below `run_id`, each after its parent; the start run excluded.
// A live descendant refuses the deletion: its worker would go on writing
// into rows that are gone.
Result<Ids> collect_descendant_runs(Connection& c, const std::string& run_id) {
  // Depth-first walk with an explicit stack. A child is recorded when its parent is expanded,
  // which gives the parent-first order: for r1 with children r2 and r3, and r4 under r2, the
  // result is r2, r3, r4. Callers delete it backwards, so r4 goes before r2.
  Ids result;
  Ids stack{run_id};
  while (!stack.empty()) {
    // Taken out by value: the pushes below may reallocate the stack, and a reference into it would
    // dangle.
    const std::string parent = std::move(stack.back());
    stack.pop_back();
    auto children = store::list_child_runs(c, parent);
    if (!children) return std::unexpected(fmt::format("failed to list child runs for {}: {}", parent, children.error().text()));
    for (const auto& child : *children) {
      // The start run's own status is not looked at here; delete_message has tested it before this
      // is reached.
      if (!store::is_terminal_run_status(child.status)) {
        return std::unexpected(fmt::format("cannot delete run {} while its descendant run {} is {}", run_id, child.id,
                                           child.status));
      }
      result.push_back(child.id);
      stack.push_back(child.id);
    }
  }
  return result;
}

// Flat list of item ids, in the order of the runs given; no runs means an empty list. Call it
// before the deletes, while the items can still be listed.
Result<Ids> collect_output_item_ids(Connection& c, const Ids& runs) {
  Ids ids;
  for (const auto& run : runs) {
    auto items = run_items(c, run);
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) ids.push_back(item.id);
  }
  return ids;
}

Result<void> db_step(const database::DbResult<void>& done) {
  if (!done) return std::unexpected(done.error().text());
  return {};
}

// `failure` is a format pattern with two places, the id first and the database text second. It
// arrives as a parameter, so fmt::runtime is needed and the compiler cannot check it: a pattern
// asking for a third value would throw while the error is being reported.
Result<void> execute(Connection& c, std::string_view sql, const std::string& id, std::string_view failure) {
  auto done = c.execute(sql, id);
  if (!done) return std::unexpected(fmt::format(fmt::runtime(failure), id, done.error().text()));
  return {};
}

// What a delete removed, for the caller's result. After a reply delete or a single-item delete the
// target run is absent from `runs`, because its row stays.
struct Deleted {
  Ids runs;
  Ids items;
};

// Ids are collected up front because the event cleanup needs both lists and the result reports
// them. A live descendant or a failed listing therefore stops the work before the first write.
Result<Deleted> delete_runs_with_descendants(Connection& c, const std::string& run_id, const std::string& thread) {
  auto descendants = collect_descendant_runs(c, run_id);
  if (!descendants) return std::unexpected(descendants.error());
  Deleted out;
  out.runs.push_back(run_id);
  out.runs.insert(out.runs.end(), descendants->begin(), descendants->end());
  auto items = collect_output_item_ids(c, out.runs);
  if (!items) return std::unexpected(items.error());
  out.items = std::move(*items);
  if (auto done = db_step(store::delete_runtime_events_for_run(c, out.runs, out.items)); !done) return std::unexpected(done.error());
  if (auto done = db_step(store::delete_thread_compression_data(c, thread, out.runs)); !done) return std::unexpected(done.error());
  // Backwards through a parent-first list: descendants go before the run they hang from, and
  // run_id, placed first, goes last.
  for (auto it = out.runs.rbegin(); it != out.runs.rend(); ++it) {
    if (auto done = execute(c, "DELETE FROM runs WHERE id = ?1", *it, "failed to delete run {}: {}"); !done) {
      return std::unexpected(done.error());
    }
  }
  return out;
}

// Takes a run back to its question: descendants, reply items and execution records go, while the
// run row and its user messages stay. The row is then reset so that it no longer points at
// anything deleted here.
Result<Deleted> delete_run_reply_keep_user_messages(Connection& c, const std::string& run_id, const std::string& thread,
                                                    const std::string& now) {
  auto descendants = collect_descendant_runs(c, run_id);
  if (!descendants) return std::unexpected(descendants.error());
  auto items = collect_output_item_ids(c, *descendants);
  if (!items) return std::unexpected(items.error());
  auto own = run_items(c, run_id);
  if (!own) return std::unexpected(own.error());
  Ids own_ids;
  for (const auto& item : *own) {
    // An item without a role counts as part of the reply, since an empty optional compares unequal
    // to "user". The SQL below has to spell out role IS NULL to select the same items, because
    // NULL <> 'user' is not true in SQL.
    if (item.role != "user") own_ids.push_back(item.id);
  }
  Deleted out{*descendants, *items};
  out.items.insert(out.items.end(), own_ids.begin(), own_ids.end());
  // Two calls, because the descendants give up all their items but the run itself just own_ids.
  // The ids of its user messages are passed to neither.
  if (auto done = db_step(store::delete_runtime_events_for_run(c, *descendants, *items)); !done) return std::unexpected(done.error());
  if (auto done = db_step(store::delete_runtime_events_for_run(c, {run_id}, own_ids)); !done) return std::unexpected(done.error());
  if (auto done = db_step(store::delete_thread_compression_data(c, thread, {run_id})); !done) return std::unexpected(done.error());
  // Each pair is a statement with the run id as ?1 and the failure pattern that execute fills in.
  // Waits are removed in both directions: those the run holds and those other runs hold on it.
  static constexpr std::pair<std::string_view, std::string_view> kReplyDeletes[] = {
      {"DELETE FROM output_items WHERE run_id = ?1 AND (role IS NULL OR role <> 'user')",
       "failed to delete assistant output items for run {}: {}"},
      {"DELETE FROM tool_executions WHERE run_id = ?1", "failed to delete tool executions for run {}: {}"},
      {"DELETE FROM run_waits WHERE run_id = ?1 OR target_run_id = ?1", "failed to delete waits for run {}: {}"},
      {"DELETE FROM run_dependencies WHERE run_id = ?1", "failed to delete run dependencies for run {}: {}"},
      {"DELETE FROM run_attempts WHERE run_id = ?1", "failed to delete run attempts for run {}: {}"},
      {"DELETE FROM jobs WHERE run_id = ?1", "failed to delete jobs for run {}: {}"},
  };
  for (const auto& [sql, failure] : kReplyDeletes) {
    if (auto done = execute(c, sql, run_id, failure); !done) return std::unexpected(done.error());
  }
  // Children first again, but run_id is not in this list, so its row survives for the reset below.
  for (auto it = descendants->rbegin(); it != descendants->rend(); ++it) {
    if (auto done = execute(c, "DELETE FROM runs WHERE id = ?1", *it, "failed to delete child run {}: {}"); !done) {
      return std::unexpected(done.error());
    }
  }
  // The old latest item may have been part of the reply, so the pointer moves to the last user
  // message that was kept.
  auto users = list_user_message_items_for_run(c, run_id);
  if (!users) return std::unexpected(users.error());
  std::optional<std::string> latest;
  if (!users->empty()) latest = users->back().id;
  // The status becomes completed whatever the run ended as: a failed run loses its error along
  // with its reply. COALESCE keeps an existing completion time and fills in `now` just where there
  // was none. The attempt pointer is cleared because the attempts were deleted above.
  auto reset = c.execute(
      "UPDATE runs SET status = 'completed', latest_attempt_id = NULL, latest_output_item_id = ?2, "
      "completed_at = COALESCE(completed_at, ?3), result_json = NULL, error_json = NULL, last_progress_at = ?3, "
      "updated_at = ?3, version = version + 1 WHERE id = ?1",
      run_id, latest, now);
  if (!reset) return std::unexpected(fmt::format("failed to reset run {} after delete: {}", run_id, reset.error().text()));
  return out;
}

// Removes one message and leaves the run, its status and its other items in place. The order
// matters: the resume markers are found by the item's position in time, and the new latest item
// can be read correctly only once the old one is gone.
Result<Ids> delete_single_output_item(Connection& c, const std::string& run_id, const store::OutputItemRecord& item,
                                      const std::string& thread, const std::string& now) {
  // Finds the lower edge of the time window searched for resume markers. MAX without GROUP BY
  // returns one row even when nothing matches, holding NULL, so the first item of a run arrives
  // here as an empty optional and not as a missing row.
  auto previous = c.query_row(
      "SELECT MAX(created_at) FROM output_items WHERE run_id = ?1 AND created_at < ?2",
      [](const database::Statement& s) -> database::DbResult<std::optional<std::string>> {
        if (s.column_type(0) == database::ColumnType::Null) return std::optional<std::string>();
        auto text = s.column_text(0);
        if (!text) return std::unexpected(text.error());
        return std::optional<std::string>(*text);
      },
      run_id, item.created_at);
  if (!previous) {
    return std::unexpected(
        fmt::format("failed to locate previous output item for run {}: {}", run_id, previous.error().text()));
  }
  // A manual resume queued right before this item belongs to it: without the
  // item it would show as a resume that produced nothing.
  auto statement = c.prepare(
      "SELECT id, payload_json FROM runtime_events WHERE run_id = ?1 AND type = 'run.queued' AND created_at < ?2 "
      "AND (?3 IS NULL OR created_at > ?3)");
  if (!statement) return std::unexpected(fmt::format("failed to prepare manual resume cleanup: {}", statement.error().text()));
  // With items at 10:00 and 10:05, deleting the second searches strictly between those times, so a
  // marker that led to the first item is left alone. Without an earlier item ?3 is NULL and the
  // window reaches back to the run's start.
  auto bound = statement->bind_all(run_id, item.created_at, *previous);
  if (!bound) return std::unexpected(fmt::format("failed to query manual resume cleanup events: {}", bound.error().text()));
  // Ids are gathered first, so that rows are not deleted from runtime_events while the SELECT is
  // still stepping through it.
  Ids markers;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(fmt::format("failed to query manual resume cleanup events: {}", row.error().text()));
    if (*row == database::StepResult::Done) break;
    auto id = statement->column_text(0);
    auto payload = statement->column_text(1);
    if (!id || !payload) {
      return std::unexpected(fmt::format("failed to read manual resume cleanup events: {}",
                                         (!id ? id.error() : payload.error()).text()));
    }
    auto parsed = json::parse(*payload);
    // A payload that cannot be parsed or is not an object cannot be recognised as a resume marker;
    // its event stays and the delete goes on.
    if (!parsed || !parsed->is_object()) continue;
    auto reason = parsed->find("reason");
    if (reason != parsed->end() && reason->is_string() && reason->get_ref<const std::string&>() == "manual_resume") {
      markers.push_back(*id);
    }
  }
  for (const auto& marker : markers) {
    if (auto done = execute(c, "DELETE FROM runtime_events WHERE id = ?1", marker,
                            "failed to delete manual resume marker {}: {}");
        !done) {
      return std::unexpected(done.error());
    }
  }
  // The run list is empty because the run stays; the item alone is named.
  if (auto done = db_step(store::delete_runtime_events_for_run(c, {}, {item.id})); !done) return std::unexpected(done.error());
  if (auto done = db_step(store::delete_thread_compression_data(c, thread, {run_id})); !done) return std::unexpected(done.error());
  if (auto done = execute(c, "DELETE FROM output_items WHERE id = ?1", item.id, "failed to delete output item {}: {}");
      !done) {
    return std::unexpected(done.error());
  }
  auto latest = c.query_row(
      "SELECT id FROM output_items WHERE run_id = ?1 ORDER BY created_at DESC, sequence DESC, id DESC LIMIT 1",
      [](const database::Statement& s) { return s.column_text(0); }, run_id);
  // Stays empty when the run has no items left, and the update then stores NULL. Any other query
  // error fails the delete.
  std::optional<std::string> latest_id;
  if (latest) {
    latest_id = *latest;
  } else if (latest.error().kind != database::DbError::Kind::QueryReturnedNoRows) {
    return std::unexpected(fmt::format("failed to read latest output item for run {}: {}", run_id, latest.error().text()));
  }
  // Unlike the reply delete, this leaves status, completed_at and the attempt pointer as they
  // were. The stored result and error are cleared.
  auto updated = c.execute(
      "UPDATE runs SET latest_output_item_id = ?2, result_json = NULL, error_json = NULL, last_progress_at = ?3, "
      "updated_at = ?3, version = version + 1 WHERE id = ?1",
      run_id, latest_id, now);
  if (!updated) {
    return std::unexpected(
        fmt::format("failed to update run {} after output item delete: {}", run_id, updated.error().text()));
  }
  return Ids{item.id};
}

}  // namespace

// The first matching user row decides. An empty answer means either that no user row has this id
// or that the row found has no run.
std::optional<std::string> find_user_row_run_id(const std::vector<UiMessageRowProjection>& rows,
                                                std::string_view id) {
  for (const auto& row : rows) {
    if (row.role == "user" && (row.message_id == id || row.id == id)) return row.run_id;
  }
  return std::nullopt;
}

// Decides what a target takes with it. For a user row u1 and an answer a1 in run r1, Run r1 covers
// a1, Turn r1 covers both, OutputItem u1 covers both because a question takes its answer along,
// and OutputItem a1 covers a1 alone.
bool row_covered_by_delete_target(const std::vector<UiMessageRowProjection>& rows, const UiMessageRowProjection& row,
                                  const BranchThreadTarget& target) {
  switch (target.kind) {
    case Kind::Run:
      return row.role != "user" && row.run_id == target.id;
    case Kind::Turn:
      return row.run_id == target.id;
    case Kind::OutputItem:
      if (auto run = find_user_row_run_id(rows, target.id)) return row.run_id == *run;
      return row.message_id == target.id || row.id == target.id;
  }
  return false;
}

// Works on a projection built outside the delete's frame, so a pass here is no promise about the
// run's state later; delete_message tests that again. The rows are split into covered and kept,
// and the pointers stay valid as long as `projection` lives.
std::optional<std::string> check_message_delete_allowed(const DeleteMessageInput& input) {
  auto projection = zarvo::runtime::projection::build_thread_projection(input.thread_id);
  if (!projection) return projection.error();
  if (projection->source != ThreadProjectionSource::Native) {
    return "Messages in mixed or legacy threads cannot be deleted yet.";
  }
  const auto& rows = projection->rows;
  std::vector<const UiMessageRowProjection*> covered;
  std::vector<const UiMessageRowProjection*> kept;
  for (const auto& row : rows) {
    (row_covered_by_delete_target(rows, row, input.target) ? covered : kept).push_back(&row);
  }
  if (covered.empty()) return "The selected message is no longer available.";
  // Set when a whole turn is to go: for a Turn target, or for an output item that names a user
  // row. It stays empty for a Run target and for an assistant message.
  std::optional<std::string> owner;
  if (input.target.kind == Kind::Turn) owner = input.target.id;
  if (input.target.kind == Kind::OutputItem) owner = find_user_row_run_id(rows, input.target.id);
  for (const auto* row : covered) {
    if (row->source != ThreadSummarySource::Legacy) continue;
    if (owner ? row->run_id != owner : row->run_id.has_value()) return "Only native runtime messages can be deleted.";
  }
  for (const auto* row : covered) {
    if (row->status == "waiting" || row->status == "streaming") return "Messages from an active run cannot be deleted.";
  }
  // The kept rows must start with the user and alternate. From u1 a1 u2 a2, removing a1 leaves u1
  // next to u2 and is refused; removing a2, or the first turn, passes. An empty list passes too,
  // so a thread may lose its last turn.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if ((i == 0 && kept[i]->role != "user") || (i > 0 && kept[i]->role == kept[i - 1]->role)) {
      return "Deleting this message would leave adjacent messages with the same role.";
    }
  }
  return std::nullopt;
}

std::expected<DeleteMessageResult, std::string> delete_message(const DeleteMessageInput& input) {
  if (util::trim_unicode(input.thread_id).empty()) return std::unexpected("threadId must not be empty");
  if (util::trim_unicode(input.target.id).empty()) return std::unexpected("target.id must not be empty");
  if (auto refused = check_message_delete_allowed(input)) return std::unexpected(*refused);
  // One time for the whole delete, so the run and the conversation carry the same stamp.
  const auto now = sched::read_frame_clock().now;
  const std::string& thread = input.thread_id;
  const std::string& target = input.target.id;

  DeleteMessageResult result;
  result.thread_id = thread;
  auto written = sched::run_in_frame("runtime_delete_message", "message delete",
                                     [&](Connection& c) -> sched::OpResult<void> {
    Result<Deleted> deleted;
    if (input.target.kind == Kind::OutputItem) {
      auto item = store::get_output_item(c, target);
      if (!item) return std::unexpected(fmt::format("failed to load output item {}: {}", target, item.error().text()));
      if (item->type != "message") return std::unexpected(fmt::format("output item {} is not a message", target));
      auto run = load_run(c, item->run_id);
      if (!run) return std::unexpected(run.error());
      if (thread_of(*run) != thread) {
        return std::unexpected(fmt::format("Output item '{}' does not belong to thread '{}'", target, thread));
      }
      if (!store::is_terminal_run_status(run->status)) {
        return std::unexpected(
            fmt::format("cannot delete message {} while run {} is {}", target, run->id, run->status));
      }
      result.conversation_id = run->conversation_id;
      // Deleting the question deletes the run, in line with what row_covered_by_delete_target
      // showed as covered.
      if (item->role == "user") {
        deleted = delete_runs_with_descendants(c, run->id, thread);
      } else {
        auto items = delete_single_output_item(c, run->id, *item, thread, now);
        if (!items) return std::unexpected(items.error());
        // No run was removed, so the run list is empty.
        deleted = Deleted{{}, std::move(*items)};
      }
    } else {
      auto run = load_run(c, target);
      if (!run) return std::unexpected(run.error());
      if (thread_of(*run) != thread) {
        return std::unexpected(fmt::format("Run '{}' does not belong to thread '{}'", target, thread));
      }
      const bool turn = input.target.kind == Kind::Turn;
      if (!store::is_terminal_run_status(run->status)) {
        return std::unexpected(fmt::format(fmt::runtime(turn ? "cannot delete turn for run {} while it is {}"
                                                             : "cannot delete message for run {} while it is {}"),
                                           run->id, run->status));
      }
      result.conversation_id = run->conversation_id;
      if (turn) {
        deleted = delete_runs_with_descendants(c, run->id, thread);
      } else {
        // Without a user message there is nothing to keep the run row for, so a reply delete
        // becomes a full one.
        auto users = list_user_message_items_for_run(c, run->id);
        if (!users) return std::unexpected(users.error());
        deleted = users->empty() ? delete_runs_with_descendants(c, run->id, thread)
                                 : delete_run_reply_keep_user_messages(c, run->id, thread, now);
      }
    }
    if (!deleted) return std::unexpected(deleted.error());
    result.deleted_run_ids = std::move(deleted->runs);
    result.deleted_output_item_ids = std::move(deleted->items);
    // Reached on all three paths, in the same frame, so a failure here fails the delete as well.
    auto touched = c.execute("UPDATE conversations SET updated_at = ?2 WHERE uuid = ?1", thread, now);
    if (!touched) {
      return std::unexpected(
          fmt::format("failed to touch conversation {} after message delete: {}", thread, touched.error().text()));
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return result;
}

}  // namespace zarvo::commands::runtime::run_control
