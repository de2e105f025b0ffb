#pragma once
// A fresh application database in a temporary folder for the memory tests.
#include <gtest/gtest.h>

#include <string>

#include "commands/memories/vector_index.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace zarvo::commands::memories {

class MemoryDb : public ::testing::Test {
 public:
  void SetUp() override {
    memory_vector_index().clear();
    auto opened = database::open_app_db(dir.path());
    ASSERT_TRUE(opened) << opened.error().text();
    auto connection = database::open_app_db_connection();
    ASSERT_TRUE(connection) << connection.error().text();
    db = std::move(*connection);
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

  testing::TempDir dir;
  database::Connection db;
};

}  // namespace zarvo::commands::memories
