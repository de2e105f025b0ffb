#pragma once
// A savepoint that holds a read together: its reads see one snapshot of the
// database and share one read lock instead of taking it statement by
// statement. Released when dropped.
#include <string>
#include <string_view>

#include "database/db_error.h"

namespace zarvo::database {

class Connection;

class ReadSavepoint {
 public:
  static DbResult<ReadSavepoint> begin(Connection& connection, std::string_view name);

  ~ReadSavepoint();
  ReadSavepoint(ReadSavepoint&& other) noexcept;
  ReadSavepoint& operator=(ReadSavepoint&&) = delete;
  ReadSavepoint(const ReadSavepoint&) = delete;
  ReadSavepoint& operator=(const ReadSavepoint&) = delete;

 private:
  ReadSavepoint(Connection& connection, std::string_view name) : connection_(&connection), name_(name) {}
  Connection* connection_ = nullptr;
  std::string name_;
};

}  // namespace zarvo::database
