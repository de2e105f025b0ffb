// The thin SQLite layer: statements, typed reads, transaction guard, busy retry.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "database/row_digest.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace zarvo::database {
namespace {

Connection memory_db() {
  auto c = Connection::open_in_memory();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

Connection file_db(const std::filesystem::path& path) {
  auto c = Connection::open(path.string(), open_flags::READ_WRITE | open_flags::CREATE | open_flags::NO_MUTEX);
  EXPECT_TRUE(c.has_value()) << c.error().text();
  EXPECT_TRUE(c->set_busy_timeout(50).has_value());
  EXPECT_TRUE(c->exec("PRAGMA journal_mode = WAL;").has_value());
  return std::move(*c);
}

TEST(SqliteLayer, BindsAndReadsEveryTypeByIndexAndName) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, :r, ?3, @b, $n)");
  ASSERT_TRUE(insert) << insert.error().text();
  std::vector<std::uint8_t> bytes{0, 1, 255};
  ASSERT_TRUE(insert->bind(1, std::int64_t{-9007199254740993}));
  ASSERT_TRUE(insert->bind(":r", 2.5));
  ASSERT_TRUE(insert->bind(3, std::string("h\0llo", 5)));
  ASSERT_TRUE(insert->bind("@b", Blob{bytes}));
  ASSERT_TRUE(insert->bind("$n", std::optional<std::string>{}));
  ASSERT_EQ(insert->step(), StepResult::Done);
  // Reuse after reset with new bindings.
  insert->reset();
  ASSERT_TRUE(insert->bind(1, std::optional<int>{7}));
  ASSERT_TRUE(insert->bind(5, std::optional<std::string>{"x"}));
  ASSERT_EQ(insert->step(), StepResult::Done);

  auto select = db.prepare("SELECT i, r, s, b, n FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_EQ(select->get<std::int64_t>(0), -9007199254740993);
  EXPECT_EQ(select->get<double>(1), 2.5);
  EXPECT_EQ(select->get<std::string>(2), std::string("h\0llo", 5));
  EXPECT_EQ(select->get<std::vector<std::uint8_t>>(3), bytes);
  EXPECT_EQ(select->get<std::optional<std::string>>(4).value(), std::nullopt);
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_EQ(select->get<int>(0), 7);
  EXPECT_EQ(select->get<double>(0), 7.0);  // integers widen to double
  EXPECT_EQ(select->get<std::optional<std::string>>(4).value(), std::optional<std::string>("x"));
  ASSERT_EQ(select->step(), StepResult::Done);
}

TEST(SqliteLayer, WrongStoredTypeAndBadNamesAreClearErrors) {
  auto db = memory_db();
  auto st = db.prepare("SELECT 'text' AS a, 1.5 AS b, NULL AS c, 300 AS d");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step(), StepResult::Row);
  auto as_int = st->get<std::int64_t>(0);
  ASSERT_FALSE(as_int);
  EXPECT_EQ(as_int.error().text(), "Invalid column type Text at index: 0, name: a");
  EXPECT_EQ(st->get<std::int64_t>(1).error().text(), "Invalid column type Real at index: 1, name: b");
  EXPECT_EQ(st->get<std::string>(2).error().text(), "Invalid column type Null at index: 2, name: c");
  EXPECT_EQ(st->get<std::uint8_t>(3).error().kind, DbError::Kind::IntegerOutOfRange);
  EXPECT_EQ(st->get<std::string>(9).error().kind, DbError::Kind::InvalidColumnIndex);

  auto ins = db.prepare("SELECT :a");
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->bind(":missing", 1).error().text(), "Invalid parameter name: :missing");
  EXPECT_EQ(ins->bind(1, std::uint64_t{1} << 63).error().kind, DbError::Kind::IntegerOutOfRange);
}

TEST(SqliteLayer, SqliteErrorsKeepCodesAndMessage) {
  auto db = memory_db();
  auto bad = db.exec("CREATE TABLE x (a); CREATE TABLE x (a);");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "table x already exists");
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(db.last_error_text(), "table x already exists");
  ASSERT_TRUE(db.exec("CREATE TABLE u (a TEXT UNIQUE)"));
  ASSERT_TRUE(db.execute("INSERT INTO u VALUES (?)", "k"));
  auto dup = db.execute("INSERT INTO u VALUES (?)", "k");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().extended_code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: u.a");
  auto prep = db.prepare("SELEC 1");
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().text(), "near \"SELEC\": syntax error");
  auto none = db.query_row("SELECT a FROM u WHERE a = ?", [](const Statement& s) { return s.get<std::string>(0); },
                           "nope");
  EXPECT_EQ(none.error().text(), "Query returned no rows");
  EXPECT_FALSE(Connection::open(std::string("a\0b", 3), open_flags::READ_WRITE));
}

TEST(SqliteLayer, TransactionGuardCommitsOrRollsBackWhenDropped) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER)"));
  {
    auto tx = Transaction::begin(db, TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }  // dropped without commit
  EXPECT_TRUE(db.is_autocommit());
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->active());
  }
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->rollback());
  }
  auto count = db.query_row("SELECT group_concat(a) FROM t", [](const Statement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(count, "2");
}

// A deferred transaction that reads, then writes after another connection
// committed, fails at once with SQLITE_BUSY_SNAPSHOT whatever the busy timeout;
// retry_on_busy runs the whole operation again and it succeeds.
TEST(SqliteLayer, RetryRunsAStaleDeferredWriteAgain) {
  testing::TempDir dir;
  auto path = dir.path() / "r.db";
  auto a = file_db(path);
  auto b = file_db(path);
  ASSERT_TRUE(a.exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (0);"));

  int attempts = 0;
  auto increment = [&]() -> DbResult<void> {
    ++attempts;
    auto tx = Transaction::begin(a, TransactionMode::Deferred);
    if (!tx) return std::unexpected(tx.error());
    auto n = a.query_row("SELECT n FROM t", [](const Statement& s) { return s.get<std::int64_t>(0); });
    if (!n) return std::unexpected(n.error());
    if (attempts == 1) {
      // Another writer commits between our read and our write.
      EXPECT_TRUE(b.execute("UPDATE t SET n = n + 100"));
    }
    if (auto w = a.execute("UPDATE t SET n = ?", *n + 1); !w) return std::unexpected(w.error());
    return tx->commit();
  };
  auto first_try = [&] {
    attempts = 0;
    return increment();
  };
  // Without retry the stale write fails with a busy error.
  auto plain = first_try();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is_busy()) << plain.error().text();
  EXPECT_TRUE(a.is_autocommit());  // the guard rolled back

  attempts = 0;
  auto retried = retry_on_busy(increment);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(attempts, 2);
  auto n = a.query_row("SELECT n FROM t", [](const Statement& s) { return s.get<std::int64_t>(0); });
  EXPECT_EQ(n, 201);  // 0 +100 (b, first run) +100 (b, second run) +1: no update lost
}

TEST(SqliteLayer, RetryGivesUpOnOtherErrorsAndAfterMaxAttempts) {
  int calls = 0;
  auto fails_hard = [&]() -> DbResult<int> {
    ++calls;
    return std::unexpected(DbError::sqlite(SQLITE_CONSTRAINT, "no"));
  };
  EXPECT_FALSE(retry_on_busy(fails_hard));
  EXPECT_EQ(calls, 1);
  calls = 0;
  auto always_busy = [&]() -> DbResult<int> {
    ++calls;
    return std::unexpected(DbError::sqlite(SQLITE_BUSY, "database is locked"));
  };
  auto r = retry_on_busy(always_busy, RetryPolicy{.max_attempts = 3, .first_pause = std::chrono::milliseconds(1)});
  EXPECT_EQ(r.error().text(), "database is locked");
  EXPECT_EQ(calls, 3);
}

// Rows that hold different values, also of one text under another type, or
// the same values in other columns, have different digests; equal rows equal.
// The columns the digest read are left for the caller as they stand.
TEST(SqliteLayer, RowDigestsTellEveryValueAndTypeApart) {
  auto db = memory_db();
  std::vector<ColumnValue> columns;
  auto digest = [&](const std::string& select) {
    auto s = db.prepare("SELECT " + select);
    EXPECT_TRUE(s.has_value()) << select;
    EXPECT_EQ(s->step(), StepResult::Row) << select;
    return row_digest(*s, columns);
  };
  const std::vector<std::string> rows = {
      "NULL",        "''",         "x''",          "0",          "0.0",       "'0'",       "x'30'",
      "1",           "-1",         "1.5",          "'a'",        "'b'",       "'ab'",      "'a', 'b'",
      "'ab', ''",    "'', 'ab'",   "'a', NULL",    "NULL, 'a'",  "1, 2",      "2, 1",      "'a' || char(0) || 'b'",
  };
  std::set<std::uint64_t> seen;
  for (const auto& row : rows) {
    EXPECT_EQ(digest(row), digest(row)) << row;
    EXPECT_TRUE(seen.insert(digest(row)).second) << row << " gives another row's digest";
  }
  // Read from a table, a stored row gives the digest of its values.
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES ('ab', 2);"));
  auto stored = db.prepare("SELECT * FROM t");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->step(), StepResult::Row);
  EXPECT_EQ(row_digest(*stored, columns), digest("'ab', 2"));

  // The texts and blobs are viewed in the statement's row, read while it stands.
  auto typed = db.prepare("SELECT 7, 1.5, 'a' || char(0) || 'b', x'30', NULL");
  ASSERT_TRUE(typed.has_value());
  ASSERT_EQ(typed->step(), StepResult::Row);
  row_digest(*typed, columns);
  ASSERT_EQ(columns.size(), 5u);
  EXPECT_EQ(columns[0].type, ColumnType::Integer);
  EXPECT_EQ(columns[0].integer, 7);
  EXPECT_EQ(columns[1].type, ColumnType::Real);
  EXPECT_EQ(columns[1].real, 1.5);
  EXPECT_EQ(columns[2].type, ColumnType::Text);
  EXPECT_EQ(columns[2].bytes, std::string_view("a\0b", 3));
  EXPECT_EQ(columns[3].type, ColumnType::Blob);
  EXPECT_EQ(columns[3].bytes, "0");
  EXPECT_EQ(columns[4].type, ColumnType::Null);
}

}  // namespace
}  // namespace zarvo::database

namespace zarvo::database {
namespace {

// A statement prepared again from the same text is the same statement, made
// fresh: no bindings, no half-read rows, no read snapshot kept between uses,
// and nothing that keeps a closed connection's write lock alive.
TEST(SqliteLayer, ReusedStatementsStartFresh) {
  zarvo::testing::TempDir dir;
  auto path = dir.path() / "reuse.db";
  auto writer = file_db(path);
  auto reader = file_db(path);
  ASSERT_TRUE(writer.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
  constexpr std::string_view COUNT = "SELECT COUNT(*) FROM t WHERE ?1 IS NULL OR v = ?1";
  sqlite3_stmt* first_raw = nullptr;
  {
    auto first = reader.prepare(COUNT);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind(1, std::int64_t{2}));
    ASSERT_EQ(first->step(), StepResult::Row);  // left mid-read
    EXPECT_EQ(first->column_int64(0), 1);
    first_raw = first->raw();
  }
  // The writer's commit is visible: the reused statement holds no snapshot.
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (3);"));
  {
    auto again = reader.prepare(COUNT);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->raw(), first_raw) << "prepared once, reused";
    ASSERT_EQ(again->step(), StepResult::Row);
    EXPECT_EQ(again->column_int64(0), 3) << "bindings cleared, every row counted";
    // A second user of the same text while the first is busy gets its own.
    auto other = reader.prepare(COUNT);
    ASSERT_TRUE(other);
    EXPECT_NE(other->raw(), again->raw());
  }
  // Closing with statements in the cache and a write open releases the lock.
  {
    auto holder = file_db(path);
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(holder.execute("INSERT INTO t VALUES (?1)", 4));
    ASSERT_TRUE(holder.query_row("SELECT COUNT(*) FROM t", [](const Statement& s) { return s.column_int64(0); }));
  }
  EXPECT_TRUE(writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (5); COMMIT;")) << "the write lock was released";
  EXPECT_EQ(writer.query_row("SELECT COUNT(*) FROM t", [](const Statement& s) { return s.column_int64(0); }), 4);
}

// `execute` and `query_row` lend their texts to SQLite instead of copying
// them: what was stored is the text, and a statement used again afterwards
// holds nothing of the freed memory (nulls, as any reused statement).
TEST(SqliteLayer, TextsLentForOneCallAreNotHeldAfterIt) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT)"));
  constexpr std::string_view INSERT = "INSERT INTO t VALUES (?1)";
  constexpr std::string_view COUNT = "SELECT COUNT(*) FROM t WHERE ?1 IS NULL OR v = ?1";
  auto count = [](const Statement& s) { return s.column_int64(0); };
  const std::string expected(100000, 'a');
  {
    auto text = std::make_unique<std::string>(expected);
    ASSERT_EQ(db.execute(INSERT, *text), 1);
    EXPECT_EQ(db.query_row(COUNT, count, *text), 1);
    std::fill(text->begin(), text->end(), 'b');  // then freed
  }
  auto insert = db.prepare(INSERT);
  ASSERT_TRUE(insert && insert->run());
  auto again = db.prepare(COUNT);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->step(), StepResult::Row);
  EXPECT_EQ(again->column_int64(0), 2) << "unbound: a null, every row counted";
  EXPECT_EQ(db.query_row("SELECT v FROM t WHERE rowid = 1", [](const Statement& s) { return s.get<std::string>(0); }),
            expected);
  EXPECT_EQ(db.query_row("SELECT COUNT(*) FROM t WHERE v IS NULL", count), 1);
}

}  // namespace
}  // namespace zarvo::database
