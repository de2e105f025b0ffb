#pragma once
// Reading one column of a row by position, into a text, an optional text or
// an integer; the first failure is returned.
#include <cstdint>
#include <optional>
#include <string>

#include "database/sqlite.h"

namespace zarvo::runtime::projection {

inline database::DbResult<void> read_column(const database::Statement& s, int i, std::string& out) {
  auto v = s.column_text(i);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

inline database::DbResult<void> read_column(const database::Statement& s, int i, std::optional<std::string>& out) {
  if (s.column_is_null(i)) return {};
  out.emplace();
  return read_column(s, i, *out);
}

inline database::DbResult<void> read_column(const database::Statement& s, int i, std::int64_t& out) {
  auto v = s.column_int64(i);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

inline database::DbResult<void> read_column(const database::Statement& s, int i, std::optional<std::int64_t>& out) {
  if (s.column_is_null(i)) return {};
  out.emplace();
  return read_column(s, i, *out);
}

}  // namespace zarvo::runtime::projection
