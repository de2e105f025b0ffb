#pragma once
// One SQLite connection, closed when the object goes away (which also rolls
// back any transaction left open on it). Used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "database/db_error.h"
#include "database/sqlite_statement.h"

struct sqlite3;

namespace zarvo::database {

// SQLite's open flags, with SQLite's values (checked where sqlite3.h is seen).
namespace open_flags {
inline constexpr int READ_ONLY = 0x00000001;
inline constexpr int READ_WRITE = 0x00000002;
inline constexpr int CREATE = 0x00000004;
inline constexpr int URI = 0x00000040;
inline constexpr int NO_MUTEX = 0x00008000;
inline constexpr int FULL_MUTEX = 0x00010000;
inline constexpr int NO_FOLLOW = 0x01000000;  // the database file may not be a link
}  // namespace open_flags

class Connection {
 public:
  // Opens `path` (UTF-8) with the given flags and the default file-system layer.
  static DbResult<Connection> open(const std::string& path, int flags);
  // A private in-memory database, for tests and scratch work.
  static DbResult<Connection> open_in_memory();

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more ';'-separated statements, ignoring returned rows.
  DbResult<void> exec(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);
  DbResult<void> set_busy_timeout(int milliseconds);

  // Prepares, binds the values to parameters 1..N, runs to completion and
  // returns the number of rows changed.
  template <class... A>
  DbResult<int> execute(std::string_view sql, const A&... values) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    // The statement is given back (its bindings cleared) before the values end.
    if (auto bound = statement->bind_all_lent(values...); !bound) return std::unexpected(bound.error());
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
    return changes();
  }

  // Runs a query and maps its first row with `map(const Statement&)`, which
  // returns a DbResult. No row is the error QueryReturnedNoRows.
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& map, const A&... values) -> decltype(map(std::declval<const Statement&>())) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all_lent(values...); !bound) return std::unexpected(bound.error());
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (*step == StepResult::Done) {
      return std::unexpected(DbError::local(DbError::Kind::QueryReturnedNoRows, ""));
    }
    return map(std::as_const(*statement));
  }

  // The text of the most recent failure, as SQLite words it.
  std::string last_error_text() const;
  int changes() const;
  std::int64_t last_insert_rowid() const;
  bool is_autocommit() const;
  // Whether an open transaction of this connection holds the write lock.
  bool in_write_transaction() const;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db), statements_(std::make_shared<StatementCache>()) {}
  DbError last_error() const;

  sqlite3* db_ = nullptr;
  // Shared with the statements handed out, which go back to it when done.
  std::shared_ptr<StatementCache> statements_;
};

}  // namespace zarvo::database
