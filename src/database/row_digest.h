#pragma once
// A digest of one row of a query, to tell cheaply whether stored rows changed.
#include <cstdint>
#include <string_view>
#include <vector>

#include "database/sqlite_statement.h"

namespace zarvo::database {

// One column of a row as SQLite holds it: its type and its value, the bytes
// of a text or a blob viewed in place until the statement steps again.
struct ColumnValue {
  ColumnType type = ColumnType::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
};

// Every column of the statement's current row, its type and value, in column
// order (a text and a blob of the same bytes differ). Equal rows give equal
// digests within a process (its secret is drawn when the process starts).
// The columns are left in `columns`, each read once, for a caller that reads
// some of them too.
std::uint64_t row_digest(const Statement& statement, std::vector<ColumnValue>& columns);
// The same columns read without the digest, for a reader that needs only them.
void read_row_columns(const Statement& statement, std::vector<ColumnValue>& columns);

}  // namespace zarvo::database
