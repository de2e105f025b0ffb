#include "scheduler_fixture.h"

#include "runtime/store/jobs.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::scheduler::testing {

void SchedulerTest::SetUp() {
  auto opened = database::open_app_db(dir_.path(), &store::create_runtime_schema);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto connection = store::open_runtime_database();
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  db_ = std::move(*connection);
}

void SchedulerTest::TearDown() { set_projection_emitters({}); }

std::int64_t SchedulerTest::count(const std::string& sql) {
  auto value = db_.query_row(sql, [](const database::Statement& s) { return s.column_int64(0); });
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or(-1);
}

std::string SchedulerTest::text(const std::string& sql) {
  auto value = db_.query_row(sql, [](const database::Statement& s) { return s.column_text(0); });
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or("");
}

void SchedulerTest::exec(const std::string& sql) {
  auto done = db_.exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

StartInteractionResult SchedulerTest::start(const std::string& thread, const std::string& task) {
  StartInteractionInput input;
  input.conversation_id = "conv";
  input.thread_id = thread;
  input.task = task;
  input.input_text = "hello";
  auto started = start_interaction(nullptr, input);
  EXPECT_TRUE(started.has_value()) << started.error();
  return started.value_or(StartInteractionResult{});
}

OpResult<void> finish_claimed(const ClaimedJob& claim) {
  auto clock = read_frame_clock();
  return run_in_frame("test_finish", "test_finish", [&](database::Connection& c) -> OpResult<void> {
    if (auto job = store::mark_job_completed(c, claim.job_id, std::nullopt, clock.now); !job) {
      return std::unexpected(job.error().text());
    }
    if (auto attempt = store::mark_attempt_completed(c, claim.attempt_id, clock.now); !attempt) {
      return std::unexpected(attempt.error().text());
    }
    if (auto run = store::mark_run_completed(c, claim.run_id, std::nullopt, std::nullopt, clock.now); !run) {
      return std::unexpected(run.error().text());
    }
    return {};
  });
}

}  // namespace zarvo::runtime::scheduler::testing
