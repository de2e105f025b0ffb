#pragma once
// A search's words as the full-text index matches them, and a matcher that
// tells whether a text matches them the way the index would, without asking
// the index: each word is a phrase of its tokens, and any word matching is
// enough. Reading a few rows this way is far cheaper than having the index
// list every match of a word found in nearly every message.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "commands/conversations/app_db_job.h"
#include "database/fts_tokenizer.h"

namespace zarvo::database {
class Connection;
class Statement;
}  // namespace zarvo::database

namespace zarvo::commands::conversations {

// One search word as the index reads it.
struct SearchPhrase {
  std::string word;                 // as given
  std::vector<std::string> tokens;  // folded; none (only punctuation): matches nothing
  // Whether the last token may be the start of a longer one: only when the
  // tokens are the whole word. A word that lost characters to the tokenizer
  // ("C++" is the token "c") is matched as it stands, or it would match
  // nearly everything.
  bool prefix = false;
};

// The phrases as an FTS5 expression: each word an FTS5 string (so that @, +,
// %, * or a capitalised AND/OR/NOT are text, not syntax), followed by "*"
// when it is a prefix, joined with OR. Empty when there are no phrases.
std::string match_expression(const std::vector<SearchPhrase>& phrases);

class SearchMatcher {
 public:
  static TextResult<SearchMatcher> open(database::Connection& db, const std::vector<std::string>& words);

  const std::vector<SearchPhrase>& phrases() const { return phrases_; }
  // `match_expression` of the phrases: the index's query for the same words.
  std::string expression() const { return match_expression(phrases_); }

  // Whether one indexed value (a column of a full-text row; phrases do not
  // run from one column into the next) matches.
  TextResult<bool> matches(std::string_view value);

  // Whether any of the row's text `columns` (the values of one full-text row)
  // matches; NULL is no text.
  TextResult<bool> row_matches(const database::Statement& row, std::initializer_list<int> columns);

 private:
  explicit SearchMatcher(database::FtsTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  database::FtsTokenizer tokenizer_;
  std::vector<SearchPhrase> phrases_;
  database::FtsTokens tokens_;
};

}  // namespace zarvo::commands::conversations
