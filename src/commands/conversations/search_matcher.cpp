#include "commands/conversations/search_matcher.h"

#include "database/sqlite_connection.h"
#include "database/sqlite_statement.h"

namespace zarvo::commands::conversations {

TextResult<SearchMatcher> SearchMatcher::open(database::Connection& db, const std::vector<std::string>& words) {
  auto tokenizer = database::FtsTokenizer::open(db);
  if (!tokenizer) return std::unexpected(tokenizer.error().text());
  SearchMatcher matcher(std::move(*tokenizer));
  for (const auto& word : words) {
    if (auto done = matcher.tokenizer_.tokenize(word, matcher.tokens_); !done) {
      return std::unexpected(done.error().text());
    }
    if (matcher.tokens_.empty()) continue;
    auto& phrase = matcher.phrases_.emplace_back();
    for (std::size_t i = 0; i < matcher.tokens_.size(); ++i) phrase.emplace_back(matcher.tokens_[i]);
  }
  return matcher;
}

TextResult<bool> SearchMatcher::matches(std::string_view value) {
  if (phrases_.empty() || value.empty()) return false;
  if (auto done = tokenizer_.tokenize(value, tokens_); !done) return std::unexpected(done.error().text());
  const std::size_t count = tokens_.size();
  for (const auto& phrase : phrases_) {
    const std::size_t last = phrase.size() - 1;
    for (std::size_t start = 0; start + last < count; ++start) {
      std::size_t i = 0;
      while (i < last && tokens_[start + i] == phrase[i]) ++i;
      if (i == last && tokens_[start + last].starts_with(phrase[last])) return true;
    }
  }
  return false;
}

TextResult<bool> SearchMatcher::row_matches(const database::Statement& row, std::initializer_list<int> columns) {
  for (int column : columns) {
    auto value = row.column_text_view(column);
    if (!value) return std::unexpected(value.error().text());
    auto found = matches(*value);
    if (!found || *found) return found;
  }
  return false;
}

}  // namespace zarvo::commands::conversations
