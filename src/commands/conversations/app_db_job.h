#pragma once
// How every operation of this area reaches the database: one job on the
// blocking pool, on a fresh connection that is closed when the job ends.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "database/sqlite.h"
#include "framework/blocking_command.h"

namespace zarvo::commands::conversations {

template <class T>
using TextResult = std::expected<T, std::string>;

// Opens a connection and runs `fn(connection)`, which returns a TextResult; a
// failed open gives the connection error's text.
template <class F>
auto with_app_db(F&& fn) -> decltype(fn(std::declval<database::Connection&>())) {
  return database::with_app_db_connection(std::forward<F>(fn));
}

// Runs `fn` on the blocking pool and waits for it; a job that throws or that
// the pool drops ends as "Task error: {}".
template <class F>
auto run_blocking(framework::AppHandle& app, F fn) -> decltype(fn()) {
  return framework::run_blocking_job(app, std::move(fn));
}

// Counts and limits arrive unsigned; SQL takes signed 64-bit values, and
// anything above that is as good as no bound.
inline std::int64_t to_sql_count(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The database layer's text for a query that found no row.
inline std::string no_rows_text() {
  return database::DbError::local(database::DbError::Kind::QueryReturnedNoRows, "").text();
}

// The database layer's error as the text the page sees.
template <class T>
TextResult<T> db_text(database::DbResult<T>&& result) {
  return database::to_text_result(std::move(result));
}

}  // namespace zarvo::commands::conversations
