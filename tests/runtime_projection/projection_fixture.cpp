/*
 * Writes seed rows straight into the application's tables and hands commands to its router, so
 * what plain SQL put in comes back through the command handlers. The helpers share the inherited
 * db_ and app_, and turn whole seconds into stored stamps with at(). Each insert helper asserts
 * its own statement; a fatal assertion leaves that helper only, so the seed function that called
 * it goes on with its next row.
 */
#include "projection_fixture.h"

#include <fmt/format.h>

#include "database/message_plain_text.h"
#include "runtime/store/search_text.h"

namespace zarvo::runtime::projection::testing {

// Whole minutes are split off first, so at(65) gives 2026-01-01T00:01:05+00:00. Keep second
// between 0 and 3599, because the hour is fixed at 00. The golden test keeps stamps that begin
// with 2026-01-01T00: and rewrites other times to NOW, so another day or hour here would hide the
// seeded times there.
std::string at(int second) { return fmt::format("2026-01-01T00:{:02}:{:02}+00:00", second / 60, second % 60); }

namespace {
// An absent value stays nullopt for the column, which differs from a present JSON null: that is
// dumped as the text null.
std::optional<std::string> json_or_null(const std::optional<Json>& v) {
  return v ? std::optional<std::string>(json::dump(*v)) : std::nullopt;
}
}  // namespace

// Takes finished SQL without bound values, for tables that have no helper of their own. The
// statement is printed along with the error when it fails.
void ProjectionTest::exec(const std::string& sql) {
  auto done = db_.exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
}

// Reads column 0, writing an integer in decimal. A fatal assertion needs a void function, so an
// error is returned as text in angle brackets and shows up in the caller's comparison.
std::string ProjectionTest::text(const std::string& sql) {
  auto v = db_.query_row(sql, [](const database::Statement& s) -> database::DbResult<std::string> {
    if (s.column_type(0) == database::ColumnType::Integer) {
      auto n = s.column_int64(0);
      if (!n) return std::unexpected(n.error());
      return std::to_string(*n);
    }
    return s.column_text(0);
  });
  return v ? *v : "<" + v.error().text() + ">";
}

// The creation time is pinned to at(0), and only the update time varies between threads.
void ProjectionTest::conversation(const std::string& id, const std::string& name, int updated, bool favorite,
                                  std::optional<std::string> parent) {
  auto done = db_.execute(
      "INSERT INTO conversations (uuid, name, assistant_uuid, parent_uuid, created_at, updated_at, is_favorite, "
      "exclude_from_history) VALUES (?1, ?2, 'asst-1', ?3, ?4, ?5, ?6, 0)",
      id, name, parent, at(0), at(updated), static_cast<std::int64_t>(favorite));
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// One stamp, ?6, fills both created_at and updated_at. The plain text is derived from content by
// the application's own function, with an empty string when that yields no value.
void ProjectionTest::legacy_message(const std::string& id, const std::string& conversation, const std::string& role,
                                    const std::string& content, int created, std::optional<std::string> files) {
  auto done = db_.execute(
      "INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid, created_at, "
      "updated_at, files) VALUES (?1, ?2, ?3, ?4, ?5, 'asst-1', ?6, ?6, ?7)",
      id, conversation, role, content, database::message_plain_text(content).value_or(""), at(created), files);
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// The root falls back from root to parent to the run's own id: ch1 with parent p1 gets root p1,
// and p1 gets itself. A grandchild has to set root, or its parent's id is stored instead. Status
// and completed are not tied together, so a seed for a finished run gives both.
void ProjectionTest::run(const RunSeed& s) {
  auto done = db_.execute(
      "INSERT INTO runs (id, root_run_id, parent_run_id, conversation_id, thread_id, initiating_message_id, "
      "target_kind, target_agent_id, config_snapshot_json, status, task, turn_count, started_at, completed_at, "
      "result_json, error_json, version, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'assistant', ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 1, ?16, ?17)",
      s.id, s.root.value_or(s.parent.value_or(s.id)), s.parent, s.thread,
      s.thread_id_set ? std::optional<std::string>(s.thread) : std::nullopt, s.initiating_message, s.agent,
      json::dump(s.config), s.status, "task of " + s.id, s.turn_count, at(s.created),
      s.completed ? std::optional<std::string>(at(*s.completed)) : std::nullopt, json_or_null(s.result),
      json_or_null(s.error), at(s.created), at(s.updated));
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// The search text is built from the same content, so the two columns agree. created and sequence
// are neighbouring integers and easy to swap: a call that ends in 3, 2 means at(3) and sequence 2.
void ProjectionTest::item(const std::string& id, const std::string& run, const std::string& role, const Json& content,
                          int created, std::int64_t sequence, std::optional<Json> provider_payload) {
  auto done = db_.execute(
      "INSERT INTO output_items (id, run_id, sequence, type, role, content_json, search_text, provider_payload_json, "
      "created_at) VALUES (?1, ?2, ?3, 'message', ?4, ?5, ?6, ?7, ?8)",
      id, run, sequence, role, json::dump(content), store::build_output_item_search_text(content, std::nullopt),
      json_or_null(provider_payload), at(created));
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// args and outcome are dumped as JSON, so a plain string outcome is stored with its quotes and
// escapes, and an absent one stays NULL.
void ProjectionTest::tool(const std::string& id, const std::string& run, const std::string& name,
                          const std::string& status, int created, std::optional<std::string> call_id,
                          std::optional<Json> args, std::optional<Json> outcome, std::int64_t turn) {
  auto done = db_.execute(
      "INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, args_json, outcome_json, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'native', ?6, ?7, ?8, ?9)",
      id, run, turn, call_id, status, name, json_or_null(args), json_or_null(outcome), at(created));
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// The payload is dumped even when the caller gives none, so the column then holds an empty object
// rather than NULL.
void ProjectionTest::wait(const std::string& id, const std::string& run, const std::string& kind, int created,
                          std::optional<std::string> source_execution, std::optional<std::string> description,
                          std::optional<std::string> target_run, Json payload, const std::string& status) {
  auto done = db_.execute(
      "INSERT INTO run_waits (id, run_id, source_tool_execution_id, kind, status, target_kind, target_run_id, "
      "description, request_payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'user', ?6, ?7, ?8, ?9)",
      id, run, source_execution, kind, status, target_run, description, json::dump(payload), at(created));
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// An attempt refers to a job, so one is made first under an id derived from the run. A second
// attempt of the same run finds that id taken, and OR IGNORE keeps the first job row.
void ProjectionTest::attempt(const std::string& id, const std::string& run, int started, std::optional<int> finished,
                             std::int64_t input_tokens, std::int64_t output_tokens) {
  auto job = db_.execute(
      "INSERT OR IGNORE INTO jobs (id, run_id, root_job_id, kind, status, queue, priority, available_at, payload_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?1, 'run', 'completed', 'default', 100, ?3, '{}', ?3, ?3)",
      "job-" + run, run, at(started));
  ASSERT_TRUE(job.has_value()) << job.error().text();
  // ?4 and ?5 each fill two columns, so the totals equal the last call's counts, as if the attempt
  // had made a single model call.
  auto done = db_.execute(
      "INSERT INTO run_attempts (id, run_id, job_id, status, worker_id, input_tokens, output_tokens, "
      "last_call_input_tokens, last_call_output_tokens, started_at, last_heartbeat_at, finished_at) "
      "VALUES (?1, ?2, ?3, 'completed', 'w1', ?4, ?5, ?4, ?5, ?6, ?6, ?7)",
      id, run, "job-" + run, input_tokens, output_tokens, at(started),
      finished ? std::optional<std::string>(at(*finished)) : std::nullopt);
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// The number is one above the highest so far, starting at 1, so events are numbered in the order
// they are seeded. The id is made of type and second alone: two events of one type at the same
// second get the same id, even for different runs.
void ProjectionTest::event(const std::string& run, const std::string& type, const Json& payload, int created) {
  auto done = db_.execute(
      "INSERT INTO runtime_events (id, event_no, aggregate_type, aggregate_id, category, type, payload_json, run_id, "
      "created_at) VALUES (?1, (SELECT COALESCE(MAX(event_no), 0) + 1 FROM runtime_events), 'run', ?2, 'domain', ?3, "
      "?4, ?2, ?5)",
      "evt-" + type + "-" + std::to_string(created), run, type, json::dump(payload), at(created));
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// An unknown command comes back as a failed result instead of a crash, so the golden comparison
// shows it as error text.
framework::CommandResult ProjectionTest::call(const std::string& command, const Json& args) {
  const auto* row = app_->router().find(command);
  if (!row) return framework::fail("no such command " + command);
  framework::Invocation invocation{command, args, "main", false, &app_->handle()};
  return row->handler(invocation);
}

}  // namespace zarvo::runtime::projection::testing
