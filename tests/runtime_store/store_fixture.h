#pragma once
// A fresh application database in a temporary folder, created through the
// real start-up path (the app schema calls the runtime schema), and helpers
// that insert runtime rows with sensible defaults.
#include <gtest/gtest.h>

#include <string>

#include "database/sqlite.h"
#include "runtime/store/jobs.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/runtime_transaction.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::store::testing {

using database::DbError;
using database::DbResult;

// Expects a DbResult to hold a value and gives it.
#define ASSERT_OK_AND_ASSIGN(lhs, expr)                                          \
  auto lhs##_result = (expr);                                                    \
  ASSERT_TRUE(lhs##_result.has_value()) << lhs##_result.error().text();         \
  auto lhs = std::move(*lhs##_result)

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override;

  // Times in the stored form, ordered by `n`: "2026-01-01T00:00:NN+00:00".
  static std::string at(int second);

  RunRecord make_run(const std::string& id, const std::string& thread_key, std::string_view status = "pending",
                     std::optional<std::string> parent = std::nullopt, bool thread_id_set = true);
  JobRecord make_job(const std::string& id, const std::string& run_id, std::int64_t priority = 100,
                     const std::string& available_at = at(0), const std::string& created_at = at(0));
  RunWaitRecord make_wait(const std::string& id, const std::string& run_id, std::string_view kind,
                          std::string_view target_kind, std::optional<std::string> target_run_id = std::nullopt);
  std::int64_t count(const std::string& sql);

  zarvo::testing::TempDir dir_;
  database::Connection db_;
};

}  // namespace zarvo::runtime::store::testing
