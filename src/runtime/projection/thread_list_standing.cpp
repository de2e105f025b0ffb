#include "runtime/projection/thread_list_standing.h"

#include <fmt/format.h>

#include "json/json.h"
#include "runtime/projection/sql_columns.h"
#include "runtime/store/row_reader.h"

namespace zarvo::runtime::projection {

namespace {

// What of the summary decides the two, after the list's columns: the
// thread's own runs (their number, latest update, whether one is active or
// was cancelled: a cancelled run's row counts as a message when it has no
// answer, and an answer is a message item), whether a message item or a
// pending wait of them exists, the older messages' latest update, and whether
// a run below the thread's own exists.
const std::string& standings_statement() {
  static const std::string sql = fmt::format(
      "SELECT {}, "
      "(SELECT COUNT(*) FROM runs r WHERE r.thread_id = c.uuid), "
      "(SELECT MAX(r.updated_at) FROM runs r WHERE r.thread_id = c.uuid), "
      "EXISTS (SELECT 1 FROM runs r WHERE r.thread_id = c.uuid AND r.status IN ('pending', 'running', 'waiting', "
      "'cancelling')), "
      "EXISTS (SELECT 1 FROM runs r WHERE r.thread_id = c.uuid AND r.status = 'cancelled'), "
      "EXISTS (SELECT 1 FROM output_items oi INNER JOIN runs r ON r.id = oi.run_id WHERE r.thread_id = c.uuid "
      "AND oi.type = 'message'), "
      "EXISTS (SELECT 1 FROM run_waits w INNER JOIN runs r ON r.id = w.run_id WHERE r.thread_id = c.uuid "
      "AND w.status = 'pending'), "
      "(SELECT MAX(m.updated_at) FROM messages m WHERE m.conversation_uuid = c.uuid), "
      "EXISTS (SELECT 1 FROM runs ch INNER JOIN runs r ON r.id = ch.parent_run_id WHERE r.thread_id = c.uuid) "
      "FROM json_each(?1) j INNER JOIN conversations c ON c.uuid = j.value",
      kThreadListPageColumns);
  return sql;
}

// The runs below the thread's own, as the summary's descendant walk reaches
// them: their latest update, whether one is active, and whether one has a
// pending wait.
constexpr std::string_view kBelowStatement =
    "WITH RECURSIVE below(id) AS (SELECT ch.id FROM runs ch INNER JOIN runs r ON r.id = ch.parent_run_id "
    "WHERE r.thread_id = ?1 UNION SELECT ch.id FROM runs ch INNER JOIN below b ON ch.parent_run_id = b.id) "
    "SELECT MAX(r.updated_at), "
    "COALESCE(MAX(r.status IN ('pending', 'running', 'waiting', 'cancelling')), 0), "
    "EXISTS (SELECT 1 FROM run_waits w WHERE w.run_id IN below AND w.status = 'pending') "
    "FROM runs r WHERE r.id IN below";

struct SummaryInputs {
  std::int64_t own_runs = 0;
  std::optional<std::string> runs_updated_at;
  std::int64_t active = 0, cancelled = 0, message_items = 0, pending_waits = 0;
  std::optional<std::string> older_updated_at;
  std::int64_t below = 0;
};

struct Read {
  ThreadListRow row;
  SummaryInputs in;
};

database::DbResult<Read> read_standing_row(const database::Statement& s) {
  auto row = read_thread_list_row(s);
  if (!row) return std::unexpected(row.error());
  Read out{std::move(*row), {}};
  auto& in = out.in;
  for (auto r : {read_column(s, 12, in.own_runs), read_column(s, 13, in.runs_updated_at), read_column(s, 14, in.active),
                 read_column(s, 15, in.cancelled), read_column(s, 16, in.message_items),
                 read_column(s, 17, in.pending_waits), read_column(s, 18, in.older_updated_at),
                 read_column(s, 19, in.below)}) {
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

// Folds the runs below the thread's own into what its own runs gave.
database::DbResult<void> add_runs_below(database::Connection& db, const std::string& thread_id, SummaryInputs& in) {
  return db.query_row(
      kBelowStatement,
      [&](const database::Statement& s) -> database::DbResult<void> {
        std::optional<std::string> updated;
        std::int64_t active = 0, waits = 0;
        for (auto r : {read_column(s, 0, updated), read_column(s, 1, active), read_column(s, 2, waits)}) {
          if (!r) return std::unexpected(r.error());
        }
        if (updated && (!in.runs_updated_at || *updated > *in.runs_updated_at)) in.runs_updated_at = updated;
        in.active = in.active || active;
        in.pending_waits = in.pending_waits || waits;
        return {};
      },
      thread_id);
}

ThreadListStanding standing_of(ThreadListRow row, const SummaryInputs& in) {
  ThreadListStanding out;
  out.updated_at = row.updated_at;
  // A summary exists with runs or older messages; its time is the latest of
  // theirs, and the entry shows the later of it and the conversation's.
  const bool summary = in.own_runs > 0 || row.message_count > 0;
  if (summary) {
    for (const auto* t : {&in.runs_updated_at, &in.older_updated_at}) {
      if (*t && **t > out.updated_at) out.updated_at = **t;
    }
  }
  if (row.parent_uuid) {
    out.visible = true;
  } else if (summary) {
    out.visible = in.message_items || in.cancelled || row.message_count > 0 || in.active || in.pending_waits;
  }
  out.row = std::move(row);
  return out;
}

}  // namespace

database::DbResult<std::unordered_map<std::string, ThreadListStanding>> read_thread_list_standings(
    database::Connection& db, std::span<const std::string> ids) {
  std::unordered_map<std::string, ThreadListStanding> out;
  if (ids.empty()) return out;
  auto reads = store::query_all<Read>(db, standings_statement(), read_standing_row,
                                      json::dump(json::Json(std::vector<std::string>(ids.begin(), ids.end()))));
  if (!reads) return std::unexpected(reads.error());
  for (auto& read : *reads) {
    if (read.in.below) {
      if (auto added = add_runs_below(db, read.row.uuid, read.in); !added) return std::unexpected(added.error());
    }
    std::string id = read.row.uuid;
    out.insert_or_assign(std::move(id), standing_of(std::move(read.row), read.in));
  }
  return out;
}

}  // namespace zarvo::runtime::projection
