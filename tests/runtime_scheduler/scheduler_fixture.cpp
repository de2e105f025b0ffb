/*
 * Drives the scheduler's public operations for the tests and reads back what they stored. start
 * queues a run, claim_one hands its job to a worker, and finish_claimed closes that claim so the
 * thread is free for its next run. The helpers report a failure without ending the test and then
 * return an empty record, so a first failure may be followed by others.
 */
#include "scheduler_fixture.h"

#include <fmt/format.h>

#include "runtime/store/jobs.h"
#include "runtime/store/row_reader.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::scheduler::testing {

// The emitters are set through a free function, not held by the fixture, so they are cleared after
// each test.
void SchedulerTest::TearDown() { set_projection_emitters({}); }

// Every run shares the conversation id conv; the thread is what sets runs apart.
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

ClaimedJob SchedulerTest::claim_one(const std::string& worker) {
  auto claimed = claim_next_job({worker, std::nullopt, std::nullopt});
  // Two layers are checked: the outer value is missing on an error, the inner one when the queue
  // has nothing to give.
  EXPECT_TRUE(claimed.has_value() && claimed->has_value()) << (claimed ? "nothing claimed" : claimed.error());
  return claimed.has_value() && claimed->has_value() ? **claimed : ClaimedJob{};
}

store::RunRecord SchedulerTest::run(const std::string& id) {
  auto found = store::get_run(db_, id);
  EXPECT_TRUE(found.has_value()) << id;
  return found.value_or(store::RunRecord{});
}

store::ToolExecutionRecord SchedulerTest::tool(const std::string& run_id, const std::string& name,
                                               const std::string& domain,
                                               std::optional<std::string> external_call_id) {
  store::NewToolExecution row;
  row.id = store::new_runtime_id("tool");
  row.run_id = run_id;
  // A name of "search" gives "call-search", which tests rely on to match a stored model call.
  row.call_id = "call-" + name;
  row.external_call_id = std::move(external_call_id);
  row.status = "running";
  row.domain = domain;
  row.tool_name = name;
  row.created_at = "2026-01-01T00:00:00+00:00";
  auto inserted = store::insert_tool_execution(db_, row);
  EXPECT_TRUE(inserted.has_value()) << inserted.error().text();
  return inserted.value_or(store::ToolExecutionRecord{});
}

std::string SchedulerTest::status(const std::string& table, const std::string& id) {
  return text(fmt::format("SELECT status FROM {} WHERE id = '{}'", table, id));
}

std::vector<std::string> SchedulerTest::event_types(const std::string& run_id) {
  auto rows = store::query_all<std::string>(
      db_, fmt::format("SELECT type FROM runtime_events WHERE run_id = '{}' ORDER BY event_no", run_id),
      [](const database::Statement& s) -> database::DbResult<std::string> { return s.column_text(0); });
  EXPECT_TRUE(rows.has_value());
  return rows.value_or(std::vector<std::string>{});
}

// All three marks are made in one frame, and the first error skips the rest.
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
