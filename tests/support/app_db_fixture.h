#pragma once
// A fresh application database (the application's own tables, no runtime
// ones) in a temporary folder, and the reads and writes tests check it with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "database/app_database.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace zarvo::testing {

class AppDbTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = database::open_app_db(dir.path());
    ASSERT_TRUE(opened) << opened.error().text();
    auto connection = database::open_app_db_connection();
    ASSERT_TRUE(connection) << connection.error().text();
    db = std::move(*connection);
  }

  void exec(const std::string& sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  // The first column of the first row as text ("NULL" for NULL).
  std::string text(const std::string& sql) {
    auto value = db.query_row(sql, [](const database::Statement& s) -> database::DbResult<std::string> {
      if (s.column_is_null(0)) return std::string("NULL");
      if (s.column_type(0) == database::ColumnType::Integer) return std::to_string(*s.get<std::int64_t>(0));
      return s.get<std::string>(0);
    });
    return value ? *value : "error: " + value.error().text();
  }

  std::int64_t count(const std::string& sql) { return std::stoll(text(sql)); }

  TempDir dir;
  database::Connection db;
};

}  // namespace zarvo::testing
