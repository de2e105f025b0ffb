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

}  // namespace
}  // namespace zarvo::runtime::store::testing
