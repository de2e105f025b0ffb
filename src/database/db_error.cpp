/*
 * Builds the SQLite layer's errors and turns them into display text: the factories set the kind,
 * codes and message, which the text and busy checks later read.
 */
#include "database/db_error.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace zarvo::database {

std::string DbError::text() const {
  switch (kind) {
    case Kind::Sqlite:
      // A message that is present but empty is still returned as is; only an absent one falls
      // through to SQLite's generic description.
      if (message) return *message;
      return sqlite3_errstr(extended_code != 0 ? extended_code : code);
    case Kind::InvalidPath:
      return fmt::format("Invalid path: {}", message.value_or(""));
    case Kind::NulInPath:
      return fmt::format("Path contains a zero byte: {}", message.value_or(""));
    case Kind::InvalidColumnType:
      return fmt::format("Invalid column type {}", message.value_or(""));
    case Kind::InvalidColumnIndex:
      return fmt::format("Invalid column index: {}", message.value_or(""));
    case Kind::InvalidParameterName:
      return fmt::format("Invalid parameter name: {}", message.value_or(""));
    case Kind::IntegerOutOfRange:
      return fmt::format("Integer out of range: {}", message.value_or(""));
    case Kind::QueryReturnedNoRows:
      return "Query returned no rows";
    case Kind::FromSqlConversionFailure:
      return fmt::format("Conversion error from type {}", message.value_or(""));
  }
  // Reached only if kind holds a value outside the enum, since each enumerator returns above.
  return "unknown database error";
}

bool DbError::is_busy() const {
  // Comparing the primary code also catches extended variants such as SQLITE_BUSY_SNAPSHOT.
  return kind == Kind::Sqlite && (code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

DbError DbError::sqlite(int extended, std::optional<std::string> msg) {
  DbError e;
  e.kind = Kind::Sqlite;
  e.extended_code = extended;
  // The low byte is the primary code: 517 (SQLITE_BUSY_SNAPSHOT) gives 5, SQLITE_BUSY.
  e.code = extended & 0xff;
  e.message = std::move(msg);
  return e;
}

DbError DbError::misuse(std::string msg) { return sqlite(SQLITE_MISUSE, std::move(msg)); }

// Both codes stay 0. The detail is only the tail of the text, which adds the prefix for the kind;
// QueryReturnedNoRows ignores it.
DbError DbError::local(Kind kind, std::string detail) {
  DbError e;
  e.kind = kind;
  e.message = std::move(detail);
  return e;
}

}  // namespace zarvo::database
