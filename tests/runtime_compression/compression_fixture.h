#pragma once
// History items built in memory, a fresh runtime database, and a canned-reply
// model that answers the passes' calls in order and records what it was sent.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "runtime/compression/compression_passes.h"
#include "runtime/store/runs.h"
#include "support/runtime_db_fixture.h"

namespace zarvo::runtime::compression::testing {

OutputItemRecord message_item(const std::string& id, const std::string& role, const std::string& text);
// A history of `count` messages, user and assistant in turn, ids "out_1"...
std::vector<OutputItemRecord> conversation(int count, const std::string& prefix = "out");

// Replies in order; a reply of nullopt answers with the failure text.
struct CannedModel {
  std::deque<std::expected<providers::ProviderResponse, std::string>> replies;
  std::vector<CompressionProviderCall> calls;

  void reply_text(std::string text) { replies.push_back(providers::ProviderResponse::text(std::move(text))); }
  CompressionModel model();
};

class CompressionTest : public zarvo::testing::RuntimeDbTest {
 public:
  void SetUp() override;
  void TearDown() override;

  RunRecord make_run(const std::string& id, const std::optional<std::string>& thread_id,
                     std::string_view status = "completed", std::optional<std::string> parent = std::nullopt,
                     json::Json snapshot = json::Json{{"model", "gpt-test"}});
  // Stores `items` as message output items of `run_id`, in order.
  void store_items(const std::string& run_id, const std::vector<OutputItemRecord>& items);
  std::vector<std::string> event_types();

  std::vector<std::string> emitted_threads_;
};

}  // namespace zarvo::runtime::compression::testing
