#pragma once
// A transaction guard: BEGIN on creation, COMMIT on request, ROLLBACK when it
// is dropped without a commit (an early return or an error path).
//
// And the retry for writes that meet another connection's lock. In WAL mode a
// DEFERRED transaction that reads before it writes fails at once with
// SQLITE_BUSY (SQLITE_BUSY_SNAPSHOT) when another connection wrote in between:
// the busy timeout cannot help, only running the whole operation again can.
#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>

#include "database/db_error.h"

namespace zarvo::database {

class Connection;

enum class TransactionMode { Deferred, Immediate, Exclusive };

class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& connection, TransactionMode mode = TransactionMode::Deferred);

  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  DbResult<void> commit();
  DbResult<void> rollback();
  bool active() const { return connection_ != nullptr; }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

struct RetryPolicy {
  // Runs the operation at most this often in all.
  int max_attempts = 8;
  // No new attempt starts after this much time; the busy timeout already
  // waited inside each attempt that met a held lock.
  std::chrono::milliseconds deadline{10000};
  std::chrono::milliseconds first_pause{5};
  std::chrono::milliseconds max_pause{200};
};

// Runs `operation` (returning a DbResult) and runs it again while it fails
// with SQLITE_BUSY or SQLITE_LOCKED. The operation must be whole: open its own
// transaction and leave nothing behind when it fails (the guard's rollback).
template <class F>
auto retry_on_busy(F&& operation, RetryPolicy policy = {}) -> std::invoke_result_t<F&> {
  auto start = std::chrono::steady_clock::now();
  auto pause = policy.first_pause;
  for (int attempt = 1;; ++attempt) {
    auto result = operation();
    if (result || !result.error().is_busy() || attempt >= policy.max_attempts ||
        std::chrono::steady_clock::now() - start + pause > policy.deadline) {
      return result;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, policy.max_pause);
  }
}

}  // namespace zarvo::database
