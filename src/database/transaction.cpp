#include "database/transaction.h"

#include <utility>

#include "database/sqlite_connection.h"

namespace zarvo::database {

DbResult<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  const char* sql = mode == TransactionMode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == TransactionMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  if (auto begun = connection.exec(sql); !begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // Rolling back on drop is the point of the guard; a failure here (the
  // connection already rolled back on its own) leaves nothing to undo.
  if (connection_ != nullptr && !connection_->is_autocommit()) (void)connection_->exec("ROLLBACK");
}

DbResult<void> Transaction::commit() {
  if (connection_ == nullptr) return std::unexpected(DbError::misuse("transaction already finished"));
  auto done = connection_->exec("COMMIT");
  // A COMMIT that fails with SQLITE_BUSY leaves the transaction open; the
  // guard still owns it and rolls it back when dropped.
  if (done || connection_->is_autocommit()) connection_ = nullptr;
  return done;
}

DbResult<void> Transaction::rollback() {
  if (connection_ == nullptr) return std::unexpected(DbError::misuse("transaction already finished"));
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection->is_autocommit()) return {};
  return connection->exec("ROLLBACK");
}

}  // namespace zarvo::database
