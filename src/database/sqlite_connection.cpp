/*
 * Owns a sqlite3 handle from open to destruction and turns SQLite's failures into DbError values.
 * Statements from prepare share the connection's cache, and dropping one puts it back for the next
 * prepare of the same text. On closing, the cache goes first and the handle second, so that idle
 * statements do not keep the database open.
 */
#include "database/sqlite_connection.h"

#include <sqlite3.h>

namespace zarvo::database {

static_assert(open_flags::READ_ONLY == SQLITE_OPEN_READONLY);
static_assert(open_flags::READ_WRITE == SQLITE_OPEN_READWRITE);
static_assert(open_flags::CREATE == SQLITE_OPEN_CREATE);
static_assert(open_flags::URI == SQLITE_OPEN_URI);
static_assert(open_flags::NO_MUTEX == SQLITE_OPEN_NOMUTEX);
static_assert(open_flags::FULL_MUTEX == SQLITE_OPEN_FULLMUTEX);
static_assert(open_flags::NO_FOLLOW == SQLITE_OPEN_NOFOLLOW);

DbResult<Connection> Connection::open(const std::string& path, int flags) {
  // c_str() ends at the first NUL for SQLite, so "a\0b" would open the file "a".
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(DbError::local(DbError::Kind::NulInPath, path));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it, and then only rc tells what failed.
    DbError error = db != nullptr ? DbError::sqlite(sqlite3_extended_errcode(db), std::string(sqlite3_errmsg(db)))
                                  : DbError::sqlite(rc, std::nullopt);
    sqlite3_close_v2(db);  // a failed open still hands back a handle to free
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

DbResult<Connection> Connection::open_in_memory() {
  return open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Connection::~Connection() {
  // close_v2 finalises lazily if a statement outlived us, and rolls back an
  // open transaction.
  if (statements_) statements_->close();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // As in the destructor, the old handle's idle statements are finalised before it is closed and
    // replaced.
    if (statements_) statements_->close();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

DbError Connection::last_error() const {
  return DbError::sqlite(sqlite3_extended_errcode(db_), std::string(sqlite3_errmsg(db_)));
}

DbResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a string_view need not have.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is SQLite's allocation, so it is copied before it is freed; freeing null does
  // nothing.
  std::string detail = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return std::unexpected(DbError::sqlite(sqlite3_extended_errcode(db_), std::move(detail)));
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  // A default-constructed or moved-from connection has no cache.
  if (statements_) {
    if (auto* idle = statements_->take(sql)) return Statement(db_, idle, statements_);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  return Statement(db_, stmt, statements_);
}

DbResult<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::string Connection::last_error_text() const { return sqlite3_errmsg(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
// Only the main database is asked about, and a transaction that has merely read gives false.
bool Connection::in_write_transaction() const { return sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE; }

}  // namespace zarvo::database
