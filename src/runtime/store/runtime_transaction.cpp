#include "runtime/store/runtime_transaction.h"

#include <mutex>

#include <fmt/format.h>

#include "runtime/store/row_reader.h"
#include "util/ids.h"

namespace zarvo::runtime::store {

using database::DbError;
using database::DbResult;

namespace {

DbResult<RuntimeTransaction> begin(database::Connection& connection, database::TransactionMode mode,
                                   std::string_view sentence, std::string_view label) {
  auto transaction = database::Transaction::begin(connection, mode);
  if (!transaction) {
    return std::unexpected(with_message(transaction.error(), fmt::format("{} {}: {}", sentence, label,
                                                                     transaction.error().text())));
  }
  return RuntimeTransaction(connection, std::move(*transaction));
}

}  // namespace

DbResult<database::Connection> open_runtime_database() {
  auto connection = database::open_app_db_connection();
  if (!connection) {
    return std::unexpected(with_message(connection.error(),
                                    fmt::format("failed to open runtime database: {}", connection.error().text())));
  }
  return connection;
}

DbResult<RuntimeTransaction> begin_runtime_transaction(database::Connection& connection, std::string_view label) {
  return begin(connection, database::TransactionMode::Deferred, "failed to start runtime transaction for", label);
}

DbResult<RuntimeTransaction> begin_runtime_write_transaction(database::Connection& connection,
                                                             std::string_view label) {
  return begin(connection, database::TransactionMode::Immediate, "failed to start runtime write transaction for",
               label);
}

DbResult<void> commit_runtime_transaction(RuntimeTransaction transaction) {
  // A failed COMMIT leaves the transaction open; dropping the guard at the
  // end of this function rolls it back, so nothing of it stays behind.
  return transaction.transaction_.commit();
}

namespace {
std::mutex& write_gate_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: lanes outlive statics
  return *mutex;
}
thread_local bool holds_write_gate = false;
}  // namespace

RuntimeWriteGate::RuntimeWriteGate() {
  if (holds_write_gate) return;
  write_gate_mutex().lock();
  holds_write_gate = owner_ = true;
}

RuntimeWriteGate::~RuntimeWriteGate() {
  if (!owner_) return;
  holds_write_gate = false;
  write_gate_mutex().unlock();
}

std::string new_runtime_id(std::string_view prefix) { return fmt::format("{}_{}", prefix, util::new_uuid_v4()); }

}  // namespace zarvo::runtime::store
