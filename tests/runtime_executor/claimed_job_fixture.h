#pragma once
// A fresh application database with the runtime tables and one interaction
// started and claimed by worker "w1", as a lane would hand it over.
#include <gtest/gtest.h>

#include <string>

#include "database/sqlite.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/runs.h"
#include "support/runtime_db_fixture.h"

namespace zarvo::runtime::executor::testing {

class ClaimedJobTest : public zarvo::testing::RuntimeDbTest {
 public:
  void SetUp() override;

  // Adds a tool execution of the claimed run and returns its id.
  std::string add_tool_execution(const std::string& tool_name, const std::string& args_json);
  // The claimed run as stored now.
  store::RunRecord run_record();
  std::string run_status();
  // The attempt is live again, as after a resume of the run.
  void reclaim();

  scheduler::ClaimedJob job_;
};

}  // namespace zarvo::runtime::executor::testing
