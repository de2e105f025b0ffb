/*
 * Runs a headless child process against a scripted model server and looks at the result from two
 * sides: the events the process sends over its bridge, and the SQLite tables it writes. SetUp must
 * store the connection file before the process is launched; tests then queue model answers, start
 * an interaction and wait on projection events or poll the tables. The SQL helpers open a
 * connection of their own for each call, so they share no database state and work across a restart
 * of the process. A failed test ends with a dump of tables and logs.
 */
#include "runtime_headless_fixture.h"

#include <fstream>
#include <set>
#include <thread>

#include "database/sqlite_connection.h"

namespace zarvo::testing {

using json::Json;

namespace {

// Written both to the stored connection and to each run's snapshot; the two must be equal, since
// this id is what ties a run to its connection entry.
constexpr const char* CONNECTION_ID = "conn-local";

database::Connection open_database(const std::filesystem::path& data_dir) {
  auto db = database::Connection::open((data_dir / "db" / "app.db").string(), database::open_flags::READ_WRITE);
  EXPECT_TRUE(db.has_value()) << db.error().text();
  // The process may hold the write lock while a test reads or writes. SQLite then retries for up
  // to 5 s instead of failing at once with a busy error.
  auto set = db->exec("PRAGMA busy_timeout = 5000");
  EXPECT_TRUE(set.has_value());
  return std::move(*db);
}

}  // namespace

Json function_tool(const std::string& name, const std::string& description, const Json& properties,
                   const std::optional<std::string>& server_id) {
  Json tool{{"type", "function"},
            {"function",
             {{"name", name},
              {"description", description},
              {"parameters", {{"type", "object"}, {"properties", properties}}}}}};
  // Without a server both keys are absent, not null.
  if (server_id) {
    tool["server_id"] = *server_id;
    tool["trusted"] = false;
  }
  return tool;
}

// Searches the serialized JSON, so member names match as well as values, and the text must be
// given as JSON writes it: a quote or a line break in a value stands escaped in the dump and a raw
// one does not match.
bool mentions(const Json& value, const std::string& text) { return value.dump().find(text) != std::string::npos; }

std::optional<ScriptedResponse> refuse_unanswered_tool_calls(const RecordedRequest& request) {
  if (request.path != FAKE_MODEL_PATH) return std::nullopt;
  auto body = request.json_body();
  // A body of another shape is not judged here; nullopt means no objection.
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  const auto& messages = body["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.value("role", "") != "assistant" || !m.contains("tool_calls") || !m["tool_calls"].is_array()) continue;
    std::set<std::string> open;
    for (const auto& call : m["tool_calls"]) open.insert(call.value("id", ""));
    // Only the unbroken run of tool messages right after the assistant message counts. With calls
    // a and b followed by tool a, user, tool b, the scan stops at the user message, b stays open
    // and the request is refused.
    for (std::size_t j = i + 1; j < messages.size() && messages[j].value("role", "") == "tool"; ++j) {
      open.erase(messages[j].value("tool_call_id", ""));
    }
    // An empty tool_calls array opens nothing and passes. Otherwise the first offending message
    // decides, and only its smallest open id is named, as the set is sorted.
    if (!open.empty()) {
      // The text real chat-completion services answer such a history with.
      return ScriptedResponse::json(
          400, R"({"error":{"message":"An assistant message with 'tool_calls' must be followed by tool messages )"
               R"(responding to each 'tool_call_id'. The following tool_call_ids did not have response messages: )" +
                   *open.begin() + R"(","type":"invalid_request_error"}})");
    }
  }
  return std::nullopt;
}

void RuntimeHeadlessTest::SetUp() {
  // Installed before the process starts, so that its first request is checked too.
  server_.check_requests(&refuse_unanswered_tool_calls);
  std::filesystem::create_directories(data_dir());
  // The user's custom connection; its Authorization header is the secret the
  // executor must find in the store, never in the stored run.
  Json connections{{"state",
                    Json::array({{{"id", CONNECTION_ID},
                                  {"name", "Local"},
                                  {"url", server_.url("/v1")},
                                  {"headers", Json::array({{{"key", "Authorization"}, {"value", FAKE_CONNECTION_KEY}}})},
                                  {"models", Json::array({{{"value", "fake-model"}}})},
                                  {"isStreaming", true}}})}};
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the process is launched.
  std::ofstream(data_dir() / "customConnections.json") << connections.dump();
  start_zarvo();
}

namespace {

// Every row of `sql`, its columns joined by " | ", one row a line.
std::string dump_rows(const std::filesystem::path& data_dir, const std::string& sql) {
  auto db = database::Connection::open((data_dir / "db" / "app.db").string(), database::open_flags::READ_ONLY);
  // Errors become part of the returned text rather than test failures, so one unreadable table
  // does not cost the rest of the report.
  if (!db) return "(no database: " + db.error().text() + ")\n";
  (void)db->exec("PRAGMA busy_timeout = 5000");
  auto statement = db->prepare(sql);
  if (!statement) return "(" + statement.error().text() + ")\n";
  std::string out;
  for (;;) {
    auto step = statement->step();
    // Rows read before the error are kept in front of it.
    if (!step) return out + "(" + step.error().text() + ")\n";
    if (*step == database::StepResult::Done) return out;
    for (int i = 0; i < statement->column_count(); ++i) {
      auto value = statement->column_text(i);
      // NULL is spelled out to tell it from an empty string: a row of 1 and NULL gives "1 | NULL".
      out += (i ? " | " : "") + (statement->column_is_null(i) ? std::string("NULL") : value.value_or("?"));
    }
    out += "\n";
  }
}

// The last `limit` bytes of each file under `folder`.
std::string file_tails(const std::filesystem::path& folder, std::size_t limit) {
  std::string out;
  std::error_code ec;
  // With the error code overloads a missing folder ends the loop at once and gives an empty string
  // instead of throwing.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the end, where the latest log lines are: with a limit of 6000, a file of 10000 bytes
    // is shown from byte 4000.
    if (text.size() > limit) text = text.substr(text.size() - limit);
    out += "--- " + it->path().string() + "\n" + text + "\n";
  }
  return out;
}

}  // namespace

void RuntimeHeadlessTest::TearDown() {
  // The process has not been stopped yet, so each query below sees the tables at its own moment
  // and two of them may differ slightly.
  if (!HasFailure() || !zarvo_) return;
  std::string report = "zarvo stderr:\n" + zarvo_->stderr_text();
  report += "runs:\n" + dump_rows(data_dir(), "SELECT id, status, thread_id, latest_attempt_id, created_at, "
                                               "started_at, completed_at, error_json FROM runs ORDER BY created_at");
  report += "jobs:\n" + dump_rows(data_dir(), "SELECT id, run_id, kind, status, available_at, claimed_by, "
                                               "created_at, updated_at, reason_json, result_json FROM jobs "
                                               "ORDER BY created_at");
  report += "attempts:\n" + dump_rows(data_dir(), "SELECT id, run_id, job_id, status, worker_id, started_at, "
                                                   "finished_at, error_json FROM run_attempts ORDER BY started_at");
  report += "waits:\n" + dump_rows(data_dir(), "SELECT id, run_id, kind, status, created_at, resolved_at "
                                                "FROM run_waits ORDER BY created_at");
  // Ordered by rowid because several events can share one created_at.
  report += "events:\n" + dump_rows(data_dir(), "SELECT created_at, type, aggregate_id FROM runtime_events "
                                                 "ORDER BY rowid");
  report += "logs:\n" + file_tails(home_.path() / ".cursor", 6000) + file_tails(data_dir() / "logs", 6000);
  ADD_FAILURE() << "state after the failure:\n" << report;
}

std::filesystem::path RuntimeHeadlessTest::data_dir() const { return home_.path() / "data" / ZARVO_APP_IDENTIFIER; }

void RuntimeHeadlessTest::start_zarvo() {
  // Destroys the old process object first; assigning over it would construct the new one while the
  // old still existed, with both on the same data folder.
  zarvo_.reset();
  // A copy, because it is moved away below and a restart needs the same settings again.
  auto env = extra_env_;
  // emplace leaves an existing key alone, so a lane count set by a test in extra_env_ wins over
  // this default.
  env.emplace("ZARVO_RUNTIME_WORKER_LANES", "2");
  zarvo_ = std::make_unique<BridgeProcess>(home_.path(), std::vector<std::string>{}, std::move(env));
}

Json RuntimeHeadlessTest::config_snapshot(const Json& tools) const {
  return Json{{"model", "custom:fake-model"},
              {"providerKind", "custom"},
              {"system", "You are a terse assistant."},
              {"settings",
               {{"temperature", 0.2},
                {"baseUrl", server_.url("/v1")},
                {"connectionId", CONNECTION_ID},
                {"customHeaders", Json::array({{{"key", "Authorization"}, {"value", ""}}})}}},
              {"tools", tools},
              {"assistantName", "Helper"}};
}

std::string RuntimeHeadlessTest::start_interaction(const std::string& thread_id, const std::string& text,
                                                   const Json& snapshot) {
  // Following comes before starting, so that the run's first projections are not missed.
  auto followed = zarvo().call("runtime_start_thread_projection_stream", {{"threadId", thread_id}});
  EXPECT_TRUE(followed.contains("ok")) << followed.dump();
  auto started = zarvo().call("runtime_start_interaction", {{"input",
                                                             {{"conversationId", thread_id},
                                                              {"threadId", thread_id},
                                                              {"task", text},
                                                              {"inputText", text},
                                                              {"configSnapshot", snapshot}}}});
  EXPECT_TRUE(started.contains("ok")) << started.dump() << "\n" << zarvo().stderr_text();
  if (!started.contains("ok")) return "";
  const Json& ok = started["ok"];
  // The reply may carry its result as an object or as a string of JSON; both {"runId":"r1"} and
  // its quoted form give r1.
  const Json result = ok.is_string() ? json::parse(ok.get<std::string>()).value_or(Json()) : ok;
  return result.value("runId", std::string());
}

std::optional<Json> RuntimeHeadlessTest::wait_run_status(const std::string& run_id, const std::string& status,
                                                         std::chrono::milliseconds timeout) {
  // Matches one exact status. A run that ends otherwise, say cancelled while completed is awaited,
  // is noticed only when the timeout runs out.
  auto event = zarvo().wait_event_where(
      "runtime-run-projection:" + run_id,
      [&](const Json& payload) { return payload.contains("projection") && payload["projection"].value("status", "") == status; },
      timeout);
  if (!event) return std::nullopt;
  return (*event)["payload"];
}

std::vector<Json> RuntimeHeadlessTest::thread_projections(const std::string& thread_id) const {
  std::vector<Json> out;
  // Does not wait, and reads the current process object only: events from before a restart are
  // gone.
  for (const auto& event : zarvo_->events()) {
    if (event["event"] == "runtime-thread-projection:" + thread_id) out.push_back(event["payload"]);
  }
  return out;
}

bool RuntimeHeadlessTest::projected(const std::string& thread_id, const std::string& text) {
  return zarvo_
      ->wait_event_where("runtime-thread-projection:" + thread_id,
                         [&](const json::Json& payload) { return mentions(payload, text); }, std::chrono::seconds(5))
      .has_value();
}

std::string RuntimeHeadlessTest::query_text(const std::string& sql) const {
  auto db = open_database(data_dir());
  auto value = db.query_row(sql, [](const database::Statement& s) { return s.column_text(0); });
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or("");
}

std::int64_t RuntimeHeadlessTest::query_count(const std::string& sql) const {
  auto db = open_database(data_dir());
  auto value = db.query_row(sql, [](const database::Statement& s) { return s.column_int64(0); });
  EXPECT_TRUE(value.has_value()) << sql;
  // No COUNT can give -1, so a failed query is not mistaken for an empty table.
  return value.value_or(-1);
}

void RuntimeHeadlessTest::execute(const std::string& sql) const {
  auto db = open_database(data_dir());
  auto done = db.exec(sql);
  EXPECT_TRUE(done.has_value()) << sql << ": " << done.error().text();
}

bool RuntimeHeadlessTest::eventually(const std::string& count_sql, std::chrono::milliseconds timeout,
                                     std::int64_t at_least) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The query comes before the deadline check, so a condition that already holds succeeds even
  // with a zero timeout. More rows than asked for also pass; a test that needs an exact number
  // must count again afterwards.
  while (query_count(count_sql) < at_least) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Json RuntimeHeadlessTest::resolve_wait(const std::string& run_id, const std::string& action) {
  // Takes the first row whatever its status, so it suits runs with a single wait. The row must
  // already exist: callers poll for it with eventually first.
  const std::string wait_id = query_text("SELECT id FROM run_waits WHERE run_id = '" + run_id + "'");
  EXPECT_FALSE(wait_id.empty()) << "no wait for run " << run_id;
  return zarvo().call("runtime_resolve_wait", {{"input", {{"waitId", wait_id}, {"action", action}}}});
}

}  // namespace zarvo::testing
