/*
 * Opens a named savepoint and ends it in the destructor, so the reads made while the object lives
 * belong together; it keeps a plain pointer to the Connection, which must outlive it.
 */
#include "database/read_savepoint.h"

#include <utility>

#include <fmt/format.h>

#include "database/sqlite_connection.h"

namespace zarvo::database {

DbResult<ReadSavepoint> ReadSavepoint::begin(Connection& connection, std::string_view name) {
  if (auto begun = connection.exec(fmt::format("SAVEPOINT {}", name)); !begun) return std::unexpected(begun.error());
  return ReadSavepoint(connection, name);
}

// The source's pointer becomes null, so only the new object ends the savepoint.
ReadSavepoint::ReadSavepoint(ReadSavepoint&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), name_(std::move(other.name_)) {}

ReadSavepoint::~ReadSavepoint() {
  if (!connection_) return;
  // Nothing was written under it: undoing it loses nothing of the caller's.
  if (!connection_->exec(fmt::format("RELEASE {}", name_))) {
    (void)connection_->exec(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name_));
  }
}

}  // namespace zarvo::database
