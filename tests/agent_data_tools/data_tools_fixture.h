#pragma once
// A fresh application database in a temporary data folder, and a loopback
// embeddings service whose vectors count three marker words of the input.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/memories/vector_index.h"
#include "database/sqlite.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::testing {

// [coffee, tea, rest] counts of the words of `text`.
json::Json marker_vector(const std::string& text);

// Answers POST /v1/embeddings with `marker_vector` of the input.
std::optional<ScriptedResponse> answer_embeddings(const RecordedRequest& request);

class DataToolsDb : public ::testing::Test {
 public:
  void SetUp() override;

  // The first column of the first row as text ("NULL" for NULL).
  std::string text(const std::string& sql);
  void exec(const std::string& sql);

  TempDir dir;
  database::Connection db;
};

}  // namespace zarvo::testing
