#pragma once
// The one error type of the SQLite layer. It keeps SQLite's primary and
// extended result codes and the message SQLite gave, or names a failure that
// happened on our side (a bad path, a value of the wrong stored type).
#include <expected>
#include <optional>
#include <string>

namespace zarvo::database {

struct DbError {
  enum class Kind {
    Sqlite,             // a failure reported by SQLite itself
    InvalidPath,        // a path that cannot become UTF-8 text or a folder that cannot be made
    NulInPath,          // a path containing a zero byte
    InvalidColumnType,  // a column read as a type it does not hold
    InvalidColumnIndex,
    InvalidParameterName,
    IntegerOutOfRange,  // an unsigned value above the largest SQLite integer
    QueryReturnedNoRows,
    FromSqlConversionFailure,  // a stored value that does not convert (JSON text that does not parse)
  };

  Kind kind = Kind::Sqlite;
  int code = 0;           // primary result code (the low byte of extended_code)
  int extended_code = 0;  // extended result code
  std::optional<std::string> message;  // SQLite's text, or the detail of a local failure

  // The text callers show: the message when there is one, otherwise SQLite's
  // generic description of the code, or a description of the local failure.
  std::string text() const;

  // SQLITE_BUSY or SQLITE_LOCKED: another connection holds the lock; the whole
  // operation may be run again.
  bool is_busy() const;

  static DbError sqlite(int extended_code, std::optional<std::string> message);
  static DbError misuse(std::string message);  // SQLITE_MISUSE with a text of ours
  static DbError local(Kind kind, std::string detail);
};

template <class T>
using DbResult = std::expected<T, DbError>;

// Unwraps a DbResult into an error text for layers that answer with text.
template <class T>
std::expected<T, std::string> to_text_result(DbResult<T>&& result) {
  if (!result) return std::unexpected(result.error().text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace zarvo::database
