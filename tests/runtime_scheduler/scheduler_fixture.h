#pragma once
// A fresh application database with the runtime tables, and the small steps
// a fake executor takes to finish a claimed job.
#include <gtest/gtest.h>

#include <string>

#include "database/app_database.h"
#include "database/sqlite.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/scheduler/start_interaction.h"
#include "runtime/store/runtime_schema.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::scheduler::testing {

class SchedulerTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  std::int64_t count(const std::string& sql);
  std::string text(const std::string& sql);
  void exec(const std::string& sql);
  // Starts an interaction with a task and text in `thread`.
  StartInteractionResult start(const std::string& thread, const std::string& task = "task");

  zarvo::testing::TempDir dir_;
  database::Connection db_;
};

// What the executor does at the end of a job: job, attempt and run completed.
OpResult<void> finish_claimed(const ClaimedJob& claim);

}  // namespace zarvo::runtime::scheduler::testing
