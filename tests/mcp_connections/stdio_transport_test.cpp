#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/stdio_transport.h"
#include "support/thread_cpu_time.h"

namespace zarvo::mcp {
namespace {

using namespace std::chrono_literals;

// A long line arriving in pipe-sized pieces is searched for its end once:
// with each piece it was searched again from its start, some 500 passes over
// up to 30 MB for a line near the bound.
TEST(StdioTransport, ALongLineInPiecesArrivesWholeWithoutRescanning) {
  constexpr std::size_t LINE = 30'000'000;
  // The line is written ahead into a file, so the server's own writing costs nothing.
  StdioCommand command{"/bin/sh",
                       {"-c", "f=$(mktemp); head -c " + std::to_string(LINE) +
                                  " /dev/zero | tr '\\0' a > \"$f\"; echo >> \"$f\"; echo tail >> \"$f\"; "
                                  "cat \"$f\"; rm -f \"$f\"; sleep 30"},
                       {},
                       {}};
  auto spawned = StdioTransport::spawn(command);
  ASSERT_TRUE(spawned) << spawned.error();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::size_t> sizes;
  // The process's own processor time: the reader's, as the test only waits.
  auto cpu = [] { return testing::process_cpu_time(RUSAGE_SELF); };
  const auto before = cpu();
  std::chrono::microseconds spent{};
  (*spawned)->start_reading(
      [&](std::string line) {
        std::lock_guard lock(mutex);
        sizes.push_back(line.size());
        if (sizes.size() == 2) spent = cpu() - before;
        arrived.notify_all();
      },
      [](std::string, bool) {});
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, 60s, [&] { return sizes.size() == 2; }));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{LINE, 4}));
  // 0.4-0.5 s under the sanitizers with each piece searched from the line's
  // start, 0.1-0.14 s with only the new pieces searched.
  EXPECT_LT(spent, 300ms);
  lock.unlock();
  (*spawned)->close_within(100ms);
}

}  // namespace
}  // namespace zarvo::mcp
