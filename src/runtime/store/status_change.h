#pragma once
// The result of an unguarded terminal mark. The mark overwrites whatever
// status the row had (the last writer wins); the previous status lets callers
// see whether they moved the row or overwrote another writer's end.
#include <string>
#include <utility>

#include "database/sqlite.h"

namespace zarvo::runtime::store {

template <class T>
struct StatusChange {
  T record;                     // the row as stored after the mark
  std::string previous_status;  // its status just before

  bool changed() const { return previous_status != record.status; }
};

// The current status of row `id` of `table` (a fixed table name), read under
// the write lock, or the no-rows error when there is no such row.
database::DbResult<std::string> current_status(database::Connection& connection, std::string_view table,
                                               std::string_view id);

// Reads the status, runs `mark()` (the update and re-read, returning
// DbResult<T>), and pairs the two.
template <class T, class F>
database::DbResult<StatusChange<T>> mark_with_previous_status(database::Connection& connection,
                                                              std::string_view table, std::string_view id,
                                                              F&& mark) {
  auto previous = current_status(connection, table, id);
  if (!previous) return std::unexpected(previous.error());
  auto record = mark();
  if (!record) return std::unexpected(record.error());
  return StatusChange<T>{std::move(*record), std::move(*previous)};
}

}  // namespace zarvo::runtime::store
