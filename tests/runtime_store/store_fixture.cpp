/*
 * Builds the database a store test works on and fills it with rows. SetUp creates the schema, then
 * keeps a runtime connection in db_, which the insert helpers and count share, so it has to run
 * first. Jobs and waits refer to a run by its id. A failed insert marks the test as failed but
 * lets it go on with an empty record.
 */
#include "store_fixture.h"

#include <fmt/format.h>

namespace zarvo::runtime::store::testing {

void StoreTest::SetUp() {
  auto opened = database::open_app_db(dir_.path(), &create_runtime_schema);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto connection = open_runtime_database();
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  db_ = std::move(*connection);
}

// Splits seconds into minutes and seconds, so at(75) gives "2026-01-01T00:01:15+00:00". Fixed
// widths make text order match time order for 0 to 3599.
std::string StoreTest::at(int second) {
  return fmt::format("2026-01-01T00:{:02}:{:02}+00:00", second / 60, second % 60);
}

RunRecord StoreTest::make_run(const std::string& id, const std::string& thread_key, std::string_view status,
                              std::optional<std::string> parent, bool thread_id_set) {
  NewRun run;
  run.id = id;
  // A run without a parent is its own root; otherwise the parent's id is taken as root, without
  // looking up the parent's own root.
  run.root_run_id = parent.value_or(id);
  run.parent_run_id = parent;
  run.conversation_id = thread_key;
  // Without a thread id the run still carries thread_key as its conversation.
  if (thread_id_set) run.thread_id = thread_key;
  run.target_kind = "assistant";
  run.config_snapshot = json::Json{{"model", "m"}};
  run.status = std::string(status);
  run.task = "task of " + id;
  run.created_at = at(0);
  run.updated_at = at(0);
  auto stored = insert_run(db_, run);
  EXPECT_TRUE(stored.has_value()) << stored.error().text();
  // ASSERT macros return void and cannot be used here, hence EXPECT and a fallback record.
  return stored.value_or(RunRecord{});
}

JobRecord StoreTest::make_job(const std::string& id, const std::string& run_id, std::int64_t priority,
                              const std::string& available_at, const std::string& created_at) {
  NewJob job;
  job.id = id;
  job.run_id = run_id;
  job.root_job_id = id;
  job.kind = "start_interaction";
  job.status = "queued";
  job.priority = priority;
  job.available_at = available_at;
  job.payload = json::Json::object();
  job.created_at = created_at;
  job.updated_at = created_at;
  auto stored = insert_job(db_, job);
  EXPECT_TRUE(stored.has_value()) << stored.error().text();
  return stored.value_or(JobRecord{});
}

RunWaitRecord StoreTest::make_wait(const std::string& id, const std::string& run_id, std::string_view kind,
                                   std::string_view target_kind, std::optional<std::string> target_run_id) {
  NewRunWait wait;
  wait.id = id;
  wait.run_id = run_id;
  wait.kind = std::string(kind);
  wait.target_kind = std::string(target_kind);
  wait.target_run_id = std::move(target_run_id);
  wait.request_payload = json::Json{{"question", "ok?"}};
  wait.created_at = at(1);
  auto stored = insert_run_wait(db_, wait);
  EXPECT_TRUE(stored.has_value()) << stored.error().text();
  return stored.value_or(RunWaitRecord{});
}

std::int64_t StoreTest::count(const std::string& sql) {
  auto n = db_.query_row(sql, [](const database::Statement& s) { return s.get<std::int64_t>(0); });
  EXPECT_TRUE(n.has_value()) << sql << ": " << n.error().text();
  // No COUNT(*) gives -1, so a failed query cannot pass for an empty table.
  return n.value_or(-1);
}

}  // namespace zarvo::runtime::store::testing
