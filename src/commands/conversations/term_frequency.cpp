#include "commands/conversations/term_frequency.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "database/sqlite_connection.h"

namespace zarvo::commands::conversations {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto COUNT_LIFETIME = std::chrono::minutes(10);
constexpr std::size_t MAX_KEPT_COUNTS = 4096;

struct CountKey {
  std::string file;
  std::string table;
  std::string term;
  bool prefix;
  auto operator<=>(const CountKey&) const = default;
};

struct KeptCount {
  std::int64_t occurrences;
  std::int64_t table_rows;  // when counted
  Clock::time_point counted_at;
};

std::mutex counts_mutex;
std::map<CountKey, KeptCount, std::less<>>& kept_counts() {
  static std::map<CountKey, KeptCount, std::less<>> counts;
  return counts;
}

// Whether a count taken at `then` rows still describes a table of `now` rows.
bool still_fits(const KeptCount& kept, std::int64_t rows, Clock::time_point now) {
  return now - kept.counted_at < COUNT_LIFETIME && std::abs(rows - kept.table_rows) <= kept.table_rows / 8;
}

// Above every term that starts with `prefix`: no byte of valid UTF-8 after
// it begins with F4 90 or more.
std::string prefix_end(const std::string& prefix) { return prefix + "\xF4\x90"; }

class TermCounter {
 public:
  TermCounter(database::Connection& db, std::string_view table) : db_(db), table_(table) {}

  // The database file (empty for one in memory, whose counts are not kept)
  // and the table's row count.
  TextResult<void> read_table() {
    auto file = db_.query_row("SELECT file FROM pragma_database_list WHERE name = 'main'",
                              [](const database::Statement& row) { return row.get<std::string>(0); });
    if (!file) return std::unexpected(file.error().text());
    file_ = std::move(*file);
    // The content table's largest rowid: as good as its row count here, and
    // read from the end of its b-tree.
    auto content = table_.substr(0, table_.size() - std::string_view("_fts").size());
    auto rows = db_.query_row(fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", content),
                              [](const database::Statement& row) { return row.get<std::int64_t>(0); });
    if (!rows) return std::unexpected(rows.error().text());
    rows_ = *rows;
    return {};
  }

  // Occurrences of `term` (of every term it starts, for a prefix), up to the cap.
  TextResult<std::int64_t> count(const std::string& term, bool prefix) {
    CountKey key{file_, std::string(table_), term, prefix};
    auto now = Clock::now();
    if (!file_.empty()) {
      std::lock_guard lock(counts_mutex);
      auto& counts = kept_counts();
      if (auto found = counts.find(key); found != counts.end() && still_fits(found->second, rows_, now)) {
        return found->second.occurrences;
      }
    }
    auto counted = count_in_index(term, prefix);
    if (!counted) return counted;
    if (!file_.empty()) {
      std::lock_guard lock(counts_mutex);
      auto& counts = kept_counts();
      if (counts.size() >= MAX_KEPT_COUNTS) counts.clear();
      counts.insert_or_assign(std::move(key), KeptCount{*counted, rows_, now});
    }
    return counted;
  }

 private:
  TextResult<std::int64_t> count_in_index(const std::string& term, bool prefix) {
    if (!exact_) {
      // The index's occurrences one by one, so that counting can stop at the
      // cap (a per-term document count reads a common term's whole list).
      // A temporary table: it lives and dies with this connection.
      auto made = db_.exec(fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS temp.{0}_terms USING fts5vocab(main, {0}, "
                                       "instance)",
                                       table_));
      if (!made) return std::unexpected(made.error().text());
      auto exact = db_.prepare(fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM temp.{}_terms WHERE term = ?1 LIMIT ?2)",
                                           table_));
      if (!exact) return std::unexpected(exact.error().text());
      auto range = db_.prepare(fmt::format(
          "SELECT COUNT(*) FROM (SELECT 1 FROM temp.{}_terms WHERE term >= ?1 AND term < ?2 LIMIT ?3)", table_));
      if (!range) return std::unexpected(range.error().text());
      exact_.emplace(std::move(*exact));
      range_.emplace(std::move(*range));
    }
    auto& statement = prefix ? *range_ : *exact_;
    statement.reset();
    auto bound = prefix ? statement.bind_all(term, prefix_end(term), TERM_COUNT_CAP)
                        : statement.bind_all(term, TERM_COUNT_CAP);
    if (!bound) return std::unexpected(bound.error().text());
    auto step = statement.step();
    if (!step) return std::unexpected(step.error().text());
    auto count = statement.get<std::int64_t>(0);
    if (!count) return std::unexpected(count.error().text());
    return *count;
  }

  database::Connection& db_;
  std::string_view table_;
  std::string file_;
  std::int64_t rows_ = 0;
  std::optional<database::Statement> exact_;
  std::optional<database::Statement> range_;
};

}  // namespace

TextResult<TermFrequency> estimate_term_frequency(database::Connection& db, std::string_view fts_table,
                                                  const std::vector<SearchPhrase>& phrases) {
  TermCounter counter(db, fts_table);
  if (auto read = counter.read_table(); !read) return std::unexpected(read.error());
  TermFrequency out;
  for (const auto& phrase : phrases) {
    // A phrase occurs no more often than its rarest token.
    std::int64_t rarest = TERM_COUNT_CAP;
    for (std::size_t i = 0; i < phrase.tokens.size() && rarest > 0; ++i) {
      bool prefix = phrase.prefix && i + 1 == phrase.tokens.size();
      auto count = counter.count(phrase.tokens[i], prefix);
      if (!count) return std::unexpected(count.error());
      rarest = std::min(rarest, *count);
    }
    if (phrase.tokens.empty()) continue;
    out.documents += rarest;
    if (rarest >= TERM_COUNT_CAP) out.at_least = true;
  }
  return out;
}

void clear_term_frequency_cache() {
  std::lock_guard lock(counts_mutex);
  kept_counts().clear();
}

}  // namespace zarvo::commands::conversations
