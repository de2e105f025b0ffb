#include "streaming_fixture.h"

#include "runtime/store/jobs.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::streaming::testing {

void StreamingTest::SetUp() {
  auto opened = database::open_app_db(dir_.path(), &store::create_runtime_schema);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto connection = store::open_runtime_database();
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  db_ = std::move(*connection);
}

void StreamingTest::TearDown() { set_projection_emitters({}); }

std::expected<StreamEventContext, std::string> insert_running_attempt(database::Connection& db,
                                                                      const std::string& suffix,
                                                                      const std::string& thread_id) {
  const std::string now = "2026-01-01T00:00:00+00:00";
  store::NewRun run;
  run.id = "run_" + suffix;
  run.root_run_id = run.id;
  run.conversation_id = "conv";
  if (!thread_id.empty()) run.thread_id = thread_id;
  run.target_kind = "assistant";
  run.config_snapshot = json::Json{{"model", "m"}};
  run.status = "running";
  run.task = "task";
  run.created_at = now;
  run.updated_at = now;
  auto stored_run = store::insert_run(db, run);
  if (!stored_run) return std::unexpected("run: " + stored_run.error().text());

  store::NewJob job;
  job.id = "job_" + suffix;
  job.run_id = run.id;
  job.root_job_id = job.id;
  job.kind = "start_interaction";
  job.status = "claimed";
  job.available_at = now;
  job.payload = json::Json::object();
  job.created_at = now;
  job.updated_at = now;
  if (auto stored = store::insert_job(db, job); !stored) return std::unexpected("job: " + stored.error().text());
  if (auto claimed = db.execute("UPDATE jobs SET claimed_by = 'worker-1' WHERE id = ?1", job.id); !claimed) {
    return std::unexpected("claim: " + claimed.error().text());
  }

  store::NewRunAttempt attempt;
  attempt.id = "attempt_" + suffix;
  attempt.run_id = run.id;
  attempt.job_id = job.id;
  attempt.status = "running";
  attempt.worker_id = "worker-1";
  attempt.started_at = now;
  attempt.last_heartbeat_at = now;
  if (auto stored = store::insert_run_attempt(db, attempt); !stored) {
    return std::unexpected("attempt: " + stored.error().text());
  }

  StreamEventContext context;
  context.job = ClaimedJob{job.id, run.id, attempt.id, "worker-1", run.thread_id, job.kind};
  context.run = std::move(*stored_run);
  context.state = std::make_shared<SharedStreamingState>();
  return context;
}

StreamEventContext StreamingTest::make_attempt(const std::string& suffix, const std::string& thread_id) {
  auto context = insert_running_attempt(db_, suffix, thread_id);
  EXPECT_TRUE(context.has_value()) << context.error();
  return context.value_or(StreamEventContext{});
}

std::int64_t StreamingTest::count(const std::string& sql) {
  auto n = db_.query_row(sql, [](const database::Statement& s) { return s.get<std::int64_t>(0); });
  EXPECT_TRUE(n.has_value()) << sql << ": " << n.error().text();
  return n.value_or(-1);
}

std::string StreamingTest::text(const std::string& sql) {
  auto t = db_.query_row(sql, [](const database::Statement& s) { return s.get<std::string>(0); });
  EXPECT_TRUE(t.has_value()) << sql << ": " << t.error().text();
  return t.value_or("");
}

bool StreamingTest::wait_flushed(SharedStreamingState& shared) {
  std::unique_lock lock(shared.mutex);
  return shared.flush_done.wait_for(lock, std::chrono::seconds(10), [&] {
    return !shared.state.flush_in_flight && !shared.state.flush_scheduled &&
           shared.state.flushed_revision >= shared.state.pending_revision;
  });
}

}  // namespace zarvo::runtime::streaming::testing
