#include "runtime/store/thread_view_stamps.h"

#include <string>

#include <fmt/format.h>

#include "runtime/store/runtime_schema.h"

namespace zarvo::runtime::store {
namespace {

constexpr std::string_view STAMP_TABLES = R"SQL(
CREATE TABLE IF NOT EXISTS thread_view_stamps (
  thread_id TEXT PRIMARY KEY NOT NULL,
  stamp INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS runs_below_view_stamp (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  stamp INTEGER NOT NULL
);
)SQL";

// A stamp drawn again where there is one. An upsert rather than INSERT OR
// REPLACE: a trigger's statements take the conflict policy of the statement
// that fired them where that one names its own (fired by an upsert, a REPLACE
// fails on a thread's second stamp), while an upsert's clause holds under
// any policy.
constexpr std::string_view UPSERT_THREAD = " ON CONFLICT(thread_id) DO UPDATE SET stamp = excluded.stamp";
constexpr std::string_view UPSERT_BELOW = " ON CONFLICT(id) DO UPDATE SET stamp = excluded.stamp";

// Statements of a trigger's body that move the stamps of the row given as
// `row` (NEW or OLD).
using Body = std::string (*)(std::string_view row);

// A row of a run: its run's thread, and the shared stamp when the run hangs
// below another (a thread above it reads the row).
std::string run_row(std::string_view row) {
  return fmt::format(
      "INSERT INTO thread_view_stamps (thread_id, stamp) "
      "SELECT thread_id, random() FROM runs WHERE id = {0}.run_id AND thread_id IS NOT NULL{1}; "
      "INSERT INTO runs_below_view_stamp (id, stamp) "
      "SELECT 1, random() FROM runs WHERE id = {0}.run_id AND parent_run_id IS NOT NULL{2};",
      row, UPSERT_THREAD, UPSERT_BELOW);
}

// A run itself: its thread, and for a run below another the shared stamp and
// its parent's thread (whose view starts reading it).
std::string run(std::string_view row) {
  return fmt::format(
      "INSERT INTO thread_view_stamps (thread_id, stamp) "
      "SELECT {0}.thread_id, random() WHERE {0}.thread_id IS NOT NULL "
      "UNION ALL SELECT thread_id, random() FROM runs WHERE id = {0}.parent_run_id AND thread_id IS NOT NULL{1}; "
      "INSERT INTO runs_below_view_stamp (id, stamp) "
      "SELECT 1, random() WHERE {0}.parent_run_id IS NOT NULL{2};",
      row, UPSERT_THREAD, UPSERT_BELOW);
}

// An older message of the conversation the thread continues.
std::string message(std::string_view row) {
  return fmt::format(
      "INSERT INTO thread_view_stamps (thread_id, stamp) VALUES ({}.conversation_uuid, random()){};", row, UPSERT_THREAD);
}

// A row of a thread's compressed context.
std::string thread_scoped(std::string_view row) {
  return fmt::format(
      "INSERT INTO thread_view_stamps (thread_id, stamp) "
      "SELECT {0}.scope_ref, random() WHERE {0}.scope_kind = 'thread' AND {0}.scope_ref IS NOT NULL{1};",
      row, UPSERT_THREAD);
}

struct StampedTable {
  std::string_view table;
  Body body;
};

// Every table a thread's view reads. The streaming journal, written for
// every piece of an answer, is not among them.
constexpr StampedTable STAMPED_TABLES[] = {
    {"runs", run},
    {"output_items", run_row},
    {"tool_executions", run_row},
    {"run_waits", run_row},
    {"jobs", run_row},
    {"run_attempts", run_row},
    {"runtime_events", run_row},
    {"messages", message},
    {"compression_memory_records", thread_scoped},
    {"observational_memory_states", thread_scoped},
};

std::string stamp_triggers() {
  std::string sql;
  for (const auto& t : STAMPED_TABLES) {
    // An update moves both the row's old owner and its new one.
    sql += fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_view_stamp_ai AFTER INSERT ON {0} BEGIN {1} END;\n", t.table,
                       t.body("NEW"));
    sql += fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_view_stamp_ad AFTER DELETE ON {0} BEGIN {1} END;\n", t.table,
                       t.body("OLD"));
    sql += fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_view_stamp_au AFTER UPDATE ON {0} BEGIN {1} {2} END;\n",
                       t.table, t.body("OLD"), t.body("NEW"));
  }
  return sql;
}

}  // namespace

bool thread_view_unchanged(const ThreadViewStamp& then, const ThreadViewStamp& now) {
  return then.thread == now.thread && (!then.with_runs_below || then.runs_below == now.runs_below);
}

database::DbResult<void> create_thread_view_stamps(database::Connection& connection) {
  auto existed = runtime_table_exists(connection, "thread_view_stamps");
  if (!existed) return std::unexpected(existed.error());
  if (auto created = connection.exec(STAMP_TABLES); !created) return created;
  static const std::string triggers = stamp_triggers();
  if (auto created = connection.exec(triggers); !created) return created;
  if (*existed) return {};
  // The threads already there, whose rows no trigger saw written.
  return connection.exec(
      "INSERT OR IGNORE INTO thread_view_stamps (thread_id, stamp) "
      "SELECT thread_id, random() FROM (SELECT DISTINCT thread_id FROM runs WHERE thread_id IS NOT NULL "
      "UNION SELECT uuid FROM conversations); "
      "INSERT OR IGNORE INTO runs_below_view_stamp (id, stamp) VALUES (1, random());");
}

database::DbResult<std::optional<ThreadViewStamp>> read_thread_view_stamp(database::Connection& connection,
                                                                          std::string_view thread_id) {
  return connection.query_row(
      "SELECT (SELECT stamp FROM thread_view_stamps WHERE thread_id = ?1), "
      "(SELECT stamp FROM runs_below_view_stamp WHERE id = 1)",
      [](const database::Statement& s) -> database::DbResult<std::optional<ThreadViewStamp>> {
        auto thread = s.get<std::optional<std::int64_t>>(0);
        if (!thread) return std::unexpected(thread.error());
        auto below = s.get<std::optional<std::int64_t>>(1);
        if (!below) return std::unexpected(below.error());
        if (!*thread || !*below) return std::nullopt;
        return ThreadViewStamp{**thread, **below, true};
      },
      thread_id);
}

}  // namespace zarvo::runtime::store
