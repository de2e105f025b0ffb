#pragma once
// Reading runtime rows by column name, and running the store's queries.
//
// Rows are read by name because older databases gained some columns late
// (ALTER TABLE appends them), so `SELECT *` does not give one fixed order.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/sqlite.h"
#include "json/json.h"

namespace zarvo::runtime::store {

using database::Connection;
using database::DbError;
using database::DbResult;
using database::Statement;

// Reads the fields of one row; the first failure is kept and every later read
// is skipped, so a reader reads its fields in a row and checks once.
class RowReader {
 public:
  explicit RowReader(const Statement& statement);

  void text(std::string_view column, std::string& out);
  void text(std::string_view column, std::optional<std::string>& out);
  void integer(std::string_view column, std::int64_t& out);
  void integer(std::string_view column, std::optional<std::int64_t>& out);
  // A JSON column: its text parsed; text that does not parse fails the row.
  void json(std::string_view column, json::Json& out);
  void json(std::string_view column, std::optional<json::Json>& out);

  // The record, or the first failure met while reading it.
  template <class T>
  DbResult<T> finish(T&& record) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(record);
  }

 private:
  int index_of(std::string_view column);
  std::optional<json::Json> parse_json_column(std::string_view column, int index);
  template <class T>
  void read(std::string_view column, T& out);

  const Statement& statement_;
  std::vector<std::string_view> names_;  // the statement's own, not copied for every row
  std::size_t next_ = 0;                 // where the next search starts
  std::optional<DbError> error_;
};

// Large JSON column texts are kept parsed, by their text, for the reads that
// follow (see the reader). Forgetting them all is how a deletion makes sure
// no deleted thread's text (a long answer, its run's result) stays in memory:
// the cache does not know which rows a text came from, and a deletion is
// rare enough that re-parsing what other threads had kept costs little.
void forget_parsed_column_texts();
// A JSON column's text parsed as a read of the column parses it, for a
// reader that only looks into the value: a large text is shared with the
// reads of it before and after, neither parsed again nor copied.
std::expected<std::shared_ptr<const json::Json>, std::string> shared_column_json(std::string_view text);
// Whether `text` is kept parsed now.
bool parsed_column_text_kept(std::string_view text);

// The same failure under a caller's sentence. SQLite's codes stay, so a busy
// database is still recognisable (`is_busy`) for a retry of the operation.
DbError with_message(const DbError& cause, std::string text);

// Compact JSON text for a JSON column, NULL for an absent optional value. A
// large value is kept parsed under its text, as a read of the text gives it.
std::string json_text(const json::Json& value);
std::optional<std::string> json_text(const std::optional<json::Json>& value);

// Every row of an already bound statement, mapped with `map`.
template <class T, class F>
DbResult<std::vector<T>> query_rows(Statement& statement, F&& map) {
  std::vector<T> rows;
  for (;;) {
    auto step = statement.step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) return rows;
    auto row = map(std::as_const(statement));
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// Every row of a query, mapped with `map(const Statement&) -> DbResult<T>`;
// the first row that fails to map fails the whole listing.
template <class T, class F, class... A>
DbResult<std::vector<T>> query_all(Connection& connection, std::string_view sql, F&& map, const A&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  return query_rows<T>(*statement, map);
}

// Every row of a query in the order `less(const T&, const T&)` gives them,
// which must be total. The rows are sorted here, each moved once into its
// place: an ORDER BY would copy every long value they hold (an answer, its
// run's result) into SQLite's sort and out again, and reading them one by
// one by a sorted list of their rowids pays a statement's step for each.
template <class T, class F, class Less, class... A>
DbResult<std::vector<T>> query_all_sorted(Connection& connection, std::string_view sql, F&& map, Less&& less,
                                          const A&... values) {
  auto rows = query_all<T>(connection, sql, map, values...);
  if (!rows || std::is_sorted(rows->begin(), rows->end(), less)) return rows;
  std::vector<std::size_t> order(rows->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less((*rows)[a], (*rows)[b]); });
  std::vector<T> sorted;
  sorted.reserve(rows->size());
  for (auto i : order) sorted.push_back(std::move((*rows)[i]));
  return sorted;
}

// The first row of a query, or none when it has none.
template <class T, class F, class... A>
DbResult<std::optional<T>> query_optional(Connection& connection, std::string_view sql, F&& map,
                                          const A&... values) {
  auto row = connection.query_row(sql, map, values...);
  if (row) return std::optional<T>(std::move(*row));
  if (row.error().kind == DbError::Kind::QueryReturnedNoRows) return std::optional<T>{};
  return std::unexpected(row.error());
}

// The row a write with RETURNING gives back, the statement run to its end:
// the written row without a second look-up. No row is the error
// QueryReturnedNoRows.
template <class T, class F, class... A>
DbResult<T> write_returning_row(Connection& connection, std::string_view sql, F&& map, const A&... values) {
  auto rows = query_all<T>(connection, sql, map, values...);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(DbError::local(DbError::Kind::QueryReturnedNoRows, ""));
  return std::move(rows->front());
}

// The single integer of a one-row, one-column query.
template <class... A>
DbResult<std::int64_t> query_integer(Connection& connection, std::string_view sql, const A&... values) {
  return connection.query_row(
      sql, [](const Statement& s) { return s.get<std::int64_t>(0); }, values...);
}

}  // namespace zarvo::runtime::store
