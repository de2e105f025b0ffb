#include "runtime/store/row_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/recent_entries.h"

namespace zarvo::runtime::store {
namespace {

// Large JSON columns parsed before, by their exact text. A long answer's
// item (and its run's result, which holds the answer's text) is read back by
// every projection built while and after it is written: the finalize's own
// read-back, the thread, its summary and the run. Parsing a megabyte costs
// milliseconds each time; the same text always parses to the same value, so a
// text seen before is compared byte for byte and its value copied instead.
// Bounded in entries and bytes, least recently used out first.
constexpr std::size_t MIN_CACHED_TEXT_BYTES = 64 * 1024;
constexpr std::size_t MAX_CACHED_TEXT_BYTES = 16 * 1024 * 1024;

struct ParsedText {
  std::string text;
  json::Json value;
  std::size_t bytes() const { return text.size(); }
};

util::RecentEntries<ParsedText>& parsed_text_cache() {
  static util::RecentEntries<ParsedText> cache(32, 48 * 1024 * 1024);
  return cache;
}

std::expected<json::Json, std::string> parse_column_text(std::string&& text) {
  if (text.size() < MIN_CACHED_TEXT_BYTES || text.size() > MAX_CACHED_TEXT_BYTES) return json::parse(text);
  auto same_text = [&](const ParsedText& held) {
    return held.text.size() == text.size() && std::memcmp(held.text.data(), text.data(), text.size()) == 0;
  };
  auto& cache = parsed_text_cache();
  if (auto seen = cache.find(same_text)) return seen->value;  // copied outside the lock
  auto parsed = json::parse(text);
  if (!parsed) return parsed;
  auto entry = std::make_shared<const ParsedText>(ParsedText{std::move(text), *parsed});
  cache.keep(entry, [&](const ParsedText& held) { return held.text == entry->text; });
  return parsed;
}

}  // namespace

RowReader::RowReader(const Statement& statement) : statement_(statement) {
  int count = statement.column_count();
  names_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names_.push_back(statement.column_name(i));
}

int RowReader::index_of(std::string_view column) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return static_cast<int>(i);
  }
  error_ = DbError::local(DbError::Kind::InvalidColumnIndex, std::string(column));
  return -1;
}

template <class T>
void RowReader::read(std::string_view column, T& out) {
  if (error_) return;
  int index = index_of(column);
  if (index < 0) return;
  auto value = statement_.get<T>(index);
  if (!value) {
    error_ = std::move(value.error());
    return;
  }
  out = std::move(*value);
}

void RowReader::text(std::string_view column, std::string& out) { read(column, out); }
void RowReader::text(std::string_view column, std::optional<std::string>& out) { read(column, out); }
void RowReader::integer(std::string_view column, std::int64_t& out) { read(column, out); }
void RowReader::integer(std::string_view column, std::optional<std::int64_t>& out) { read(column, out); }

void RowReader::json(std::string_view column, std::optional<json::Json>& out) {
  std::optional<std::string> text;
  read(column, text);
  if (error_ || !text) {
    out.reset();
    return;
  }
  auto parsed = parse_column_text(std::move(*text));
  if (!parsed) {
    error_ = DbError::local(DbError::Kind::FromSqlConversionFailure,
                            fmt::format("Text at index: {}, name: {}, {}", index_of(column), column, parsed.error()));
    return;
  }
  out = std::move(*parsed);
}

void RowReader::json(std::string_view column, json::Json& out) {
  if (error_) return;
  std::string text;
  read(column, text);
  if (error_) return;
  auto parsed = parse_column_text(std::move(text));
  if (!parsed) {
    error_ = DbError::local(DbError::Kind::FromSqlConversionFailure,
                            fmt::format("Text at index: {}, name: {}, {}", index_of(column), column, parsed.error()));
    return;
  }
  out = std::move(*parsed);
}

DbError with_message(const DbError& cause, std::string text) {
  DbError error = cause;
  if (error.kind != DbError::Kind::Sqlite) error = DbError::sqlite(1 /* SQLITE_ERROR */, std::nullopt);
  error.message = std::move(text);
  return error;
}

std::string json_text(const json::Json& value) { return json::dump(value); }

std::optional<std::string> json_text(const std::optional<json::Json>& value) {
  if (!value) return std::nullopt;
  return json::dump(*value);
}

}  // namespace zarvo::runtime::store
