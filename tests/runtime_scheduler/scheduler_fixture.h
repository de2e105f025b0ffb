#pragma once
// A fresh application database with the runtime tables, and the small steps
// a fake executor takes to finish a claimed job.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/app_database.h"
#include "database/sqlite.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/scheduler/start_interaction.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/tool_executions.h"
#include "support/runtime_db_fixture.h"

namespace zarvo::runtime::scheduler::testing {

class SchedulerTest : public zarvo::testing::RuntimeDbTest {
 public:
  void TearDown() override;

  // Starts an interaction with a task and text in `thread`.
  StartInteractionResult start(const std::string& thread, const std::string& task = "task");
  // The next job, which must exist.
  ClaimedJob claim_one(const std::string& worker = "lane-1");
  store::RunRecord run(const std::string& id);
  // A running tool execution of `run_id` with call id "call-{name}"; the
  // domain and external call id when it can be stopped.
  store::ToolExecutionRecord tool(const std::string& run_id, const std::string& name,
                                  const std::string& domain = "agent",
                                  std::optional<std::string> external_call_id = std::nullopt);
  std::string status(const std::string& table, const std::string& id);
  // The run's event types in event order.
  std::vector<std::string> event_types(const std::string& run_id);
};

// What the executor does at the end of a job: job, attempt and run completed.
OpResult<void> finish_claimed(const ClaimedJob& claim);

}  // namespace zarvo::runtime::scheduler::testing
