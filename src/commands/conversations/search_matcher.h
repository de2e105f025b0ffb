#pragma once
// Tells whether a text matches a search's words the way the full-text index
// would, without asking the index: each word is a phrase of its tokens whose
// last token may be the start of a longer one, and any word matching is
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

class SearchMatcher {
 public:
  // `words` as `prefix_match_expression` puts them into the index's query.
  static TextResult<SearchMatcher> open(database::Connection& db, const std::vector<std::string>& words);

  // Whether one indexed value (a column of a full-text row; phrases do not
  // run from one column into the next) matches.
  TextResult<bool> matches(std::string_view value);

  // Whether any of the row's text `columns` (the values of one full-text row)
  // matches; NULL is no text.
  TextResult<bool> row_matches(const database::Statement& row, std::initializer_list<int> columns);

 private:
  explicit SearchMatcher(database::FtsTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  database::FtsTokenizer tokenizer_;
  // A word without tokens (only punctuation) matches nothing, as in the index.
  std::vector<std::vector<std::string>> phrases_;
  database::FtsTokens tokens_;
};

}  // namespace zarvo::commands::conversations
