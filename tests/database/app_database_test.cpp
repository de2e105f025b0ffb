// The application database accessor: path, flags, PRAGMAs, serialised opening.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include <fstream>
#include <thread>

#include "database/app_database.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace zarvo::database {
namespace {

std::string pragma_text(Connection& c, const char* pragma) {
  auto v = c.query_row(std::string("PRAGMA ") + pragma, [](const Statement& s) -> DbResult<std::string> {
    if (s.column_type(0) == ColumnType::Integer) return std::to_string(*s.get<std::int64_t>(0));
    return s.get<std::string>(0);
  });
  return v ? *v : "error: " + v.error().text();
}

// CTest runs every test in its own process, so the path starts unset here.
TEST(AppDatabase, A_ConnectionBeforeInitialisationIsMisuse) {
  if (app_db_path()) GTEST_SKIP() << "path already set by an earlier test in this process";
  auto c = open_app_db_connection();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "Database path not set");
  EXPECT_EQ(c.error().code, 21);
}

TEST(AppDatabase, OpensConfiguredConnectionsUnderDbFolder) {
  testing::TempDir dir;
  auto data = dir.path() / "nested" / "data";
  ASSERT_TRUE(open_app_db(data));
  EXPECT_EQ(app_db_path(), data / "db" / "app.db");
  EXPECT_TRUE(std::filesystem::exists(data / "db" / "app.db"));
  auto c = open_app_db_connection();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(pragma_text(*c, "journal_mode"), "wal");
  EXPECT_EQ(pragma_text(*c, "synchronous"), "1");
  EXPECT_EQ(pragma_text(*c, "cache_size"), "10000");
  EXPECT_EQ(pragma_text(*c, "temp_store"), "2");
  EXPECT_EQ(pragma_text(*c, "mmap_size"), "268435456");
  EXPECT_EQ(pragma_text(*c, "foreign_keys"), "1");
  EXPECT_EQ(pragma_text(*c, "busy_timeout"), "5000");
  // A second initialisation of the same folder is no error.
  ASSERT_TRUE(open_app_db(data));
}

// The database folder and files are the data folder's own: a link planted in
// their place (to a folder, to a working database elsewhere, to a victim file)
// or a FIFO is refused, and nothing outside the data folder is used or changed.
TEST(AppDatabase, LinksAndSpecialFilesInPlaceOfTheDatabaseAreRefused) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere", victim = dir.path() / "victim.txt";
  fs::create_directories(elsewhere);
  {
    auto other = Connection::open((dir.path() / "other.db").string(), open_flags::READ_WRITE | open_flags::CREATE);
    ASSERT_TRUE(other && other->exec("CREATE TABLE theirs (x)"));
  }
  std::ofstream(victim) << "victim";
  fs::permissions(victim, fs::perms(0644));
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> plant;
  };
  const Case cases[] = {
      {"the database folder is a link", [&](const fs::path& d) { fs::create_directory_symlink(elsewhere, d / "db"); }},
      {"app.db is a link to a database elsewhere",
       [&](const fs::path& d) { fs::create_symlink(dir.path() / "other.db", d / "db" / "app.db"); }},
      {"app.db is a FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "db" / "app.db").c_str(), 0600), 0); }},
      {"app.db-wal is a link", [&](const fs::path& d) { fs::create_symlink(victim, d / "db" / "app.db-wal"); }},
      {"app.db-shm is a FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "db" / "app.db-shm").c_str(), 0600), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = dir.path() / fmt::format("data{}", n++);
    fs::create_directories(data);
    if (std::string_view(c.what).find("folder") == std::string_view::npos) fs::create_directories(data / "db");
    c.plant(data);
    auto opened = open_app_db(data);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, DbError::Kind::InvalidPath) << opened.error().text();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(testing::read_file(victim), "victim");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms(0644));
    auto other = Connection::open((dir.path() / "other.db").string(), open_flags::READ_ONLY);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->query_row("SELECT group_concat(name) FROM sqlite_master",
                               [](const Statement& s) { return s.get<std::string>(0); })
                  .value_or("?"),
              "theirs")
        << "the other database was taken for ours";
  }
}

// A thread's kept connection is reused while the database stays the same,
// is the thread's own, and never outlives the database it was opened on: a
// database opened afresh, even at the same path, gets a new connection.
TEST(AppDatabase, ThreadConnectionFollowsTheOpenedDatabase) {
  testing::TempDir dir;
  auto mark = [](Connection* c) { return c->exec("CREATE TABLE IF NOT EXISTS kept_mark (x)").has_value(); };
  auto marked = [](Connection* c) {
    auto n = c->query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = 'kept_mark'",
                          [](const Statement& s) { return s.get<std::int64_t>(0); });
    return n && *n == 1;
  };
  ASSERT_TRUE(open_app_db(dir.path() / "a"));
  auto first = thread_app_db_connection();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(mark(*first));
  EXPECT_EQ(*thread_app_db_connection(), *first);
  Connection* other = nullptr;
  std::thread([&] { other = *thread_app_db_connection(); }).join();
  EXPECT_NE(other, *first);

  ASSERT_TRUE(open_app_db(dir.path() / "b"));
  auto second = thread_app_db_connection();
  ASSERT_TRUE(second);
  EXPECT_FALSE(marked(*second));

  // The first folder removed and opened again at the same path.
  std::filesystem::remove_all(dir.path() / "a");
  ASSERT_TRUE(open_app_db(dir.path() / "a"));
  auto again = thread_app_db_connection();
  ASSERT_TRUE(again);
  EXPECT_FALSE(marked(*again));
}

// Spares wait for threads that keep no connection yet: such a thread's first
// ask takes one, which reads the database as it stands, and a top-up replaces
// it; a thread that keeps one takes none; a database opened anew leaves none
// of the old one's to take.
TEST(AppDatabase, SpareConnectionsGoToThreadsThatKeepNone) {
  testing::TempDir dir;
  std::vector<std::function<void()>> top_ups;
  auto run_top_ups = [&] {
    auto now = std::move(top_ups);
    top_ups.clear();
    for (auto& top_up : now) top_up();
    return now.size();
  };
  auto table_seen = [] {
    std::string seen;
    std::thread([&] {
      auto connection = thread_app_db_connection();
      if (!connection) return void(seen = connection.error().text());
      auto n = (*connection)->query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = 'spare_probe'",
                                        [](const Statement& s) { return s.get<std::int64_t>(0); });
      seen = n ? std::to_string(*n) : n.error().text();
    }).join();
    return seen;
  };
  ASSERT_TRUE(open_app_db(dir.path() / "a"));
  Connection* kept = nullptr;
  {
    auto mine = thread_app_db_connection();
    ASSERT_TRUE(mine) << mine.error().text();
    ASSERT_TRUE((*mine)->exec("CREATE TABLE spare_probe (x)"));
    kept = *mine;
  }
  keep_spare_app_db_connections(2, [&](std::function<void()> top_up) { top_ups.push_back(std::move(top_up)); });
  EXPECT_EQ(spare_app_db_connection_count(), 0u) << "opened by the top-up, not by the caller";
  EXPECT_EQ(run_top_ups(), 1u);
  EXPECT_EQ(spare_app_db_connection_count(), 2u);

  {
    auto again = thread_app_db_connection();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, kept);
    EXPECT_EQ(spare_app_db_connection_count(), 2u);
    EXPECT_EQ(run_top_ups(), 0u);

    // Held here, so that the other thread finds none idle.
    EXPECT_EQ(table_seen(), "1");
    EXPECT_EQ(spare_app_db_connection_count(), 1u);
    EXPECT_EQ(run_top_ups(), 1u);
    EXPECT_EQ(spare_app_db_connection_count(), 2u);
  }

  ASSERT_TRUE(open_app_db(dir.path() / "b"));
  EXPECT_EQ(spare_app_db_connection_count(), 0u);
  EXPECT_EQ(table_seen(), "0");
  EXPECT_EQ(run_top_ups(), 1u);
  EXPECT_EQ(spare_app_db_connection_count(), 2u);
  // The connection the last thread let go is taken, not a spare.
  EXPECT_EQ(table_seen(), "0");
  EXPECT_EQ(spare_app_db_connection_count(), 2u);
  keep_spare_app_db_connections(0, {});  // the top-ups' list goes out of scope
}

// A kept connection let go by its thread's last caller goes to the next
// thread that asks, warm (its statements prepared), rather than a connection
// of that thread's own; one that is held is never another thread's, and one
// left inside a transaction stays with its thread.
TEST(AppDatabase, AKeptConnectionLetGoGoesToTheNextThreadThatAsks) {
  testing::TempDir dir;
  ASSERT_TRUE(open_app_db(dir.path()));
  auto on_thread = [](auto fn) { std::thread(fn).join(); };
  Connection* first = nullptr;
  on_thread([&] {
    auto kept = thread_app_db_connection();
    if (kept) first = *kept;
  });
  ASSERT_NE(first, nullptr);
  Connection* next = nullptr;
  Connection* beside = nullptr;
  Connection* nested = nullptr;
  on_thread([&] {
    auto kept = thread_app_db_connection();
    if (!kept) return;
    next = *kept;
    nested = *thread_app_db_connection();
    on_thread([&] { beside = *thread_app_db_connection(); });
  });
  EXPECT_EQ(next, first);
  EXPECT_EQ(nested, first);
  EXPECT_NE(beside, first);

  Connection* inside = nullptr;
  Connection* elsewhere = nullptr;
  on_thread([&] {
    {
      auto kept = thread_app_db_connection();
      if (!kept || !(*kept)->exec("BEGIN")) return;
      inside = *kept;
    }  // let go inside its transaction
    on_thread([&] { elsewhere = *thread_app_db_connection(); });
    (void)inside->exec("COMMIT");
  });
  ASSERT_NE(inside, nullptr);
  EXPECT_NE(elsewhere, inside);
}

// A caller further up the thread holding the kept connection inside its
// transaction: the thread's next ask gets another connection, which sees
// only what is committed and can begin a transaction of its own.
TEST(AppDatabase, ThreadConnectionInsideATransactionIsNotHandedOutAgain) {
  testing::TempDir dir;
  ASSERT_TRUE(open_app_db(dir.path()));
  auto first = thread_app_db_connection();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE((*first)->exec("CREATE TABLE nested_probe (x)"));
  ASSERT_TRUE((*first)->exec("BEGIN IMMEDIATE; INSERT INTO nested_probe VALUES (1)"));
  auto inner = thread_app_db_connection();
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_NE(*inner, *first);
  auto seen = (*inner)->query_row("SELECT COUNT(*) FROM nested_probe",
                                  [](const Statement& s) { return s.get<std::int64_t>(0); });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, 0);
  EXPECT_TRUE((*inner)->exec("BEGIN; COMMIT"));
  ASSERT_TRUE((*first)->exec("COMMIT"));
  // Once the transaction is over the first one is handed out again.
  EXPECT_EQ(*thread_app_db_connection(), *first);
}

// The mappings of the database file in this process, one per connection
// that has read it.
int mappings_of(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.ends_with(" " + file.string()) ? 1 : 0;
  return n;
}

std::int64_t rows_in(Connection& c) {
  auto n = c.query_row("SELECT COUNT(*) FROM release_probe", [](const Statement& s) { return s.get<std::int64_t>(0); });
  return n ? *n : -1;
}

// The idle release drops the mapping of a kept connection nobody holds,
// which then reads (and sees what was committed since) as before; the
// connection a caller holds, here inside its transaction, keeps its own.
TEST(AppDatabase, MemoryReleaseSkipsHeldConnectionsAndLeavesTheOthersUsable) {
  testing::TempDir dir;
  ASSERT_TRUE(open_app_db(dir.path()));
  const auto file = *app_db_path();
  auto held = thread_app_db_connection();
  ASSERT_TRUE(held) << held.error().text();
  // Every page in the file itself, so that reads go through its mapping.
  ASSERT_TRUE((*held)->exec("CREATE TABLE release_probe (x); INSERT INTO release_probe VALUES (1); "
                            "PRAGMA wal_checkpoint(TRUNCATE)"));

  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;
  std::int64_t before = -1, after = -1;
  std::string window_after;
  std::thread other([&] {
    {
      auto kept = thread_app_db_connection();
      if (kept) before = rows_in(**kept);
    }
    std::unique_lock lock(mutex);
    step = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return step == 2; });
    auto kept = thread_app_db_connection();
    if (kept) after = rows_in(**kept);
    if (kept) window_after = pragma_text(**kept, "mmap_size");
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return step == 1; });
  }
  ASSERT_TRUE((*held)->exec("BEGIN IMMEDIATE; INSERT INTO release_probe VALUES (2)"));
  const int mapped = mappings_of(file);
  release_kept_connections_memory();
  EXPECT_EQ(mappings_of(file), mapped - 1);
  EXPECT_TRUE((*held)->exec("INSERT INTO release_probe VALUES (3); COMMIT"));
  {
    std::lock_guard lock(mutex);
    step = 2;
    changed.notify_all();
  }
  other.join();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 3);
  // Mapped again at a later read.
  EXPECT_EQ(window_after, "268435456");
}

TEST(AppDatabase, FolderThatCannotBeCreatedIsInvalidPath) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto r = open_app_db(dir.path() / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbError::Kind::InvalidPath);
  EXPECT_TRUE(r.error().text().starts_with("Invalid path: ")) << r.error().text();
}

TEST(AppDatabase, ConcurrentOpeningsAllSucceed) {
  testing::TempDir dir;
  ASSERT_TRUE(open_app_db(dir.path()));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto c = open_app_db_connection();
        if (c && c->exec("CREATE TABLE IF NOT EXISTS x (a); INSERT INTO x VALUES (1);")) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace zarvo::database
