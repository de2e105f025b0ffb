#include "runtime/store/row_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "util/recent_entries.h"
#include "util/utf8.h"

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

bool cacheable(std::string_view text) {
  return text.size() >= MIN_CACHED_TEXT_BYTES && text.size() <= MAX_CACHED_TEXT_BYTES;
}

// The kept entry of a cacheable text, parsed and kept now if it was not.
std::expected<std::shared_ptr<const ParsedText>, std::string> kept_parse(std::string_view text) {
  auto same_text = [&](const ParsedText& held) {
    return held.text.size() == text.size() && std::memcmp(held.text.data(), text.data(), text.size()) == 0;
  };
  auto& cache = parsed_text_cache();
  if (auto seen = cache.find(same_text)) return seen;
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto entry = std::make_shared<const ParsedText>(ParsedText{std::string(text), std::move(*parsed)});
  cache.keep(entry, [&](const ParsedText& held) { return held.text == entry->text; });
  return entry;
}

std::expected<json::Json, std::string> parse_column_text(std::string_view text) {
  if (!cacheable(text)) return json::parse(text);
  auto kept = kept_parse(text);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return (*kept)->value;  // copied outside the lock
}

// `value` as parsing its compact text gives it back, tag for tag, or none
// when the text would not read back as the value: parsing reads every
// non-negative integer as unsigned, never gives a non-finite number (written
// as null), a string whose malformed UTF-8 the writing replaced, or binary
// data, and refuses nesting as deep as the parser's bound.
std::optional<json::Json> as_read_back(const json::Json& value, std::size_t depth) {
  using Type = json::Json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::boolean:
    case Type::number_unsigned:
      return value;
    case Type::number_integer: {
      const auto n = value.get<std::int64_t>();
      if (n >= 0) return json::Json(static_cast<std::uint64_t>(n));
      return value;
    }
    case Type::number_float:
      if (!std::isfinite(value.get<double>())) return std::nullopt;
      return value;
    case Type::string:
      if (!util::is_valid_utf8(value.get_ref<const std::string&>())) return std::nullopt;
      return value;
    case Type::array: {
      if (depth + 2 >= json::kMaxDepth) return std::nullopt;
      json::Json out = json::Json::array();
      out.get_ref<json::Json::array_t&>().reserve(value.size());
      for (const auto& element : value) {
        auto read = as_read_back(element, depth + 1);
        if (!read) return std::nullopt;
        out.push_back(std::move(*read));
      }
      return out;
    }
    case Type::object: {
      if (depth + 2 >= json::kMaxDepth) return std::nullopt;
      json::Json out = json::Json::object();
      for (const auto& [key, member] : value.items()) {
        if (!util::is_valid_utf8(key)) return std::nullopt;
        auto read = as_read_back(member, depth + 1);
        if (!read) return std::nullopt;
        out.emplace(key, std::move(*read));
      }
      return out;
    }
    default:  // binary, discarded
      return std::nullopt;
  }
}

// A large value just written is kept as its text will read: the reads that
// follow a write (the projections of a finished answer) find it parsed.
void keep_written_text(const std::string& text, const json::Json& value) {
  if (!cacheable(text)) return;
  auto read = as_read_back(value, 0);
  if (!read) return;
  auto entry = std::make_shared<const ParsedText>(ParsedText{text, std::move(*read)});
  parsed_text_cache().keep(entry, [&](const ParsedText& held) { return held.text == entry->text; });
}

}  // namespace

void forget_parsed_column_texts() {
  parsed_text_cache().forget([](const ParsedText&) { return true; });
}

std::expected<std::shared_ptr<const json::Json>, std::string> shared_column_json(std::string_view text) {
  if (!cacheable(text)) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::make_shared<const json::Json>(std::move(*parsed));
  }
  auto kept = kept_parse(text);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return std::shared_ptr<const json::Json>(*kept, &(*kept)->value);
}

bool parsed_column_text_kept(std::string_view text) {
  return parsed_text_cache().find([&](const ParsedText& held) { return held.text == text; }) != nullptr;
}

RowReader::RowReader(const Statement& statement) : statement_(statement) {
  int count = statement.column_count();
  names_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names_.push_back(statement.column_name(i));
}

int RowReader::index_of(std::string_view column) {
  // Readers mostly read the columns in the statement's order: the search
  // starts after the column found last, so that a row of many columns is not
  // searched from its first column for each.
  const std::size_t count = names_.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = next_ + k < count ? next_ + k : next_ + k - count;
    if (names_[i] == column) {
      next_ = i + 1 < count ? i + 1 : 0;
      return static_cast<int>(i);
    }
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
  out.reset();
  if (error_) return;
  const int index = index_of(column);
  if (index < 0 || statement_.column_is_null(index)) return;
  if (auto parsed = parse_json_column(column, index)) out = std::move(*parsed);
}

void RowReader::json(std::string_view column, json::Json& out) {
  if (error_) return;
  const int index = index_of(column);
  if (index < 0) return;
  if (statement_.column_is_null(index)) {
    // The text read's own failure for a null.
    std::string text;
    read(column, text);
    return;
  }
  if (auto parsed = parse_json_column(column, index)) out = std::move(*parsed);
}

// The column's text parsed where it stands in the row, not copied first.
std::optional<json::Json> RowReader::parse_json_column(std::string_view column, int index) {
  auto text = statement_.column_text_view(index);
  if (!text) {
    error_ = std::move(text.error());
    return std::nullopt;
  }
  auto parsed = parse_column_text(*text);
  if (!parsed) {
    error_ = DbError::local(DbError::Kind::FromSqlConversionFailure,
                            fmt::format("Text at index: {}, name: {}, {}", index, column, parsed.error()));
    return std::nullopt;
  }
  return std::move(*parsed);
}

DbError with_message(const DbError& cause, std::string text) {
  DbError error = cause;
  if (error.kind != DbError::Kind::Sqlite) error = DbError::sqlite(1 /* SQLITE_ERROR */, std::nullopt);
  error.message = std::move(text);
  return error;
}

std::string json_text(const json::Json& value) {
  std::string text = json::dump(value);
  keep_written_text(text, value);
  return text;
}

std::optional<std::string> json_text(const std::optional<json::Json>& value) {
  if (!value) return std::nullopt;
  return json_text(*value);
}

}  // namespace zarvo::runtime::store
