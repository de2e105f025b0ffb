/*
 * Tokenizes the search words once, then tests texts against the resulting phrases in memory. Words
 * and texts pass through the same tokenizer, so their tokens can be compared directly. Both use
 * the one `tokens_` buffer, which each call overwrites, so a matcher must not be used by two
 * threads at once.
 */
#include "commands/conversations/search_matcher.h"

#include "database/sqlite_connection.h"
#include "database/sqlite_statement.h"

namespace zarvo::commands::conversations {

std::string match_expression(const std::vector<SearchPhrase>& phrases) {
  std::string out;
  for (const auto& phrase : phrases) {
    if (!out.empty()) out += " OR ";
    out.push_back('"');
    for (char c : phrase.word) {
      // A quote inside an FTS5 string is written twice: a"b becomes "a""b".
      if (c == '"') out.push_back('"');
      // The expression is read up to its first NUL; as a separator, a space
      // gives the same tokens.
      out.push_back(c == '\0' ? ' ' : c);
    }
    out.push_back('"');
    if (phrase.prefix) out.push_back('*');
  }
  return out;
}

TextResult<SearchMatcher> SearchMatcher::open(database::Connection& db, const std::vector<std::string>& words) {
  auto tokenizer = database::FtsTokenizer::open(db);
  if (!tokenizer) return std::unexpected(tokenizer.error().text());
  SearchMatcher matcher(std::move(*tokenizer));
  auto& tokens = matcher.tokens_;
  for (const auto& word : words) {
    if (auto done = matcher.tokenizer_.tokenize(word, tokens); !done) return std::unexpected(done.error().text());
    auto& phrase = matcher.phrases_.emplace_back();
    phrase.word = word;
    // The tokens are copied into strings because the buffer is filled again for the next word.
    for (std::size_t i = 0; i < tokens.size(); ++i) phrase.tokens.emplace_back(tokens[i]);
    phrase.prefix = tokens.size() == 1 && tokens.source_bytes() == word.size();
  }
  return matcher;
}

TextResult<bool> SearchMatcher::matches(std::string_view value) {
  if (phrases_.empty() || value.empty()) return false;
  if (auto done = tokenizer_.tokenize(value, tokens_); !done) return std::unexpected(done.error().text());
  const std::size_t count = tokens_.size();
  for (const auto& phrase : phrases_) {
    if (phrase.tokens.empty()) continue;
    const std::size_t last = phrase.tokens.size() - 1;
    // Adding `last` to the start, instead of subtracting it from the unsigned count, avoids
    // wrapping round for short texts: with 2 tokens and a phrase of 3, 0 + 2 < 2 fails at once.
    for (std::size_t start = 0; start + last < count; ++start) {
      std::size_t i = 0;
      while (i < last && tokens_[start + i] == phrase.tokens[i]) ++i;
      if (i < last) continue;
      auto token = tokens_[start + last];
      if (phrase.prefix ? token.starts_with(phrase.tokens[last]) : token == phrase.tokens[last]) return true;
    }
  }
  return false;
}

TextResult<bool> SearchMatcher::row_matches(const database::Statement& row, std::initializer_list<int> columns) {
  for (int column : columns) {
    auto value = row.column_text_view(column);
    if (!value) return std::unexpected(value.error().text());
    auto found = matches(*value);
    // An error ends the loop just as a match does, so later columns are not tokenized.
    if (!found || *found) return found;
  }
  return false;
}

}  // namespace zarvo::commands::conversations
