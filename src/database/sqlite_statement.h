#pragma once
// A prepared statement: bind by index (1-based) or by name (":name"), step,
// read typed columns, reset for the next use. Reading a column as a type it
// does not hold is an error, not a silent conversion.
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/db_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarvo::database {

// Bytes to bind as a BLOB (a plain string binds as TEXT).
struct Blob {
  std::span<const std::uint8_t> bytes;
};

enum class StepResult { Row, Done };

// The storage class of a column value in the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };

std::string_view column_type_name(ColumnType type);

// The idle prepared statements of one connection, by their SQL text.
// Preparing parses and plans a statement, which costs more than running a
// short one; a statement given back is reset and its bindings cleared, so
// the next taker finds it as fresh. Used by the connection's thread only.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache() { close(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // An idle statement prepared from exactly `sql`, or null.
  sqlite3_stmt* take(std::string_view sql);
  // Keeps `stmt` for the next taker; finalises it once the cache is closed.
  void give_back(sqlite3_stmt* stmt);
  // Finalises every idle statement: the connection is about to close, and a
  // statement left unfinalised would keep it (and its transaction) alive.
  void close();

 private:
  void finalize_idle();

  std::unordered_multimap<std::string, sqlite3_stmt*> idle_;
  bool closed_ = false;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // A statement that goes back to `cache` instead of being finalised.
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache)
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // --- binding (index is 1-based) ---
  DbResult<void> bind(int index, std::nullptr_t);
  DbResult<void> bind(int index, double value);
  DbResult<void> bind(int index, std::string_view text);
  DbResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  DbResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  DbResult<void> bind(int index, Blob blob);
  DbResult<void> bind(int index, const std::vector<std::uint8_t>& bytes) { return bind(index, Blob{bytes}); }
  DbResult<void> bind_int64(int index, std::int64_t value);
  template <std::integral T>
  DbResult<void> bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(DbError::local(DbError::Kind::IntegerOutOfRange, std::to_string(value)));
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  DbResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // By name, with its prefix: ":id", "@id" or "$id".
  template <class T>
  DbResult<void> bind(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return std::unexpected(index.error());
    return bind(*index, value);
  }
  // Binds the values to parameters 1..N in order.
  template <class... A>
  DbResult<void> bind_all(const A&... values) {
    DbResult<void> result;
    int index = 1;
    ((result = result ? bind(index++, values) : result), ...);
    return result;
  }
  // The same with the texts lent to SQLite rather than copied (a long
  // answer's values are megabytes each). Only for a statement that is run
  // and given back (its bindings cleared) while the values still live, as
  // the connection's own `execute` and `query_row` do.
  template <class... A>
  DbResult<void> bind_all_lent(const A&... values) {
    lend_texts_ = true;
    auto result = bind_all(values...);
    lend_texts_ = false;
    return result;
  }
  DbResult<int> parameter_index(std::string_view name) const;
  void clear_bindings();

  // --- stepping ---
  DbResult<StepResult> step();
  // Steps until the statement is done, ignoring any rows.
  DbResult<void> run();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  // --- columns of the current row (index is 0-based) ---
  int column_count() const;
  // Valid while the statement lives.
  std::string_view column_name(int index) const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }
  DbResult<std::int64_t> column_int64(int index) const;
  DbResult<double> column_double(int index) const;  // INTEGER values widen to double
  DbResult<std::string> column_text(int index) const;
  // The text in place, valid until the next step or reset; NULL reads as "".
  DbResult<std::string_view> column_text_view(int index) const;
  DbResult<std::vector<std::uint8_t>> column_blob(int index) const;

  // Typed read: std::int64_t and other integers, bool, double, std::string,
  // std::vector<std::uint8_t>, or std::optional of these (NULL gives nullopt).
  template <class T>
  DbResult<T> get(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  DbError last_error() const;
  DbResult<void> check_column(int index, ColumnType wanted, bool allow_integer = false) const;

  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  bool lend_texts_ = false;  // set by bind_all_lent while it binds
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using value_type = T;
};
}  // namespace detail

template <class T>
DbResult<T> Statement::get(int index) const {
  if constexpr (detail::is_optional<T>::value) {
    using V = typename detail::is_optional<T>::value_type;
    if (index >= 0 && index < column_count() && column_is_null(index)) return T{};
    auto value = get<V>(index);
    if (!value) return std::unexpected(value.error());
    return T{std::move(*value)};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto value = column_int64(index);
    if (!value) return std::unexpected(value.error());
    return *value != 0;
  } else if constexpr (std::is_integral_v<T>) {
    auto value = column_int64(index);
    if (!value) return std::unexpected(value.error());
    if (!std::in_range<T>(*value)) {
      return std::unexpected(DbError::local(DbError::Kind::IntegerOutOfRange, std::to_string(*value)));
    }
    return static_cast<T>(*value);
  } else if constexpr (std::is_same_v<T, double>) {
    return column_double(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return column_text(index);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return column_blob(index);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

}  // namespace zarvo::database
