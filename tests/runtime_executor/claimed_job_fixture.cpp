/*
 * Runs the real scheduler to start one interaction and claim its job, then lets tests add to, read
 * and rewind the run that came out of it. SetUp leaves the claim in job_, and the other methods
 * take their run, attempt and job ids from there, so they need a SetUp that succeeded.
 */
#include "claimed_job_fixture.h"

#include "database/app_database.h"
#include "runtime/scheduler/start_interaction.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/store/tool_executions.h"
#include "util/time.h"

namespace zarvo::runtime::executor::testing {

void ClaimedJobTest::SetUp() {
  RuntimeDbTest::SetUp();
  // A fatal assertion in the base SetUp returns from that function alone, so it has to be asked
  // for here.
  if (HasFatalFailure()) return;

  scheduler::StartInteractionInput input;
  input.conversation_id = "conv";
  input.thread_id = "conv";
  input.task = "task";
  input.input_text = "hello";
  auto started = scheduler::start_interaction(nullptr, input);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto claimed = scheduler::claim_next_job(scheduler::ClaimNextJobInput{"w1", std::nullopt, std::nullopt});
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  // A claim without an error can still have found no job.
  ASSERT_TRUE(claimed->has_value());
  job_ = **claimed;
}

std::string ClaimedJobTest::add_tool_execution(const std::string& tool_name, const std::string& args_json) {
  store::NewToolExecution execution;
  execution.id = store::new_runtime_id("tool");
  execution.run_id = job_.run_id;
  execution.call_id = "call_1";
  execution.status = "running";
  execution.domain = "native";
  execution.tool_name = tool_name;
  execution.args = json::Json::parse(args_json);
  execution.created_at = util::now_rfc3339();
  auto stored = store::insert_tool_execution(db_, execution);
  EXPECT_TRUE(stored.has_value()) << stored.error().text();
  return execution.id;
}

store::RunRecord ClaimedJobTest::run_record() {
  auto record = store::get_run(db_, job_.run_id);
  EXPECT_TRUE(record) << record.error().text();
  return record.value_or(store::RunRecord{});
}

std::string ClaimedJobTest::run_status() { return text("SELECT status FROM runs WHERE id = '" + job_.run_id + "'"); }

// Puts the rows back by hand instead of claiming again, so job_ keeps matching the same attempt
// and job.
void ClaimedJobTest::reclaim() {
  exec("UPDATE runs SET status = 'running' WHERE id = '" + job_.run_id + "'");
  exec("UPDATE run_attempts SET status = 'running' WHERE id = '" + job_.attempt_id + "'");
  exec("UPDATE jobs SET status = 'claimed', claimed_by = 'w1' WHERE id = '" + job_.job_id + "'");
}

}  // namespace zarvo::runtime::executor::testing
