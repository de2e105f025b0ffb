/*
 * Seeds rows straight into the database with SQL, runs commands through the application's own
 * router, and reads the outcome back with SQL. Command calls go through one function that folds a
 * missing command and a handler failure into the same error text; two wrappers then expect success
 * or failure. The seeding helpers stop at their first failed statement, but that ends only the
 * helper: the test body carries on. Seed a run before its attempt, because the attempt is also
 * linked from the run's row.
 */
#include "wait_fixture.h"

#include <fmt/format.h>

#include "runtime/scheduler/runtime_frame.h"

namespace zarvo::runtime::scheduler::testing {

WaitTest::Answer WaitTest::call(const std::string& command, const Json& input) {
  const auto* row = app_->router().find(command);
  if (!row) return {std::nullopt, "no such command " + command};
  framework::Invocation invocation{command, Json{{"input", input}}, "main", false, &app_->handle()};
  auto result = row->handler(invocation);
  if (!result) return {std::nullopt, result.error()};
  // Set on success only, so after a failed call it still holds the text of the last command that
  // succeeded.
  last_text_ = result->text;
  return {Json::parse(result->text), ""};
}

Json WaitTest::ok(const std::string& command, const Json& input) {
  auto answer = call(command, input);
  EXPECT_TRUE(answer.result.has_value()) << command << " " << input.dump() << ": " << answer.error;
  // A failed expectation does not stop the test, so the caller gets a default Json to go on with.
  return answer.result.value_or(Json());
}

std::string WaitTest::error(const std::string& command, const Json& input) {
  auto answer = call(command, input);
  // The streamed message is evaluated only when the expectation fails, which is when a result
  // exists, so the dereference never meets an empty optional.
  EXPECT_FALSE(answer.result.has_value()) << command << " " << input.dump() << " answered " << answer.result->dump();
  return answer.error;
}

std::int64_t WaitTest::count(const std::string& sql) {
  auto value = db_.query_row(sql, [](const database::Statement& s) { return s.column_int64(0); });
  EXPECT_TRUE(value.has_value()) << sql;
  // No COUNT can be -1, so a failed query cannot pass for a real count.
  return value.value_or(-1);
}

std::string WaitTest::text(const std::string& sql) {
  auto value = db_.query_row(sql, [](const database::Statement& s) -> database::DbResult<std::string> {
    // A column holding the text NULL reads the same as a null one.
    if (s.column_type(0) == database::ColumnType::Null) return std::string("NULL");
    if (s.column_type(0) == database::ColumnType::Integer) {
      auto n = s.column_int64(0);
      if (!n) return std::unexpected(n.error());
      return std::to_string(*n);
    }
    return s.column_text(0);
  });
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or("<none>");
}

void WaitTest::exec(const std::string& sql) {
  auto done = db_.exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
}

void WaitTest::run(const std::string& id, const std::string& status, const std::string& thread,
                   const std::optional<std::string>& parent, const std::string& root) {
  // An empty root makes the run its own root: run("r1", "running") stores r1 as both id and
  // root_run_id. An empty thread is stored as SQL null.
  auto done = db_.execute(
      "INSERT INTO runs (id, root_run_id, parent_run_id, conversation_id, thread_id, target_kind, "
      "config_snapshot_json, status, task, created_at, updated_at) VALUES (?1, ?2, ?3, 'conv', ?4, 'assistant', "
      "'{}', ?5, 'task', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
      id, root.empty() ? id : root, parent, thread.empty() ? std::optional<std::string>() : thread, status);
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

void WaitTest::running_attempt(const std::string& run_id, const std::string& job_id, const std::string& attempt_id) {
  // The doubled braces come out of fmt as {}, an empty JSON object. The closing UPDATE matches no
  // row, without an error, if the run is missing, and it leaves the run's status as the caller set
  // it.
  exec(fmt::format(
      "INSERT INTO jobs (id, run_id, root_job_id, kind, status, available_at, claimed_by, lease_expires_at, "
      "payload_json, created_at, updated_at) VALUES ('{0}', '{1}', '{0}', 'start_interaction', 'claimed', "
      "'2026-01-01T00:00:00+00:00', 'w1', '2999-01-01T00:00:00+00:00', '{{}}', '2026-01-01T00:00:00+00:00', "
      "'2026-01-01T00:00:00+00:00');"
      "INSERT INTO run_attempts (id, run_id, job_id, status, worker_id, lease_expires_at, started_at, "
      "last_heartbeat_at) VALUES ('{2}', '{1}', '{0}', 'running', 'w1', '2999-01-01T00:00:00+00:00', "
      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
      "UPDATE runs SET latest_attempt_id = '{2}' WHERE id = '{1}';",
      job_id, run_id, attempt_id));
}

void WaitTest::pending_wait(const std::string& id, const std::string& run_id, const std::string& kind,
                            const std::string& expires_at, const std::string& target_kind,
                            const std::string& target_run_id, const std::string& request) {
  // Empty text becomes SQL null, so a wait given no expires_at has no expiry at all.
  auto none = [](const std::string& v) { return v.empty() ? std::optional<std::string>() : v; };
  auto done = db_.execute(
      "INSERT INTO run_waits (id, run_id, kind, status, target_kind, target_run_id, request_payload_json, "
      "expires_at, created_at) VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?7, '2026-01-01T00:00:00+00:00')",
      id, run_id, kind, target_kind, none(target_run_id), request, none(expires_at));
  ASSERT_TRUE(done.has_value()) << done.error().text();
  // The blocking dependency goes with the wait: w1 gets the row dep_w1, whose dependency_id is w1.
  done = db_.execute(
      "INSERT INTO run_dependencies (id, run_id, dependency_kind, dependency_id, relation, status, created_at) "
      "VALUES (?1, ?2, 'wait', ?3, 'blocking_wait', 'pending', '2026-01-01T00:00:00+00:00')",
      "dep_" + id, run_id, id);
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

void WaitTest::tool(const std::string& id, const std::string& run_id, const std::string& status,
                    const std::string& started_at) {
  // The call id derives from the row id, so tool-1 gets call_tool-1. The domain is fixed to
  // native; a test that needs another updates the row afterwards.
  auto done = db_.execute(
      "INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, started_at, created_at) "
      "VALUES (?1, ?2, 1, ?3, ?4, 'native', 'search', ?5, '2026-01-01T00:00:00+00:00')",
      id, run_id, "call_" + id, status, started_at);
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

}  // namespace zarvo::runtime::scheduler::testing
