#pragma once
// A fresh application database with one run whose job is claimed by a worker
// and whose attempt is running: what the streaming output and the finalize
// operations act on.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "database/sqlite.h"
#include "runtime/streaming/streaming_output.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::streaming::testing {

// Inserts a run (thread `thread_id` unless empty), its job claimed by
// "worker-1" and a running attempt; the stream context of that attempt, or
// the first database error's text.
std::expected<StreamEventContext, std::string> insert_running_attempt(database::Connection& db,
                                                                      const std::string& suffix,
                                                                      const std::string& thread_id);

class StreamingTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // A run (thread "thread-1" unless `thread_id` is empty), a claimed job and a
  // running attempt; answers the stream context of that attempt.
  StreamEventContext make_attempt(const std::string& suffix, const std::string& thread_id = "thread-1");
  std::int64_t count(const std::string& sql);
  std::string text(const std::string& sql);
  // Waits (woken by the flushes) until the state has written all its changes.
  bool wait_flushed(SharedStreamingState& shared);

  zarvo::testing::TempDir dir_;
  database::Connection db_;
};

}  // namespace zarvo::runtime::streaming::testing
