#pragma once
// A fresh application database with the runtime tables in a temporary folder,
// opened as the runtime opens it, and the reads and writes tests check it with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "database/app_database.h"
#include "database/sqlite.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/runtime_transaction.h"
#include "support/temp_dir.h"

namespace zarvo::testing {

class RuntimeDbTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = database::open_app_db(dir_.path(), &runtime::store::create_runtime_schema);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    auto connection = runtime::store::open_runtime_database();
    ASSERT_TRUE(connection.has_value()) << connection.error().text();
    db_ = std::move(*connection);
  }

  std::int64_t count(const std::string& sql) {
    auto n = db_.query_row(sql, [](const database::Statement& s) { return s.column_int64(0); });
    EXPECT_TRUE(n.has_value()) << sql << ": " << n.error().text();
    return n.value_or(-1);
  }
  // The first column of the first row, which must be text.
  std::string text(const std::string& sql) {
    auto t = db_.query_row(sql, [](const database::Statement& s) { return s.column_text(0); });
    EXPECT_TRUE(t.has_value()) << sql << ": " << t.error().text();
    return t.value_or("");
  }
  void exec(const std::string& sql) {
    auto done = db_.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
  }

  TempDir dir_;
  database::Connection db_;
};

}  // namespace zarvo::testing
