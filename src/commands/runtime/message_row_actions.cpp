#include "commands/runtime/message_row_actions.h"

#include "commands/runtime/message_row_projection.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>

namespace zarvo::commands::runtime {
namespace {

bool is_user(const UiMessageRowProjection& row) { return row.role == "user"; }

// What a delete check needs of the rows, indexed once so that checking every
// row's candidates stays linear in the number of rows.
class DeleteIndex {
 public:
  explicit DeleteIndex(const std::vector<UiMessageRowProjection>& rows) : rows_(rows) {
    postings_.reserve(rows.size() * 2);
    by_run_.reserve(rows.size());
    by_name_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      if (row.run_id) add(by_run_, *row.run_id, i);
      add(by_name_, row.id, i);
      if (row.message_id && *row.message_id != row.id) add(by_name_, *row.message_id, i);
      if (i > 0 && rows[i - 1].role == row.role) ++same_role_pairs_;
    }
  }

  // Which rows a delete of `target` would remove, in row order.
  std::vector<std::size_t> rows_of_target(const UiMessageRowActionTarget& target) const {
    std::vector<std::size_t> removed;
    auto mark_run = [&](const std::string& run_id, bool users_too) {
      each_row_named(by_run_, run_id, [&](std::size_t i) {
        if (users_too || !is_user(rows_[i])) removed.push_back(i);
      });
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
        std::vector<std::size_t> rows = rows_named(by_name_, target.id);
        if (rows.empty()) break;
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        const UiMessageRowProjection* user_row = nullptr;
        for (auto i : rows) {
          if (is_user(rows_[i])) {
            user_row = &rows_[i];
            break;
          }
        }
        if (user_row && user_row->run_id) {
          mark_run(*user_row->run_id, true);
        } else {
          removed = std::move(rows);
        }
        break;
      }
    }
    return removed;
  }

  // True when the rows left after removing `removed` (sorted) start with the
  // user and alternate roles: the neighbouring pairs that stay must differ,
  // and so must the two rows that meet across each removed stretch.
  bool keeps_alternating(const std::vector<std::size_t>& removed) const {
    const std::size_t n = rows_.size();
    if (n == 0) return true;
    std::size_t same = same_role_pairs_;
    auto is_removed = [&](std::size_t i) { return std::binary_search(removed.begin(), removed.end(), i); };
    // Pairs (i-1, i) that touch a removed row no longer neighbour each other.
    for (auto i : removed) {
      if (i > 0 && !is_removed(i - 1) && rows_[i - 1].role == rows_[i].role) --same;
      if (i + 1 < n && rows_[i].role == rows_[i + 1].role) --same;
    }
    if (same > 0) return false;
    for (std::size_t k = 0; k < removed.size();) {
      std::size_t first = removed[k], last = first;
      while (k + 1 < removed.size() && removed[k + 1] == last + 1) last = removed[++k];
      ++k;
      if (first > 0 && last + 1 < n && rows_[first - 1].role == rows_[last + 1].role) return false;
    }
    // The first row that stays.
    std::size_t first_kept = 0;
    for (auto i : removed) {
      if (i != first_kept) break;
      ++first_kept;
    }
    return first_kept >= n || is_user(rows_[first_kept]);
  }

 private:
  // The rows of a name as a list through `postings_`, in the order they
  // were added: one entry a row instead of a vector for every name. The
  // names are views of the rows', which outlive the index.
  struct Posting {
    std::size_t row;
    std::size_t next;
  };
  struct Ends {
    std::size_t first, last;
  };
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  using Names = std::unordered_map<std::string_view, Ends>;

  void add(Names& names, std::string_view name, std::size_t row) {
    const std::size_t at = postings_.size();
    postings_.push_back({row, kEnd});
    auto [it, fresh] = names.try_emplace(name, Ends{at, at});
    if (fresh) return;
    postings_[it->second.last].next = at;
    it->second.last = at;
  }

  template <class F>
  void each_row_named(const Names& names, std::string_view name, F&& f) const {
    auto it = names.find(name);
    if (it == names.end()) return;
    for (std::size_t p = it->second.first; p != kEnd; p = postings_[p].next) f(postings_[p].row);
  }
  std::vector<std::size_t> rows_named(const Names& names, std::string_view name) const {
    std::vector<std::size_t> rows;
    each_row_named(names, name, [&](std::size_t i) { rows.push_back(i); });
    return rows;
  }

  const std::vector<UiMessageRowProjection>& rows_;
  std::vector<Posting> postings_;
  Names by_run_;
  Names by_name_;
  std::size_t same_role_pairs_ = 0;
};

}  // namespace

bool delete_keeps_turns_alternating(const std::vector<UiMessageRowProjection>& rows,
                                    const UiMessageRowActionTarget& target) {
  if (rows.empty()) return true;
  DeleteIndex index(rows);
  return index.keeps_alternating(index.rows_of_target(target));
}

void assign_delete_actions(std::vector<UiMessageRowProjection>& rows, std::size_t from) {
  // The check reads only roles, run ids and message ids, which assigning
  // actions leaves alone, so the index over the list being filled stays valid.
  const DeleteIndex index(rows);
  for (auto& row : std::span(rows).subspan(std::min(from, rows.size()))) {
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
      if (!index.keeps_alternating(index.rows_of_target(candidate))) continue;
      if (!row.actions) row.actions.emplace();
      row.actions->del = UiMessageRowDeleteAction{std::move(candidate)};
      break;
    }
  }
}

}  // namespace zarvo::commands::runtime
