#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/app_database.h"
#include "runtime/store/runtime_checkpoints.h"
#include "store_fixture.h"

namespace zarvo::runtime::store::testing {
namespace {

using namespace std::chrono_literals;

// A page and the frame header before it in the log.
constexpr std::uintmax_t FRAME_BYTES = 4096 + 24;

class CheckpointTest : public StoreTest {
 public:
  std::filesystem::path file(const char* suffix = "") {
    auto path = *database::app_db_path();
    path += suffix;
    return path;
  }
  std::uintmax_t size(const std::filesystem::path& path) {
    std::error_code ec;
    auto bytes = std::filesystem::file_size(path, ec);
    return ec ? 0 : bytes;
  }
  // One write through the process's writer connection of a value some 25
  // pages long, so that every commit adds some 25 frames to the log.
  void write_value(int n) {
    auto written = run_runtime_write("checkpoint_test", [&](database::Connection& c) -> DbResult<int> {
      return c.execute("INSERT INTO runtime_schema_meta (key, value) VALUES (?1, ?2)", "k" + std::to_string(n),
                       std::string(100 * 1024, static_cast<char>('a' + n % 26)));
    });
    ASSERT_TRUE(written.has_value()) << written.error().text();
  }
};

// The writers' commits do not copy the log themselves (their connection has no
// automatic checkpoint): the background thread does, so the database file
// takes the data while the log stays short of every limit.
TEST_F(CheckpointTest, TheBackgroundThreadCopiesTheLogIntoTheDatabase) {
  auto before = size(file());
  for (int n = 0; n < 80; ++n) write_value(n);  // some 2000 frames
  ASSERT_LT(size(file("-wal")), LOG_LIMIT_FRAMES * FRAME_BYTES);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (size(file()) < before + 4 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(size(file()), before + 4 * 1024 * 1024) << "nothing copied the log into the database file";
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_schema_meta WHERE key LIKE 'k%'"), 80);
}

// Writers that never pause never let a background copy reach the log's end,
// and only a log copied to its end starts over: the log must still stay
// bounded, not grow with every commit.
TEST_F(CheckpointTest, TheLogStaysBoundedWhileWritersNeverPause) {
  constexpr int WRITERS = 4, EACH = 600;  // some 60000 frames in all: an unbounded log ends near 4x the limit
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < EACH; ++i) write_value(w * EACH + i);
    });
  }
  for (auto& writer : writers) writer.join();
  // The commit that passes the limit restarts the log. A restart that meets
  // the background copy still reading fails and is tried again at the next
  // commit, so on a busy machine the log may pass the limit by the commits
  // made meanwhile, never by the whole stream of them.
  EXPECT_LE(size(file("-wal")), LOG_LIMIT_FRAMES * 3 / 2 * FRAME_BYTES);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_schema_meta WHERE key LIKE 'k%'"), WRITERS * EACH);
}

// A reader that stays on an old state of the log keeps its frames from being
// copied, and so the log from starting over. The background restart must then
// give up at once, not hold the write gate while it waits for the reader: the
// writers (a run's start, its claim) would wait as long.
TEST_F(CheckpointTest, ARestartThatMeetsAReaderDoesNotHoldTheWriters) {
  auto reader = database::open_app_db_connection();
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  ASSERT_TRUE(reader->exec("BEGIN").has_value());
  // Its first read takes its state of the log.
  auto seen = reader->query_row("SELECT COUNT(*) FROM runtime_schema_meta",
                                [](const database::Statement& s) { return s.get<std::int64_t>(0); });
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  // Past the length at which the thread restarts the log, short of the one at
  // which a commit restarts it itself (a commit that would wait for the reader).
  const int writes = (RESTART_LOG_AT_FRAMES + LOG_LIMIT_FRAMES) / 2 / 25;
  // The writes made while the log is past the restart's length that waited
  // a good part of what a restart waiting on the reader would hold them (the
  // connections' busy timeout): a write takes a few milliseconds, and a loaded
  // machine may stall one of them, never for a second again and again.
  const auto held_for = std::chrono::milliseconds(database::BUSY_TIMEOUT_MS / 5);
  int held = 0;
  for (int n = 0; n < writes; ++n) {
    auto start = std::chrono::steady_clock::now();
    write_value(n);
    if (n * 25 >= RESTART_LOG_AT_FRAMES && std::chrono::steady_clock::now() - start >= held_for) ++held;
    // As a run's writes come: with pauses, in which the thread may take the gate.
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(reader->exec("COMMIT").has_value());
  EXPECT_LE(held, 1) << held << " writes waited at the write gate while the log could not restart";
  // The reader gone, the next round of commits restarts the log.
  auto log_frames = [&] {
    auto frames = db_.query_row("PRAGMA wal_checkpoint(PASSIVE)",
                                [](const database::Statement& s) { return s.get<std::int64_t>(1); });
    return frames.value_or(-1);
  };
  const int more = 2 * CHECKPOINT_EVERY_FRAMES / 25;
  for (int n = writes; n < writes + more; ++n) write_value(n);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int n = writes + more; log_frames() >= RESTART_LOG_AT_FRAMES && std::chrono::steady_clock::now() < deadline;
       ++n) {
    write_value(n);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(log_frames(), RESTART_LOG_AT_FRAMES) << "the log never started over";
  EXPECT_GE(count("SELECT COUNT(*) FROM runtime_schema_meta WHERE key LIKE 'k%'"), writes + more);
}

}  // namespace
}  // namespace zarvo::runtime::store::testing
