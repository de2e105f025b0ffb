#pragma once
// A fresh application database in a temporary data folder, and a loopback
// embeddings service whose vectors count three marker words of the input.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/memories/vector_index.h"
#include "support/app_db_fixture.h"
#include "support/fake_http_server.h"

namespace zarvo::testing {

// [coffee, tea, rest] counts of the words of `text`.
json::Json marker_vector(const std::string& text);

// Answers POST /v1/embeddings with `marker_vector` of the input.
std::optional<ScriptedResponse> answer_embeddings(const RecordedRequest& request);

class DataToolsDb : public AppDbTest {
 public:
  // The vector index is the process's: a test starts with it empty.
  void SetUp() override {
    commands::memories::memory_vector_index().clear();
    AppDbTest::SetUp();
  }
};

}  // namespace zarvo::testing
