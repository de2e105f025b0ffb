// A writer killed with SIGKILL in the middle of its transactions leaves a
// consistent database in which every committed event is intact.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "database/sqlite.h"
#include "storage/message_event_store.h"
#include "support/temp_dir.h"

namespace zarvo::storage {
namespace {

using namespace database;

TEST(Crash, KilledWriterLeavesCommittedEventsIntact) {
  testing::TempDir dir;
  ASSERT_TRUE(open_app_db(dir.path()));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // Batches of 20 events per transaction; after each commit, report the
    // batch number. The parent kills us while a batch is open.
    auto c = open_app_db_connection();
    if (!c) ::_exit(2);
    std::string payload(2000, 'p');
    for (std::int64_t batch = 0;; ++batch) {
      auto tx = Transaction::begin(*c, TransactionMode::Immediate);
      if (!tx) ::_exit(3);
      for (int i = 0; i < 20; ++i) {
        if (!c->execute("INSERT INTO message_events (message_uuid, seq, event_type, timestamp, payload) "
                        "VALUES ('m', ?1, 'text', 0, ?2)",
                        batch * 20 + i, payload)) {
          ::_exit(4);
        }
      }
      if (!tx->commit()) ::_exit(5);
      if (::write(report[1], &batch, sizeof batch) != sizeof batch) ::_exit(6);
    }
  }
  ::close(report[1]);
  std::int64_t last = -1;
  std::int64_t got = 0;
  while (last < 50 && ::read(report[0], &got, sizeof got) == sizeof got) last = got;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));  // land inside a later batch
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  while (::read(report[0], &got, sizeof got) == sizeof got) last = got;  // commits reported before the kill
  ::close(report[0]);

  auto c = open_app_db_connection();
  ASSERT_TRUE(c) << c.error().text();
  auto check = c->query_row("PRAGMA integrity_check", [](const Statement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(check, "ok");
  auto count = c->query_row("SELECT COUNT(*) FROM message_events WHERE message_uuid = 'm'",
                            [](const Statement& s) { return s.get<std::int64_t>(0); });
  ASSERT_TRUE(count);
  // Whole batches only: every reported commit is there, and at most the one
  // batch whose commit had not been reported yet.
  EXPECT_EQ(*count % 20, 0);
  EXPECT_GE(*count, (last + 1) * 20);
  EXPECT_LE(*count, (last + 2) * 20);
  // The store still works on the recovered file.
  ASSERT_TRUE(append_message_event("m", TextEvent{{1000000, 1}, "after"}));
  EXPECT_EQ(select_message_event_rows("m")->back().seq, 1000000);
}

}  // namespace
}  // namespace zarvo::storage
