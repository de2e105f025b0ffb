#include "runtime/store/thread_view_stamps.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/store/row_reader.h"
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

// Every trigger of the stamps is named "<table>_view_stamp_a<i|d|u>".
constexpr std::string_view TRIGGER_INFIX = "_view_stamp_";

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

struct Trigger {
  std::string name;
  std::string sql;  // as SQLite keeps it in the schema, to be compared with what is there
};

std::vector<Trigger> stamp_triggers() {
  std::vector<Trigger> triggers;
  for (const auto& t : STAMPED_TABLES) {
    auto add = [&](std::string_view suffix, std::string_view event, const std::string& body) {
      std::string name = fmt::format("{}{}{}", t.table, TRIGGER_INFIX, suffix);
      std::string sql = fmt::format("CREATE TRIGGER {} AFTER {} ON {} BEGIN {} END", name, event, t.table, body);
      triggers.push_back(Trigger{std::move(name), std::move(sql)});
    };
    add("ai", "INSERT", t.body("NEW"));
    add("ad", "DELETE", t.body("OLD"));
    // An update moves both the row's old owner and its new one.
    add("au", "UPDATE", t.body("OLD") + " " + t.body("NEW"));
  }
  return triggers;
}

// The stamps' triggers as the schema holds them now: name -> text.
DbResult<std::map<std::string, std::string>> stored_stamp_triggers(database::Connection& connection) {
  auto rows = query_all<std::pair<std::string, std::string>>(
      connection,
      fmt::format("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name GLOB '*{}a[idu]'",
                  TRIGGER_INFIX),
      [](const database::Statement& s) -> DbResult<std::pair<std::string, std::string>> {
        auto name = s.get<std::string>(0);
        if (!name) return std::unexpected(name.error());
        auto sql = s.get<std::string>(1);
        if (!sql) return std::unexpected(sql.error());
        return std::pair{std::move(*name), std::move(*sql)};
      });
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::string, std::string>(std::make_move_iterator(rows->begin()),
                                            std::make_move_iterator(rows->end()));
}

// Makes the stamps' triggers this program's, with every stamp drawn anew
// (`redraw`) where any had to be made.
DbResult<void> replace_stamp_triggers(database::Connection& connection, bool redraw) {
  static const std::vector<Trigger> wanted = stamp_triggers();
  auto stored = stored_stamp_triggers(connection);
  if (!stored) return std::unexpected(stored.error());
  std::string sql;
  for (const auto& trigger : wanted) {
    auto it = stored->find(trigger.name);
    if (it != stored->end()) {
      const bool same = it->second == trigger.sql;
      stored->erase(it);
      if (same) continue;
      sql += fmt::format("DROP TRIGGER {};\n", trigger.name);
    }
    sql += trigger.sql + ";\n";
  }
  // Left over: triggers of tables this program no longer stamps.
  for (const auto& [name, text] : *stored) sql += fmt::format("DROP TRIGGER {};\n", name);
  if (sql.empty()) return {};
  if (redraw) {
    sql += "UPDATE thread_view_stamps SET stamp = random(); UPDATE runs_below_view_stamp SET stamp = random();\n";
  }
  // All or none: a trigger dropped and not made again would let writes go
  // unstamped, and triggers made anew without the stamps drawn again would
  // leave no later start to draw them.
  if (auto done = connection.exec("SAVEPOINT stamp_triggers;\n" + sql + "RELEASE stamp_triggers;"); !done) {
    (void)connection.exec("ROLLBACK TO stamp_triggers; RELEASE stamp_triggers;");
    return std::unexpected(done.error());
  }
  return {};
}

}  // namespace

bool thread_view_unchanged(const ThreadViewStamp& then, const ThreadViewStamp& now) {
  return then.thread == now.thread && (!then.with_runs_below || then.runs_below == now.runs_below);
}

database::DbResult<void> create_thread_view_stamps(database::Connection& connection) {
  auto existed = runtime_table_exists(connection, "thread_view_stamps");
  if (!existed) return std::unexpected(existed.error());
  if (auto created = connection.exec(STAMP_TABLES); !created) return created;
  if (auto replaced = replace_stamp_triggers(connection, *existed); !replaced) return replaced;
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
