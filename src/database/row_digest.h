#pragma once
// A digest of one row of a query, to tell cheaply whether stored rows changed.
#include <cstdint>

#include "database/sqlite_statement.h"

namespace zarvo::database {

// Every column of the statement's current row, its type and value, in column
// order (a text and a blob of the same bytes differ). Equal rows give equal
// digests within a process (its key is drawn when the process starts); the
// values are not copied out.
std::uint64_t row_digest(const Statement& statement);

}  // namespace zarvo::database
