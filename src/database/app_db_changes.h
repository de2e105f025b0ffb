#pragma once
// Whether anything may have been committed to the application database since
// an earlier moment, cheaply enough to ask before every read that keeps what
// it built: a stamp that moves on with every commit, by any connection of
// this process or another process.
#include <cstdint>

#include "database/db_error.h"

namespace zarvo::database {

struct AppDbChangeStamp {
  std::uint64_t generation = 0;  // app_db_generation: a re-opened database
  std::uint64_t changes = 0;
  bool operator==(const AppDbChangeStamp&) const = default;
};

// Read before reading the data a kept result is built from: while later calls
// return the same stamp, no commit has become visible since this one. The
// converse does not hold: a stamp may move on without a change (it errs only
// towards building again).
DbResult<AppDbChangeStamp> read_app_db_change_stamp();

}  // namespace zarvo::database
