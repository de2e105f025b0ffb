// A search query through cleaning, the tokenizer's reading of each word and
// the full-text expression built from it: the index must accept every
// expression, and the matcher that walks rows must agree with the index on
// every row, the query's own text among them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/conversations/conversation_search.h"
#include "commands/conversations/search_matcher.h"
#include "database/sqlite.h"

namespace {

namespace conv = zarvo::commands::conversations;
namespace db = zarvo::database;

void check(bool holds) {
  if (!holds) std::abort();
}

db::Connection& scratch() {
  static db::Connection connection = [] {
    auto opened = db::Connection::open_in_memory();
    check(opened.has_value());
    check(opened
              ->exec("CREATE VIRTUAL TABLE f USING fts5(a, b, tokenize = 'unicode61');"
                     "INSERT INTO f (rowid, a, b) VALUES (2, 'm1', 'learning C++ and C# at 50% off'),"
                     "(3, 'user@example.com', 'Caf\xC3\xA9 \xC3\x9C" "ber stra\xC3\x9F" "e'),"
                     "(4, '', 'AND OR NOT NEAR star* ^col col:umn \"quoted\"')")
              .has_value());
    return std::move(*opened);
  }();
  return connection;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto& c = scratch();
  for (const auto& words : {conv::clean_search_words(query), conv::history_search_terms(query)}) {
    if (words.empty()) continue;
    auto matcher = conv::SearchMatcher::open(c, words);
    check(matcher.has_value());
    auto expression = matcher->expression();
    // The query's own text is a row too, so that its words are found.
    std::string text(query);
    check(c.execute("DELETE FROM f WHERE rowid = 1").has_value());
    check(c.execute("INSERT INTO f (rowid, a, b) VALUES (1, ?1, ?2)", text, words.front()).has_value());
    auto statement = c.prepare("SELECT rowid, a, b, rowid IN (SELECT rowid FROM f WHERE f MATCH ?1) FROM f");
    check(statement.has_value());
    check(statement->bind_all(expression).has_value());
    for (;;) {
      auto step = statement->step();
      check(step.has_value());  // the expression always parses
      if (*step == db::StepResult::Done) break;
      auto by_index = statement->get<std::int64_t>(3);
      auto on_a = matcher->matches(statement->column_text_view(1).value_or(""));
      auto on_b = matcher->matches(statement->column_text_view(2).value_or(""));
      check(by_index && on_a && on_b);
      check((*by_index == 1) == (*on_a || *on_b));
    }
  }
  return 0;
}
