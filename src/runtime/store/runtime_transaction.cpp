#include "runtime/store/runtime_transaction.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "database/app_database.h"
#include "runtime/store/row_reader.h"
#include "runtime/store/runtime_checkpoints.h"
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

DbResult<database::KeptConnection> kept_runtime_database() {
  auto connection = database::thread_app_db_connection();
  if (!connection) {
    return std::unexpected(with_message(connection.error(),
                                    fmt::format("failed to open runtime database: {}", connection.error().text())));
  }
  // A finalize commits a long answer several times over: SQLite's own
  // checkpoint would copy and sync the log inside that commit, before the
  // run is published.
  checkpoint_in_background(**connection);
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

// The writer connection and the database generation it was opened for; only
// the gate's holder touches it.
struct Writer {
  std::uint64_t generation = 0;
  std::optional<database::Connection> connection;
};
Writer& writer() {
  static auto* value = new Writer;  // never destroyed, like the gate
  return *value;
}

}  // namespace

RuntimeWriteGate::RuntimeWriteGate() {
  if (holds_write_gate) return;
  write_gate_mutex().lock();
  holds_write_gate = owner_ = true;
}

RuntimeWriteGate::~RuntimeWriteGate() { release(); }

void RuntimeWriteGate::release() {
  if (!owner_) return;
  owner_ = false;
  holds_write_gate = false;
  write_gate_mutex().unlock();
}

bool RuntimeWriteGate::held() { return holds_write_gate; }

DbResult<database::Connection*> RuntimeWriteGate::connection() {
  auto& kept = writer();
  auto generation = database::app_db_generation();
  if (!kept.connection || kept.generation != generation) {
    kept.connection.reset();
    auto opened = open_runtime_database();
    if (!opened) return std::unexpected(opened.error());
    checkpoint_in_background(*opened);
    kept.connection = std::move(*opened);
    kept.generation = generation;
  }
  return &*kept.connection;
}

std::string new_runtime_id(std::string_view prefix) { return fmt::format("{}_{}", prefix, util::new_uuid_v4()); }

}  // namespace zarvo::runtime::store
