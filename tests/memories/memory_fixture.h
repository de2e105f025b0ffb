#pragma once
// A fresh application database in a temporary folder for the memory tests.
#include <gtest/gtest.h>

#include <string>

#include "commands/memories/vector_index.h"
#include "support/app_db_fixture.h"

namespace zarvo::commands::memories {

class MemoryDb : public testing::AppDbTest {
 public:
  // The vector index is the process's: a test starts with it empty.
  void SetUp() override {
    memory_vector_index().clear();
    AppDbTest::SetUp();
  }
};

}  // namespace zarvo::commands::memories
