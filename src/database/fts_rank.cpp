#include "database/fts_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "database/fts_tokenizer.h"
#include "database/sqlite_connection.h"
#include "database/sqlite_statement.h"
#include "database/transaction.h"

namespace zarvo::database {

namespace {

constexpr const char* FUNCTION_NAME = "zarvo_fts_rank_parts";
constexpr const char* POINTER_TYPE = "zarvo_fts_rank_parts";

// What the ranking needs of each match, gathered by the auxiliary function as
// the query walks its matches.
struct RankParts {
  int phrases = -1;  // unknown until the first match
  bool walked = false;  // every match was collected at the first
  sqlite3_int64 row_count = 0;
  sqlite3_int64 total_tokens = 0;
  std::vector<sqlite3_int64> phrase_hits;  // rows matching each phrase
  std::vector<std::int64_t> rowids;
  std::vector<double> hits;    // per match, per phrase: instances of the phrase
  std::vector<double> tokens;  // per match: its length in tokens, all columns, read after the walk
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

int read_totals(const Fts5ExtensionApi* api, Fts5Context* fts, RankParts& parts) {
  parts.phrases = api->xPhraseCount(fts);
  int rc = api->xRowCount(fts, &parts.row_count);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &parts.total_tokens);
  parts.phrase_hits.assign(static_cast<std::size_t>(std::max(parts.phrases, 0)), 0);
  // A lone phrase matches exactly the rows the query walks, counted as they
  // come; each of several needs a walk of its own.
  for (int i = 0; parts.phrases > 1 && rc == SQLITE_OK && i < parts.phrases; ++i) {
    rc = api->xQueryPhrase(fts, i, &parts.phrase_hits[static_cast<std::size_t>(i)], count_row);
  }
  return rc;
}

// One matching row: its rowid and each phrase's instances in it, read off
// the phrase's position list (the instance list would first merge and sort
// them).
int collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, RankParts& parts) {
  const std::size_t base = parts.hits.size();
  parts.hits.resize(base + static_cast<std::size_t>(parts.phrases), 0.0);
  int rc = SQLITE_OK;
  for (int phrase = 0; rc == SQLITE_OK && phrase < parts.phrases; ++phrase) {
    Fts5PhraseIter at;
    int column = 0, offset = 0;
    double& hits = parts.hits[base + static_cast<std::size_t>(phrase)];
    rc = api->xPhraseFirst(fts, phrase, &at, &column, &offset);
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &at, &column, &offset)) hits += 1.0;
  }
  if (rc == SQLITE_OK) parts.rowids.push_back(api->xRowid(fts));
  return rc;
}

int collect_phrase_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* parts) {
  return collect_row(api, fts, *static_cast<RankParts*>(parts));
}

void collect_rank_parts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                        sqlite3_value** values) {
  auto* parts = count == 1 ? static_cast<RankParts*>(sqlite3_value_pointer(values[0], POINTER_TYPE)) : nullptr;
  if (parts == nullptr) {
    sqlite3_result_error(context, "rank parts called without their collector", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (parts->phrases < 0) {
    rc = read_totals(api, fts, *parts);
    // A lone phrase matches exactly the query's rows: they are all walked
    // within this first call, which spares the statement a step per match.
    if (rc == SQLITE_OK && parts->phrases == 1) {
      rc = api->xQueryPhrase(fts, 0, parts, collect_phrase_row);
      parts->walked = true;
    }
  }
  if (rc == SQLITE_OK && !parts->walked) rc = collect_row(api, fts, *parts);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  sqlite3_result_null(context);
}

// SQLite's variable-length integer; 0 bytes read when `p` ends inside one.
std::size_t read_varint(const unsigned char* p, const unsigned char* end, std::uint64_t& out) {
  out = 0;
  for (std::size_t i = 0; i < 9 && p + i < end; ++i) {
    if (i == 8) {
      out = (out << 8) | p[i];
      return 9;
    }
    out = (out << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

// A row's length in tokens from its entry in the size table: one count per
// column (an unindexed column counts none).
std::optional<double> row_length(sqlite3_stmt* row, int column) {
  auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(row, column));
  const unsigned char* end = p + sqlite3_column_bytes(row, column);
  std::uint64_t total = 0;
  while (p != nullptr && p < end) {
    std::uint64_t count = 0;
    std::size_t used = read_varint(p, end, count);
    if (used == 0) return std::nullopt;
    total += count;
    p += used;
  }
  return static_cast<double>(total);
}

DbError malformed() { return DbError::sqlite(SQLITE_CORRUPT_VTAB, "database disk image is malformed"); }

// The lengths of all of a table's rows, kept between searches: reading them
// costs a statement step per row, more than the rest of a common word's
// ranking. A copy holds while the index's structure and averages records are
// unchanged: every committed write of a row that has tokens flushes a new
// segment and so rewrites the structure record (a row without tokens matches
// nothing, so its length is never asked for).
struct LengthCopy {
  std::string key;    // database file and table
  std::string stamp;  // the two records
  std::int64_t first = 0;
  std::vector<std::int32_t> lengths;  // by rowid - first; -1: no row
};

constexpr std::size_t KEPT_COPIES = 4;
// Below this many matches, reading their lengths directly costs less than
// checking the copy.
constexpr std::size_t MATCHES_FOR_COPY = 2048;

std::mutex copies_mutex;
std::vector<std::shared_ptr<const LengthCopy>> copies;  // most recent last

DbResult<std::string> index_stamp(Connection& db, std::string_view table) {
  auto statement = db.prepare(fmt::format("SELECT id, block FROM {}_data WHERE id IN (1, 10) ORDER BY id", table));
  if (!statement) return std::unexpected(statement.error());
  std::string stamp;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (*step == StepResult::Done) return stamp;
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement->raw(), 1));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement->raw(), 1));
    stamp += std::to_string(sqlite3_column_int64(statement->raw(), 0)) + ":" + std::to_string(size) + ":";
    if (bytes != nullptr) stamp.append(bytes, size);
  }
}

// The kept copy for the table as it is now, read anew when the index changed;
// null when the rowids are too sparse to keep by position.
DbResult<std::shared_ptr<const LengthCopy>> length_copy(Connection& db, std::string_view table,
                                                        sqlite3_int64 row_count) {
  const char* file = sqlite3_db_filename(db.raw(), "main");
  if (file == nullptr || *file == '\0') return nullptr;
  std::string key = fmt::format("{}\n{}", file, table);
  auto stamp = index_stamp(db, table);
  if (!stamp) return std::unexpected(stamp.error());
  {
    std::lock_guard lock(copies_mutex);
    for (const auto& copy : copies) {
      if (copy->key == key && copy->stamp == *stamp) return copy;
    }
  }
  auto bounds = db.prepare(fmt::format("SELECT min(id), max(id) FROM {}_docsize", table));
  if (!bounds) return std::unexpected(bounds.error());
  if (auto step = bounds->step(); !step) return std::unexpected(step.error());
  std::int64_t first = sqlite3_column_int64(bounds->raw(), 0);
  std::int64_t last = sqlite3_column_int64(bounds->raw(), 1);
  if (static_cast<double>(last) - static_cast<double>(first) > 4.0 * static_cast<double>(row_count) + 4096.0) {
    return nullptr;
  }
  auto copy = std::make_shared<LengthCopy>();
  copy->key = std::move(key);
  copy->stamp = std::move(*stamp);
  copy->first = first;
  copy->lengths.assign(static_cast<std::size_t>(last - first + 1), -1);
  auto rows = db.prepare(fmt::format("SELECT id, sz FROM {}_docsize", table));
  if (!rows) return std::unexpected(rows.error());
  while (true) {
    auto step = rows->step();
    if (!step) return std::unexpected(step.error());
    if (*step == StepResult::Done) break;
    std::int64_t id = sqlite3_column_int64(rows->raw(), 0);
    auto length = row_length(rows->raw(), 1);
    if (!length || id < first || id > last || *length > INT32_MAX) return std::unexpected(malformed());
    copy->lengths[static_cast<std::size_t>(id - first)] = static_cast<std::int32_t>(*length);
  }
  std::lock_guard lock(copies_mutex);
  std::erase_if(copies, [&](const auto& kept) { return kept->key == copy->key; });
  if (copies.size() == KEPT_COPIES) copies.erase(copies.begin());
  copies.push_back(copy);
  return copy;
}

// Each match's length: from the kept copy for many matches when the reads
// share one snapshot, else read from the table's size table in one pass over
// the matches' rowid range when they are dense in it, one lookup each
// otherwise. Asking the function interface for each length costs a statement
// per match.
DbResult<void> read_lengths(Connection& db, std::string_view table, RankParts& parts, bool one_snapshot) {
  const auto& rowids = parts.rowids;
  parts.tokens.assign(rowids.size(), -1.0);
  if (rowids.empty()) return {};
  if (one_snapshot && rowids.size() >= MATCHES_FOR_COPY) {
    auto copy = length_copy(db, table, parts.row_count);
    if (!copy) return std::unexpected(copy.error());
    if (*copy) {
      const auto& lengths = (*copy)->lengths;
      for (std::size_t at = 0; at < rowids.size(); ++at) {
        std::int64_t index = rowids[at] - (*copy)->first;
        if (index < 0 || static_cast<std::size_t>(index) >= lengths.size() ||
            lengths[static_cast<std::size_t>(index)] < 0) {
          return std::unexpected(malformed());
        }
        parts.tokens[at] = lengths[static_cast<std::size_t>(index)];
      }
      return {};
    }
  }
  const bool ascending = std::is_sorted(rowids.begin(), rowids.end());
  const auto span = static_cast<double>(rowids.back()) - static_cast<double>(rowids.front());
  const bool dense = ascending && span < 8.0 * static_cast<double>(rowids.size());
  auto statement = db.prepare(dense ? fmt::format("SELECT id, sz FROM {}_docsize WHERE id BETWEEN ?1 AND ?2", table)
                                    : fmt::format("SELECT id, sz FROM {}_docsize WHERE id = ?1", table));
  if (!statement) return std::unexpected(statement.error());
  auto fill = [&](std::size_t at) -> DbResult<void> {
    auto length = row_length(statement->raw(), 1);
    if (!length) return std::unexpected(malformed());
    parts.tokens[at] = *length;
    return {};
  };
  if (dense) {
    if (auto bound = statement->bind_all(rowids.front(), rowids.back()); !bound) return std::unexpected(bound.error());
    std::size_t at = 0;
    while (at < rowids.size()) {
      auto step = statement->step();
      if (!step) return std::unexpected(step.error());
      if (*step == StepResult::Done) break;
      std::int64_t id = sqlite3_column_int64(statement->raw(), 0);
      while (at < rowids.size() && rowids[at] < id) ++at;
      if (at < rowids.size() && rowids[at] == id) {
        if (auto done = fill(at++); !done) return done;
      }
    }
  } else {
    for (std::size_t at = 0; at < rowids.size(); ++at) {
      statement->reset();
      if (auto bound = statement->bind_all(rowids[at]); !bound) return std::unexpected(bound.error());
      auto step = statement->step();
      if (!step) return std::unexpected(step.error());
      if (*step == StepResult::Row) {
        if (auto done = fill(at); !done) return done;
      }
    }
  }
  // Every indexed row has its size entry; one without is a damaged index.
  if (std::find(parts.tokens.begin(), parts.tokens.end(), -1.0) != parts.tokens.end()) {
    return std::unexpected(malformed());
  }
  return {};
}

// The ranks, computed step for step as the bm25 function does, so that they
// are the very doubles the `rank` column holds.
std::vector<FtsRankedRow> ranks_of(RankParts& parts) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  std::vector<FtsRankedRow> rows(parts.rowids.size());
  if (rows.empty()) return rows;
  sqlite3_int64 row_count = parts.row_count <= 0 ? 1 : parts.row_count;
  if (parts.phrases == 1) parts.phrase_hits[0] = static_cast<sqlite3_int64>(rows.size());
  double average = static_cast<double>(parts.total_tokens) / static_cast<double>(row_count);
  std::vector<double> idf(parts.phrase_hits.size());
  for (std::size_t i = 0; i < idf.size(); ++i) {
    sqlite3_int64 hits = parts.phrase_hits[i];
    idf[i] = std::log((static_cast<double>(row_count - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf[i] <= 0.0) idf[i] = 1e-6;
  }
  const std::size_t phrases = idf.size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double length = parts.tokens[r];
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
      const double f = parts.hits[r * phrases + i];
      score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * length / average)));
    }
    rows[r] = FtsRankedRow{parts.rowids[r], -1.0 * score};
  }
  return rows;
}

bool ranks_before(const FtsRankedRow& x, const FtsRankedRow& y) {
  if (x.rank != y.rank) return x.rank < y.rank;
  return x.rowid < y.rowid;
}

}  // namespace

DbResult<FtsRanking> FtsRanking::run(Connection& db, std::string_view table, const std::string& expression) {
  auto api = fts5_api_of(db);
  if (!api) return std::unexpected(api.error());
  // Registered on each connection that ranks; a connection lives for one
  // operation, so the list of functions does not grow.
  if (int rc = (*api)->xCreateFunction(*api, FUNCTION_NAME, nullptr, collect_rank_parts, nullptr); rc != SQLITE_OK) {
    return std::unexpected(DbError::sqlite(rc, "the ranking function could not be registered"));
  }
  auto statement = db.prepare(fmt::format("SELECT {0}({1}, ?2) FROM {1} WHERE {1} MATCH ?1", FUNCTION_NAME, table));
  if (!statement) return std::unexpected(statement.error());
  RankParts parts;
  if (auto bound = statement->bind(1, expression); !bound) return std::unexpected(bound.error());
  if (sqlite3_bind_pointer(statement->raw(), 2, &parts, POINTER_TYPE, nullptr) != SQLITE_OK) {
    return std::unexpected(DbError::sqlite(sqlite3_extended_errcode(db.raw()), db.last_error_text()));
  }
  // The walk and the lengths are read in one snapshot, which a kept copy of
  // the lengths relies on; a caller's own transaction may hold unflushed
  // writes of the index, so the copy is left aside there.
  const bool one_snapshot = sqlite3_get_autocommit(db.raw()) != 0;
  std::optional<Transaction> snapshot;
  if (one_snapshot) {
    auto begun = Transaction::begin(db, TransactionMode::Deferred);
    if (!begun) return std::unexpected(begun.error());
    snapshot.emplace(std::move(*begun));
  }
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (*step == StepResult::Done || parts.walked) break;
  }
  statement->reset();
  if (auto lengths = read_lengths(db, table, parts, one_snapshot); !lengths) return std::unexpected(lengths.error());
  if (snapshot) {
    if (auto done = snapshot->commit(); !done) return std::unexpected(done.error());
  }
  FtsRanking ranking;
  ranking.rows_ = ranks_of(parts);
  return ranking;
}

std::optional<FtsRankedRow> FtsRanking::next() {
  if (taken_ == rows_.size()) return std::nullopt;
  if (taken_ == sorted_) {
    // Sorted in growing slices: most callers want only the first few.
    std::size_t slice = std::min(rows_.size() - sorted_, std::max<std::size_t>(64, sorted_));
    auto begin = rows_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    std::partial_sort(begin, begin + static_cast<std::ptrdiff_t>(slice), rows_.end(), ranks_before);
    sorted_ += slice;
  }
  return rows_[taken_++];
}

}  // namespace zarvo::database
