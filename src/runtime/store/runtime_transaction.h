#pragma once
// What every runtime operation shares: its own connection, one transaction
// named after the operation, and prefixed row ids.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "database/app_database.h"
#include "database/sqlite.h"

namespace zarvo::runtime::store {

// The one operation that must hold the write lock from its first read.
inline constexpr std::string_view CLAIM_NEXT_JOB_LABEL = "runtime_claim_next_job";

// A fresh connection to the application database, owned by the caller.
// Fails with "failed to open runtime database: {}".
database::DbResult<database::Connection> open_runtime_database();

// The calling thread's kept connection (database::thread_app_db_connection):
// what a run does step by step would otherwise pay for opening the file and
// reading the schema at every step. The caller leaves no transaction or
// statement open on it when done. Fails as open_runtime_database does.
database::DbResult<database::KeptConnection> kept_runtime_database();

// A named transaction on a borrowed connection; dropped without a commit it
// rolls back. Errors keep SQLite's codes (so a busy database stays
// recognisable) under the texts the callers show.
class RuntimeTransaction {
 public:
  RuntimeTransaction(database::Connection& connection, database::Transaction transaction)
      : connection_(&connection), transaction_(std::move(transaction)) {}

  database::Connection& connection() { return *connection_; }

 private:
  friend database::DbResult<void> commit_runtime_transaction(RuntimeTransaction transaction);
  database::Connection* connection_;
  database::Transaction transaction_;
};

// "BEGIN DEFERRED"; fails with "failed to start runtime transaction for {}: {}".
database::DbResult<RuntimeTransaction> begin_runtime_transaction(database::Connection& connection,
                                                                 std::string_view label);
// "BEGIN IMMEDIATE", for the job claim; fails with
// "failed to start runtime write transaction for {}: {}".
database::DbResult<RuntimeTransaction> begin_runtime_write_transaction(database::Connection& connection,
                                                                       std::string_view label);
// COMMIT; when it fails the transaction is rolled back before returning.
database::DbResult<void> commit_runtime_transaction(RuntimeTransaction transaction);

// "{prefix}_{uuid v4}". Prefixes in use: run, job, attempt, wait, dep, tool,
// out, evt, stream_journal, cmem, omem, ags, ctx, projsub.
std::string new_runtime_id(std::string_view prefix);

enum class RuntimeLock { Deferred, Immediate };

// Serialises the runtime writes of this process: a writer waits here on a
// condition rather than sleeping in SQLite's busy handler, so more worker
// lanes never mean more lock spinning. Re-entrant on one thread (a nested
// write of the same thread passes straight through).
//
// The holder writes through the process's one runtime writer connection. Its
// page cache stays warm from one write to the next: a connection of each
// lane's own finds its whole cache dropped after every other lane's commit
// and reads its pages back from the log, which made more lanes slower.
class RuntimeWriteGate {
 public:
  RuntimeWriteGate();
  ~RuntimeWriteGate();
  RuntimeWriteGate(const RuntimeWriteGate&) = delete;
  RuntimeWriteGate& operator=(const RuntimeWriteGate&) = delete;

  // The writer connection, opened on first use and again once the
  // application database has been opened anew. Its checkpoints run in the
  // background (runtime_checkpoints.h). The holder leaves no transaction and
  // no statement open on it when it lets go of the gate.
  database::DbResult<database::Connection*> connection();
  // Lets go of the gate before the end of the scope (a nested gate, which
  // does not own it, lets go of nothing).
  void release();
  // Whether the calling thread holds the gate.
  static bool held();

 private:
  bool owner_ = false;
};

// Runs `body(Connection&) -> DbResult<T>` as one whole runtime write: its
// turn at the write gate, the named transaction on the writer connection, the
// body, the commit. A deferred transaction that read before it wrote fails at
// once with SQLITE_BUSY when another connection committed in between (the
// busy timeout cannot help), so the whole operation runs again while it meets
// a busy or locked database (another process); writers of this process queue
// at the write gate.
template <class F>
auto run_runtime_write(std::string_view label, F&& body, RuntimeLock lock = RuntimeLock::Immediate)
    -> std::invoke_result_t<F&, database::Connection&> {
  using Result = std::invoke_result_t<F&, database::Connection&>;
  RuntimeWriteGate gate;
  return database::retry_on_busy([&]() -> Result {
    auto connection = gate.connection();
    if (!connection) return std::unexpected(connection.error());
    auto transaction = lock == RuntimeLock::Immediate ? begin_runtime_write_transaction(**connection, label)
                                                      : begin_runtime_transaction(**connection, label);
    if (!transaction) return std::unexpected(transaction.error());
    auto result = body(transaction->connection());
    if (!result) return result;  // the guard rolls back
    if (auto committed = commit_runtime_transaction(std::move(*transaction)); !committed) {
      return std::unexpected(committed.error());
    }
    return result;
  });
}

}  // namespace zarvo::runtime::store
