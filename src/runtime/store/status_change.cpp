#include "runtime/store/status_change.h"

#include <fmt/format.h>

namespace zarvo::runtime::store {

database::DbResult<std::string> current_status(database::Connection& connection, std::string_view table,
                                               std::string_view id) {
  auto read = [](const database::Statement& s) { return s.get<std::string>(0); };
  // Under the write lock already (the scheduler's frames) a plain read will do.
  if (connection.in_write_transaction()) {
    return connection.query_row(fmt::format("SELECT status FROM {} WHERE id = ?1", table), read, id);
  }
  // A write that changes nothing but returns the status: as the first
  // statement of a deferred transaction it takes the write lock (waiting out
  // a busy database) instead of opening a read snapshot, which would make the
  // mark that follows fail at once with SQLITE_BUSY under a concurrent writer.
  return connection.query_row(
      fmt::format("UPDATE {} SET status = status WHERE id = ?1 RETURNING status", table), read, id);
}

}  // namespace zarvo::runtime::store
