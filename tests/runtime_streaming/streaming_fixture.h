#pragma once
// A fresh application database with one run whose job is claimed by a worker
// and whose attempt is running: what the streaming output and the finalize
// operations act on.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "runtime/streaming/streaming_output.h"
#include "support/runtime_db_fixture.h"

namespace zarvo::runtime::streaming::testing {

// Inserts a run (thread `thread_id` unless empty), its job claimed by
// "worker-1" and a running attempt; the stream context of that attempt, or
// the first database error's text.
std::expected<StreamEventContext, std::string> insert_running_attempt(database::Connection& db,
                                                                      const std::string& suffix,
                                                                      const std::string& thread_id);

// While alive, the streaming output's delayed tasks (flushes, journal drains,
// projection emissions) run on this virtual clock, on the thread that
// advances it, and the journal's coalescing window is measured on it. With `fixed_delay` no task waits longer than FLUSH_DELAY, which
// is how every flush was timed before large items were flushed less often.
class VirtualTimer {
 public:
  explicit VirtualTimer(bool fixed_delay = false);
  ~VirtualTimer();
  VirtualTimer(const VirtualTimer&) = delete;
  VirtualTimer& operator=(const VirtualTimer&) = delete;

  // Moves the clock on by `by`, running the tasks that fall due in order and
  // calling `after_task` after each.
  void advance(std::chrono::milliseconds by, const std::function<void()>& after_task = {});
  std::chrono::milliseconds now() const { return now_; }

 private:
  bool fixed_delay_;
  std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> due_;
};

// What the snapshot flushes of a stream cost: how many rewrote the output
// item, the bytes of the item they wrote, and the longest virtual time the
// item went without a rewrite once the first one was done.
struct FlushCost {
  int writes = 0;
  std::int64_t bytes = 0;
  std::chrono::milliseconds longest_gap{0};
};

// Streams `deltas` text deltas, one every `pace` of the timer's clock, and
// measures the flushes; the state is left open.
FlushCost stream_paced(VirtualTimer& timer, database::Connection& db, const StreamEventContext& context, int deltas,
                       std::string_view delta, std::chrono::milliseconds pace);

class StreamingTest : public zarvo::testing::RuntimeDbTest {
 public:
  void TearDown() override;

  // A run (thread "thread-1" unless `thread_id` is empty), a claimed job and a
  // running attempt; answers the stream context of that attempt.
  StreamEventContext make_attempt(const std::string& suffix, const std::string& thread_id = "thread-1");
  // Waits (woken by the flushes) until the state has written all its changes.
  bool wait_flushed(SharedStreamingState& shared);
};

}  // namespace zarvo::runtime::streaming::testing
