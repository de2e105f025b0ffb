/*
 * Collects the assignments of one UPDATE and runs it on a caller's connection. Two lists grow
 * together: the constructor and `set` add a "?" and its value, while `set_null` adds text without
 * a value, so the placeholders stay in step with the values. Table and column names enter the SQL
 * as they stand; only values are bound.
 */
#include "commands/documents/row_update.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "database/sqlite.h"

namespace zarvo::commands::documents {

RowUpdate::RowUpdate(std::string table, std::string now)
    : table_(std::move(table)), assignments_{"updated_at = ?"}, values_{std::move(now)} {}

void RowUpdate::set(const char* column, const std::optional<std::string>& value) {
  if (!value) return;
  assignments_.push_back(fmt::format("{} = ?", column));
  values_.push_back(*value);
}

void RowUpdate::set_null(const char* column) { assignments_.push_back(fmt::format("{} = NULL", column)); }

std::string RowUpdate::sql() const {
  return fmt::format("UPDATE {} SET {} WHERE id = ?", table_, fmt::join(assignments_, ", "));
}

std::expected<int, std::string> RowUpdate::run(database::Connection& db, const std::string& id) const {
  auto statement = db.prepare(sql());
  if (!statement) return std::unexpected(statement.error().text());
  // SQLite counts parameters from 1. With two values the loop uses 1 and 2 and leaves 3 for the
  // id.
  int index = 1;
  for (const auto& value : values_) {
    if (auto b = statement->bind(index++, value); !b) return std::unexpected(b.error().text());
  }
  if (auto b = statement->bind(index, id); !b) return std::unexpected(b.error().text());
  if (auto done = statement->run(); !done) return std::unexpected(done.error().text());
  // An id that matches no row gives 0, not an error.
  return db.changes();
}

}  // namespace zarvo::commands::documents
