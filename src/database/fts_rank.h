#pragma once
// The order a full-text table's `rank` column gives its matches (bm25, every
// column weighing one), computed here from each match's hit counts and length
// instead of by SQLite's sorter over every match. A word found in nearly every
// row then costs one pass over its matches and a partial sort of the few rows
// asked for, rather than a full sort of all of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db_error.h"

namespace zarvo::database {

class Connection;

struct FtsRankedRow {
  std::int64_t rowid = 0;
  double rank = 0;  // as the table's `rank` column gives it: lower is better
};

class FtsRanking {
 public:
  // The rows of the full-text table `table` (a trusted name) that match the
  // FTS5 `expression`.
  static DbResult<FtsRanking> run(Connection& db, std::string_view table, const std::string& expression);

  // The next row in rank order, equal ranks by ascending rowid; none once
  // every match was taken.
  std::optional<FtsRankedRow> next();

  std::size_t size() const { return rows_.size(); }

 private:
  std::vector<FtsRankedRow> rows_;
  std::size_t taken_ = 0;
  std::size_t sorted_ = 0;  // rows_[0, sorted_) hold the best, in order
};

}  // namespace zarvo::database
