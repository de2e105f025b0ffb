#include "commands/runtime/message_row_actions.h"

#include "commands/runtime/message_row_projection.h"

namespace zarvo::commands::runtime {
namespace {

bool is_user(const UiMessageRowProjection& row) { return row.role == "user"; }

bool names(const UiMessageRowProjection& row, std::string_view id) {
  return (row.message_id && *row.message_id == id) || row.id == id;
}

// Which rows a delete of `target` would remove.
std::vector<bool> rows_of_target(const std::vector<UiMessageRowProjection>& rows,
                                 const UiMessageRowActionTarget& target) {
  std::vector<bool> removed(rows.size(), false);
  auto mark_run = [&](std::string_view run_id, bool users_too) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].run_id && *rows[i].run_id == run_id && (users_too || !is_user(rows[i]))) removed[i] = true;
    }
  };
  switch (target.kind) {
    case UiMessageRowActionTargetKind::Run:
      mark_run(target.id, false);
      break;
    case UiMessageRowActionTargetKind::Turn:
      mark_run(target.id, true);
      break;
    case UiMessageRowActionTargetKind::OutputItem: {
      // Deleting a user message takes the run it started with it.
      const UiMessageRowProjection* user_row = nullptr;
      for (const auto& row : rows) {
        if (is_user(row) && names(row, target.id)) {
          user_row = &row;
          break;
        }
      }
      if (user_row && user_row->run_id) {
        mark_run(*user_row->run_id, true);
      } else {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (names(rows[i], target.id)) removed[i] = true;
        }
      }
      break;
    }
  }
  return removed;
}

}  // namespace

bool delete_keeps_turns_alternating(const std::vector<UiMessageRowProjection>& rows,
                                    const UiMessageRowActionTarget& target) {
  if (rows.empty()) return true;
  auto removed = rows_of_target(rows, target);
  const UiMessageRowProjection* previous = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (removed[i]) continue;
    if (!previous ? !is_user(rows[i]) : rows[i].role == previous->role) return false;
    previous = &rows[i];
  }
  return true;
}

void assign_delete_actions(std::vector<UiMessageRowProjection>& rows) {
  // The check reads only roles, run ids and message ids, which assigning
  // actions leaves alone, so it can read the list being filled.
  for (auto& row : rows) {
    if (row.source == ThreadSummarySource::Legacy) continue;
    if (row.status == "waiting" || row.status == "stopping" || row.status == "streaming" || row.status == "queued") {
      continue;
    }
    std::vector<UiMessageRowActionTarget> candidates;
    if (is_user(row)) {
      if (!row.message_id) continue;
      candidates.push_back({UiMessageRowActionTargetKind::OutputItem, *row.message_id});
    } else {
      if (row.run_id) candidates.push_back({UiMessageRowActionTargetKind::Run, *row.run_id});
      if (row.message_id && *row.message_id == row.id) {
        candidates.push_back({UiMessageRowActionTargetKind::OutputItem, *row.message_id});
      }
      if (row.run_id) candidates.push_back({UiMessageRowActionTargetKind::Turn, *row.run_id});
    }
    for (auto& candidate : candidates) {
      if (!delete_keeps_turns_alternating(rows, candidate)) continue;
      if (!row.actions) row.actions.emplace();
      row.actions->del = UiMessageRowDeleteAction{std::move(candidate)};
      break;
    }
  }
}

}  // namespace zarvo::commands::runtime
