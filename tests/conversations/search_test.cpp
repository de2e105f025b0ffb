// Search text cleaning, the conversation search, the history search with its
// snippets and attachments.
#include "commands/conversations/conversation_search.h"
#include "commands/conversations/search_matcher.h"
#include "commands/conversations/term_frequency.h"

#include <functional>

#include <fmt/format.h>

#include "conversations_fixture.h"

namespace zarvo::commands::conversations {
namespace {

// The bar makes word boundaries visible, so "Whats|new" cannot be confused with one word that
// contains a space.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "|") + w;
  return out;
}

TEST(SearchCleaning, WordsAndMatchExpressions) {
  auto db = database::Connection::open_in_memory();
  ASSERT_TRUE(db) << db.error().text();
  // An error is returned as text, so a matcher that fails to open shows its reason in the failed
  // comparison.
  auto expression_of = [&](const std::vector<std::string>& words) {
    auto matcher = SearchMatcher::open(*db, words);
    return matcher ? matcher->expression() : "error: " + matcher.error();
  };
  // One query feeds all three expectations. An apostrophe or dot vanishes and joins its neighbours
  // ("What's" becomes "Whats"), a hyphen or slash splits, and a word of one byte is dropped:
  // "e-mail" leaves only "mail". A query with nothing left gives an empty expression.
  struct Case {
    const char* query;
    const char* words;      // conversation search, case kept
    const char* terms;      // history search, lower-cased
    const char* expression; // conversation search
  } cases[] = {
      {"What's new?", "Whats|new", "whats|new", R"("Whats"* OR "new"*)"},
      {"e-mail", "mail", "mail", R"("mail"*)"},
      {"  \t ", "", "", ""},
      {"a b c 1", "", "", ""},
      {"AND NOT", "AND|NOT", "and|not", R"("AND"* OR "NOT"*)"},
      // Words that lose characters to the tokenizer are matched whole.
      {"C++ 50% user@example.com", "C++|50%|user@examplecom", "c++|50%|user@examplecom",
       R"("C++" OR "50%" OR "user@examplecom")"},
      {"path/to-file", "path|to|file", "path|to|file", R"("path"* OR "to"* OR "file"*)"},
      {"\u00BFQu\u00C9? \u00A1S\u00CD!", "Qu\u00C9|S\u00CD", "qu\u00E9|s\u00ED", "\"Qu\u00C9\"* OR \"S\u00CD\"*"},
      {"\u00E9 x", "\u00E9", "\u00E9", "\"\u00E9\"*"},  // one letter of two bytes stays
      {"([{x}]) ;:,. ok\u3000fine", "ok|fine", "ok|fine", R"("ok"* OR "fine"*)"},
      {"star* ^col", "star*|^col", "star*|^col", R"("star*" OR "^col")"},
      {"%% cafés", "%%|cafés", "%%|cafés", "\"%%\" OR \"cafés\"*"},
  };
  for (const auto& c : cases) {
    auto words = clean_search_words(c.query);
    EXPECT_EQ(joined(words), c.words) << c.query;
    EXPECT_EQ(joined(history_search_terms(c.query)), c.terms) << c.query;
    // Each word is quoted, which makes AND and NOT plain text to FTS5. A star after the closing
    // quote asks for a prefix match, and the words are joined with OR, so one of them is enough.
    EXPECT_EQ(expression_of(words), c.expression) << c.query;
  }
  // A double quote never survives cleaning; were one to reach the
  // expression, it is doubled inside the FTS5 string. A NUL would end the
  // expression early: it separates words, as a space does.
  EXPECT_EQ(expression_of({"say\"hi"}), R"("say""hi")");
  // The star here comes from the phrase's flag: the same word opened through the matcher above
  // gets none, since the tokenizer splits it at the quote.
  EXPECT_EQ(match_expression({SearchPhrase{"say\"hi", {"say", "hi"}, true}}), R"("say""hi"*)");
  // The length is passed explicitly because a string built from the bare literal would stop at the
  // NUL. The two halves stay one phrase.
  EXPECT_EQ(expression_of({std::string("ab\0cd", 5)}), R"("ab cd")");
}

TEST(HistorySnippet, WindowsAroundTheFirstMatch) {
  // Overwrites part of a run of x, so the text stays n characters long and the word sits exactly
  // at the given offset.
  auto text_of = [](std::size_t n, std::size_t at, const std::string& word) {
    std::string t(n, 'x');
    t.replace(at, word.size(), word);
    return t;
  };
  auto long_text = text_of(1000, 200, "Hello");
  auto s = build_history_snippet(long_text, {"hello"}, 150);
  EXPECT_EQ(s.match_start, 200u);
  EXPECT_EQ(s.match_end, 205u);
  // The context is shared between both sides, 75 characters each: 200 - 75 = 125 is the start and
  // 205 + 75 = 280 the end, which makes 155 characters. Dots mark both cuts.
  EXPECT_EQ(s.snippet, "..." + long_text.substr(125, 155) + "...");

  auto early = text_of(1000, 30, "Hello");
  s = build_history_snippet(early, {"hello"}, 150);
  // 30 - 75 is below zero, so the window starts at 0 and has no leading dots. It ends at 35 + 75 =
  // 110; the unused left part is not added on the right.
  EXPECT_EQ(s.snippet, early.substr(0, 110) + "...");

  std::string hundred(100, 'y');
  // Without a match the snippet is the start of the text, up to the full context of 150
  // characters, and both offsets are 0. A text of 100 characters fits whole and gets no dots.
  s = build_history_snippet(hundred, {"zz"}, 150);
  EXPECT_EQ(s.snippet, hundred);
  EXPECT_EQ(s.match_start, 0u);
  EXPECT_EQ(s.match_end, 0u);
  std::string four_hundred(400, 'y');
  EXPECT_EQ(build_history_snippet(four_hundred, {"zz"}, 150).snippet, four_hundred.substr(0, 150) + "...");

  // The earliest occurrence of any term wins; on a tie the earlier term.
  s = build_history_snippet("one two three", {"three", "two", "tw"}, 4);
  // "three" starts at 8, "two" and "tw" both at 4. "two" is listed before "tw", so the match ends
  // at 7 instead of 6. A context of 4 gives two characters on each side, the range 2 to 9.
  EXPECT_EQ(s.match_start, 4u);
  EXPECT_EQ(s.match_end, 7u);
  EXPECT_EQ(s.snippet, "...e two t...");

  // Offsets count characters, not bytes.
  s = build_history_snippet("\u00E9\u00E9\u00E9 Caf\u00C9 end", {"caf\u00E9"}, 2);
  // The three accented letters take six bytes but count as three characters, so the match starts
  // at 4. The lower-case term also finds the upper-case accented letter.
  EXPECT_EQ(s.match_start, 4u);
  EXPECT_EQ(s.match_end, 8u);
  EXPECT_EQ(s.snippet, "... Caf\u00C9 ...");

  s = build_history_snippet("", {"a"}, 150);
  EXPECT_EQ(s.snippet, "");
}

TEST(HistoryAttachments, ReadsTheFilesListOrNothing) {
  auto full = read_history_attachments(
      R"([{"id":"1","name":"a.png","mimeType":"image/png","size":12,"type":"image","extra":true},)"
      R"({"id":"2","name":"b.wav","transcription":"hi"}] )",
      true);
  // An unknown key and trailing white space are accepted. Only id and name are given for the
  // second file, apart from its transcription, and its other fields come out as null.
  EXPECT_EQ(full.count, 2u);
  ASSERT_TRUE(full.list);
  // The stored keys mimeType and type are written under other names, mime_type and file_type.
  EXPECT_EQ(json::write_text(*full.list),
            R"([{"id":"1","name":"a.png","mime_type":"image/png","size":12,"file_type":"image","transcription":null},)"
            R"({"id":"2","name":"b.wav","mime_type":null,"size":null,"file_type":null,"transcription":"hi"}])");
  // When the list is not asked for, the files are still counted but the list stays unset, which
  // differs from an empty list.
  auto counted = read_history_attachments(R"([{"id":"1","name":"a"}])", false);
  EXPECT_EQ(counted.count, 1u);
  EXPECT_FALSE(counted.list);

  // One bad entry discards the whole value. The cases are a name left out, an object instead of an
  // array, a numeric id, text after the array, no JSON at all and a repeated key. Each gives a
  // count of 0 and an empty list, not an error.
  for (const char* bad : {R"([{"id":"1"}])", R"({"id":"1","name":"a"})", R"([{"id":1,"name":"a"}])",
                          R"([{"id":"1","name":"a"}] x)", "not json", R"([{"id":"1","id":"2","name":"a"}])"}) {
    auto none = read_history_attachments(std::string(bad), true);
    EXPECT_EQ(none.count, 0u) << bad;
    ASSERT_TRUE(none.list);
    EXPECT_TRUE(none.list->empty());
  }
  // A message without a files value gives the same result as one whose value cannot be read.
  EXPECT_EQ(read_history_attachments(std::nullopt, false).count, 0u);
  EXPECT_TRUE(read_history_attachments(std::nullopt, true).list->empty());
}

using Search = ConversationsDb;

// Turns a failed search into text as well, so a comparison with the expected ids prints the reason
// for the failure.
std::string conversation_ids(const TextResult<std::vector<ConversationRecord>>& records) {
  if (!records) return "error: " + records.error();
  std::string out;
  for (const auto& r : records.value()) out += (out.empty() ? "" : ",") + r.uuid;
  return out;
}

TEST_F(Search, ConversationsMatchByNameOrMessagesFavouritesFirst) {
  // Found by its name alone although it has no messages; the plain listing would leave such a
  // conversation out.
  add_conversation("by_name", "Holiday plans", "2025-01-05T00:00:00+00:00");
  add_conversation("by_message", "Misc", "2025-01-09T00:00:00+00:00");
  add_message("m1", "by_message", "2025-01-01T00:00:00+00:00", "we plan a holiday");
  add_message("m2", "by_message", "2025-01-01T00:00:00+00:00", "unrelated");
  add_conversation("fav_none", "holidays", "2025-01-01T00:00:00+00:00", 1);
  add_conversation("fav_2", "holidays", "2025-01-01T00:00:00+00:00", 1, 2);
  add_conversation("fav_1", "holidays", "2025-01-01T00:00:00+00:00", 1, 1);
  add_conversation("no_match", "Work", "2025-01-01T00:00:00+00:00");

  auto found = search_conversations_fts(db, "holi", 50);
  // "holi" matches as a prefix. Favourites come first, ordered 1, 2 and none; after them
  // by_message, changed on the 9th, precedes by_name, changed on the 5th.
  EXPECT_EQ(conversation_ids(found), "fav_1,fav_2,fav_none,by_message,by_name");
  ASSERT_TRUE(found);
  // Every message id of a matching conversation, not only the matching ones.
  auto by_message = std::find_if(found->begin(), found->end(), [](auto& r) { return r.uuid == "by_message"; });
  EXPECT_EQ(by_message->messages, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(found->front().messages.empty());

  // The limit cuts the sorted result, so the two favourites with an order remain.
  EXPECT_EQ(conversation_ids(search_conversations_fts(db, "holi", 2)), "fav_1,fav_2");
  // The mark is cleaned away. "plan" in the message text does not match, because a prefix search
  // finds longer words and not shorter ones.
  EXPECT_EQ(conversation_ids(search_conversations_fts(db, "Plans!", 50)), "by_name");
  // Cleaning leaves no word here, which must give no results instead of listing everything.
  EXPECT_EQ(conversation_ids(search_conversations_fts(db, " ? a ", 50)), "");
}

// Words that are FTS5 syntax when left bare are searched as text.
TEST_F(Search, PunctuatedAndOperatorWordsDoNotBreakTheQuery) {
  add_conversation("c1", "Notes");
  add_message("m1", "c1", "2025-01-01T00:00:00+00:00", "learning C++ with 50% off, AND NOT giving up; user@example");
  // Found by none of those words: "C++" is the token "c", which is no prefix here.
  add_conversation("c2", "Cats");
  add_message("m2", "c2", "2025-01-01T00:00:00+00:00", "cows at 500 metres, users of examples");
  // The loop asks only that both searches run without a syntax error; what they find is checked
  // after it. The list mixes operators, signs that FTS5 gives a meaning to, and a one-letter word
  // beside an operator.
  for (const char* query : {"C++", "50%", "AND", "NOT", "user@example", "OR", "NEAR", "+x", "col:umn", "^start",
                            "star*", "-minus", "a AND"}) {
    auto conversations = search_conversations_fts(db, query, 50);
    EXPECT_TRUE(conversations) << query << ": " << conversations.error();
    HistorySearchInput input;
    input.query = query;
    auto history = run_history_search(db, input);
    EXPECT_TRUE(history) << query << ": " << history.error();
  }
  // The message holds "C++", "AND" and "user@example", while the second conversation has only near
  // misses. A prefix search for "c" would wrongly bring in "cows" and the name "Cats".
  EXPECT_EQ(conversation_ids(search_conversations_fts(db, "C++", 50)), "c1");
  EXPECT_EQ(conversation_ids(search_conversations_fts(db, "AND", 50)), "c1");
  EXPECT_EQ(conversation_ids(search_conversations_fts(db, "user@example", 50)), "c1");
  HistorySearchInput percent;
  percent.query = "50%";
  // The phrase is the whole token "50", so the other message's "500" is not counted.
  EXPECT_EQ(run_history_search(db, percent)->total, 1u);
  HistorySearchInput cpp;
  cpp.query = "c++";
  EXPECT_EQ(run_history_search(db, cpp)->total, 1u);
}

TEST_F(Search, HistoryFiltersAndOrdersHits) {
  add_conversation("c1", "First");
  add_conversation("c2", "Second");
  // The last argument excludes this conversation from history. Its message contains the word
  // searched for, so only that flag can keep it out.
  add_conversation("hidden", "Hidden", "t", 0, std::nullopt, std::nullopt, 1);
  add_message("a", "c1", "2025-01-01T00:00:00+00:00", "Budget review", "user", R"([{"id":"f","name":"x.pdf"}])");
  add_message("b", "c1", "2025-01-02T00:00:00+00:00", "the budget is fine", "assistant");
  add_message("c", "c2", "2025-01-03T00:00:00+00:00", "budgeting tips", "user");
  add_message("d", "hidden", "2025-01-04T00:00:00+00:00", "budget secret", "user");
  add_message("e", "c2", "2025-01-05T00:00:00+00:00", "nothing here", "user");

  // Returns the ids in result order and checks on the way that total equals the number of hits
  // returned. With a limit of 2 and three matches, total is therefore 2: it does not count the
  // matches that were cut off.
  auto hits = [&](HistorySearchInput input) {
    auto result = run_history_search(db, input);
    if (!result) return "error: " + result.error();
    std::string out;
    for (const auto& h : result->results) out += (out.empty() ? "" : ",") + h.message_id;
    EXPECT_EQ(result->total, result->results.size());
    return out;
  };
  HistorySearchInput base;
  base.query = "BUDGET";
  // Newest message first. The query is matched without regard to case, and as a prefix it also
  // finds "budgeting".
  EXPECT_EQ(hits(base), "c,b,a");

  // Each entry changes one setting. An empty id list means no conversation, unlike an unset one,
  // which means no filter. Naming the hidden conversation does not bring it back, roles are
  // compared with their case, and both date limits include an equal time.
  struct Case {
    std::function<void(HistorySearchInput&)> set;
    const char* ids;
  } cases[] = {
      {[](auto& i) { i.conversation_ids = std::vector<std::string>{"c1"}; }, "b,a"},
      {[](auto& i) { i.conversation_ids = std::vector<std::string>{}; }, ""},
      {[](auto& i) { i.conversation_ids = std::vector<std::string>{"c2", "hidden"}; }, "c"},
      {[](auto& i) { i.role = "assistant"; }, "b"},
      {[](auto& i) { i.role = "Assistant"; }, ""},
      {[](auto& i) { i.date_from = "2025-01-02T00:00:00+00:00"; }, "c,b"},
      {[](auto& i) { i.date_to = "2025-01-02T00:00:00+00:00"; }, "b,a"},
      {[](auto& i) { i.date_to = "2025-01-02"; }, "a"},  // a bare date leaves out its own day
      {[](auto& i) { i.limit = 2; }, "c,b"},
      {[](auto& i) { i.limit = 0; }, ""},
      {[](auto& i) { i.query = "a"; }, ""},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy, so one case's filter does not carry over to the next.
    HistorySearchInput input = base;
    c.set(input);
    EXPECT_EQ(hits(input), c.ids);
  }

  HistorySearchInput with_files = base;
  with_files.include_attachments = true;
  // Two characters on each side of the match. "Budget" covers 0 to 6, so the window is 0 to 8 and
  // the snippet reads "Budget r...".
  with_files.context_chars = 4;
  auto result = run_history_search(db, with_files);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->results.size(), 3u);
  // Hits are newest first, so the oldest message, the one with a file, is at index 2. total_length
  // is the length of the full text, 13, not of the snippet.
  EXPECT_EQ(json::write_text(result->results[2]),
            R"({"message_id":"a","conversation_id":"c1","conversation_name":"First","role":"user",)"
            R"("created_at":"2025-01-01T00:00:00+00:00","snippet":"Budget r...","match_start":0,"match_end":6,)"
            R"("total_length":13,"attachment_count":1,"attachments":[{"id":"f","name":"x.pdf","mime_type":null,)"
            R"("size":null,"file_type":null,"transcription":null}]})");
  // A message without files gives an empty array once attachments are requested; when they are
  // not, the field is written as null.
  EXPECT_EQ(json::write_text(result->results[0].attachments), "[]");
  EXPECT_EQ(json::write_text(*run_history_search(db, base)).substr(0, 12), R"({"results":[)");
}

TEST_F(Search, HistoryHitWithoutTextOrWithoutTheTermInIt) {
  add_conversation("c1");
  add_message("m1", "c1", "2025-01-01T00:00:00+00:00", "x");
  exec("UPDATE messages SET plain_text_content = NULL WHERE uuid = 'm1'");
  // Found by its id alone: no text, so an empty snippet and zero offsets.
  HistorySearchInput input;
  // The id column is indexed too, so a search can hit a message whose text does not contain the
  // term or, as here, has no text at all.
  input.query = "m1";
  auto result = run_history_search(db, input);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->results.size(), 1u);
  EXPECT_EQ(result->results[0].snippet, "");
  EXPECT_EQ(result->results[0].total_length, 0u);
  EXPECT_EQ(json::write_text(result->results[0]).substr(json::write_text(result->results[0]).find("\"match_start\"")),
            R"("match_start":0,"match_end":0,"total_length":0,"attachment_count":0,"attachments":null})");
}

// The matcher that the order walk uses agrees with the full-text index on
// what matches: phrases inside one value, the last token as a prefix where
// the word is all tokens, case and accents folded, words with no tokens
// matching nothing.
TEST(SearchMatcherTest, AgreesWithTheFullTextIndex) {
  auto db = database::Connection::open_in_memory();
  ASSERT_TRUE(db) << db.error().text();
  // Two columns play the parts of message id and text, with the tokenizer named explicitly.
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE f USING fts5(a, b, tokenize = 'unicode61')"));
  // "user@exam" becomes the adjacent tokens "user" and "exam", both whole, so "user@example" does
  // not match. "CAFE" finds the accented word, but "strasse" does not find a word with a sharp s,
  // which is not folded to two letters. The Japanese text has no spaces and is one token, so its
  // first characters match only as a prefix.
  struct Case {
    const char* a;
    const char* b;
    const char* query;
    bool matches;
  } cases[] = {
      // A word the tokenizer splits or trims is a phrase without a prefix.
      {"", "mail user@exam.community now", "user@exam", true},
      {"", "mail user@example.community now", "user@exam", false},
      {"", "example user com", "user@exam", false},
      {"", "user@other.com", "user@exam", false},
      {"", "user@example.com", "user@example.com", false},  // the dot is cleaned away: "examplecom"
      {"", "user@examplecom", "user@example.com", true},
      {"", "learning C++ today", "C++", true},
      {"", "cats and cows", "C++", false},
      {"", "it costs 50 more", "50%", true},
      {"", "it costs 500 more", "50%", false},
      {"", "C# and F#", "·c#", true},
      {"", "several stars", "star*", false},
      {"", "a star", "star*", true},
      {"", "Caf\u00E9 \u00DCber stra\u00DFe", "CAFE \u00FCb", true},
      {"", "Stra\u00DFenbahn", "strasse", false},
      {"", "Stra\u00DFenbahn", "STRA\u00DFE", true},
      {"", "\u6771\u4EAC\u90FD\u306B\u4F4F\u3080", "\u6771\u4EAC", true},
      {"", "it costs 50% more", "50%", true},
      {"", "100% sure", "%%", false},
      {"", "C++ and C#", "C++", true},
      {"m1", "nothing here", "m1", true},       // the id is indexed too
      {"x9", "tail", "x9 tail", true},          // any word is enough
      {"start", "end", "start end", true},
      {"start", "end", "\"start end\"", true},  // quotes are cleaned away: two words
      {"", "ends start", "start end", true},
      {"", "the partial word", "partia", true},
      {"", "the partial word", "artial", false},
      {"", "", "anything", false},
  };
  for (const auto& c : cases) {
    std::string a = c.a, b = c.b, query = c.query;
    // The table holds one row at a time, so the count from the index is 0 or 1 and can be read as
    // a yes or no.
    ASSERT_TRUE(db->exec("DELETE FROM f"));
    ASSERT_TRUE(db->execute("INSERT INTO f (a, b) VALUES (?1, ?2)", a, b));
    auto words = clean_search_words(query);
    // The same cleaned words feed both sides: the index gets the expression built from them, while
    // the matcher looks at the two values directly.
    auto matcher = SearchMatcher::open(*db, words);
    ASSERT_TRUE(matcher) << matcher.error();
    auto index_says = db->query_row(
        "SELECT COUNT(*) FROM f WHERE f MATCH ?1", [](const database::Statement& s) { return s.get<std::int64_t>(0); },
        matcher->expression());
    ASSERT_TRUE(index_says) << index_says.error().text();
    // Testing the columns separately is enough because words are joined with OR and a phrase has
    // to lie within one column. If all words were required, a row with "x9" in one column and
    // "tail" in the other would need a combined check.
    auto on_a = matcher->matches(a);
    auto on_b = matcher->matches(b);
    ASSERT_TRUE(on_a && on_b);
    EXPECT_EQ(*index_says == 1, c.matches) << c.b << " / " << c.query;
    // Both sides are held to the expected value, so the index and the matcher cannot agree on a
    // wrong answer unnoticed.
    EXPECT_EQ(*on_a || *on_b, c.matches) << c.b << " / " << c.query;
  }
}

// Every plan returns the same rows in the same order: a word in most messages
// (the order walk stops early), rarer words, ties in the sort keys, hidden
// and name-only conversations, limits and every history filter.
TEST_F(Search, MatchPlanAndOrderPlanAgree) {
  // Favourites in their order, then by last change; c_tie_a and c_tie_b sort
  // equal, as do the two unordered favourites.
  add_conversation("c_fav2", "Pinned common", "2025-01-01T00:00:00+00:00", 1, 2);
  add_conversation("c_fav1", "Pinned", "2025-01-02T00:00:00+00:00", 1, 1);
  add_conversation("c_favx", "Loose", "2025-01-03T00:00:00+00:00", 1);
  add_conversation("c_favy", "Loose", "2025-01-03T00:00:00+00:00", 1);
  add_conversation("c_tie_b", "Tie", "2025-02-01T00:00:00+00:00");
  add_conversation("c_tie_a", "Tie", "2025-02-01T00:00:00+00:00");
  add_conversation("c_new", "Newest", "2025-03-01T00:00:00+00:00");
  // Its name matches "common" but it is not in the list used for the messages below, so it can be
  // found by name only.
  add_conversation("c_name", "common ground", "2024-01-01T00:00:00+00:00");  // no messages
  add_conversation("c_plain", "Plain", "2025-02-15T00:00:00+00:00");
  add_conversation("c_hidden", "Hidden", "2025-04-01T00:00:00+00:00", 0, std::nullopt, std::nullopt, 1);
  const char* conversations[] = {"c_fav2", "c_fav1", "c_favx", "c_favy", "c_tie_b",
                                 "c_tie_a", "c_new", "c_plain", "c_hidden"};
  // Sixty messages go round nine conversations, so neighbouring messages belong to different ones.
  // Three share each day, which spreads them over January 1 to 20.
  for (int i = 0; i < 60; ++i) {
    const char* conversation = conversations[i % 9];
    // Three messages in a row share their time, across conversations.
    auto when = fmt::format("2025-01-{:02}T00:00:00+00:00", 1 + i / 3);
    // The first condition that fits decides. Message 35 is divisible by both 7 and 5 and gets the
    // rare text. Wrapping the name in std::string compares the characters and not the pointers.
    std::string text = conversation == std::string("c_plain") ? "plain words only"
                       : i % 7 == 0                            ? "a rare word and common talk"
                       : i % 5 == 0                            ? "nothing to see"
                                                               : fmt::format("common talk number {}", i);
    // Odd numbers are from the assistant, even ones from the user. Each fourth message, starting
    // with 0, has an attachment.
    add_message(fmt::format("m{:02}", i), conversation, when, text, i % 2 ? "assistant" : "user",
                i % 4 ? std::nullopt : std::optional<std::string>(R"([{"id":"f","name":"a.txt"}])"));
  }
  // Guards the test data: 45 of the 60 messages contain the word, which makes it common enough for
  // walking the results in order to pay off.
  ASSERT_GT(count("SELECT COUNT(*) FROM messages WHERE plain_text_content LIKE '%common%'"), 40);

  // Writes the message ids next to each conversation, so the plans are compared on the loaded
  // records and not just on which conversations they find.
  auto conversations_by = [&](const char* query, std::int64_t limit, SearchPlan plan) {
    auto found = search_conversations_fts(db, query, limit, plan);
    if (!found) return "error: " + found.error();
    std::string out;
    for (const auto& r : *found) out += r.uuid + "[" + joined(r.messages) + "] ";
    return out;
  };
  // The queries cover a common word, its prefix, a rare word, two words together, words found in
  // names, a word found nowhere, and beginnings of ids. "m0" reaches m00 to m09.
  for (const char* query : {"common", "comm", "rare", "common rare", "pinned", "plain", "absent", "c_fav", "m0"}) {
    for (std::int64_t limit : {-1, 0, 1, 3, 6, 50}) {
      // One plan serves as the reference for the other three, at each limit. Small limits matter
      // most, since that is where a walk stops early and a wrong order would choose different
      // rows.
      auto expected = conversations_by(query, limit, SearchPlan::ByMatches);
      for (auto plan : {SearchPlan::ByOrder, SearchPlan::ByListedIds, SearchPlan::Automatic}) {
        EXPECT_EQ(conversations_by(query, limit, plan), expected) << query << " " << limit << " plan " << int(plan);
      }
    }
  }
  // A written-out result keeps the plans from agreeing on something wrong. Equal sort keys keep
  // insertion order, so c_tie_b comes before c_tie_a. c_hidden appears because the flag affects
  // the history search only, and c_plain is absent because it lacks the word.
  EXPECT_EQ(conversation_ids(search_conversations_fts(db, "common", 50, SearchPlan::ByOrder)),
            "c_fav1,c_fav2,c_favx,c_favy,c_hidden,c_new,c_tie_b,c_tie_a,c_name");

  // Compares the complete JSON, so snippets, offsets, attachments and the total have to agree as
  // well as the ids.
  auto history_by = [&](const HistorySearchInput& input, SearchPlan plan) {
    auto found = run_history_search(db, input, plan);
    return found ? json::write_text(*found) : "error: " + found.error();
  };
  // Each setter is applied to a fresh input. The first changes nothing and so covers the default
  // limit; the others add limits, filters and attachments.
  struct Case {
    std::function<void(HistorySearchInput&)> set;
  } cases[] = {
      {[](auto&) {}},
      {[](auto& i) { i.limit = 1; }},
      {[](auto& i) { i.limit = 100; }},
      {[](auto& i) { i.limit = 0; }},
      {[](auto& i) { i.role = "assistant"; }},
      {[](auto& i) { i.date_from = "2025-01-10T00:00:00+00:00"; i.limit = 100; }},
      {[](auto& i) { i.date_to = "2025-01-05T00:00:00+00:00"; }},
      {[](auto& i) { i.conversation_ids = std::vector<std::string>{"c_tie_a", "c_hidden", "c_fav1"}; }},
      {[](auto& i) { i.include_attachments = true; i.context_chars = 6; i.limit = 20; }},
  };
  for (const char* query : {"COMMON", "comm", "rare", "rare common", "plain", "absent", "m0", "m1 rare"}) {
    for (std::size_t n = 0; n < std::size(cases); ++n) {
      HistorySearchInput input;
      input.query = query;
      cases[n].set(input);
      auto expected = history_by(input, SearchPlan::ByMatches);
      EXPECT_EQ(history_by(input, SearchPlan::ByOrder), expected) << query << " case " << n;
      EXPECT_EQ(history_by(input, SearchPlan::Automatic), expected) << query << " case " << n;
    }
  }
  // Equal times: the later message first (m57 to m59 share their time).
  HistorySearchInput newest;
  // "talk" occurs in all three messages of the last day, so the limit of 3 is filled from a single
  // time and the tie rule alone sets their order.
  newest.query = "talk";
  newest.limit = 3;
  for (auto plan : {SearchPlan::ByMatches, SearchPlan::ByOrder}) {
    auto found = run_history_search(db, newest, plan);
    ASSERT_TRUE(found) << found.error();
    std::string ids;
    for (const auto& h : found->results) ids += h.message_id + " ";
    // Messages with equal times come back last inserted first, the reverse of the rule for
    // conversations with equal keys.
    EXPECT_EQ(ids, "m59 m58 m57 ");
  }
}

// A word common in the index (past the estimate's cap) but found only far
// down the result order, below the rows the walks may read for it: the
// automatic plan's walks give up in turn and the index's list of matches
// still finds it.
TEST_F(Search, AutomaticPlanFindsAMatchBeyondTheWalk) {
  // The busy conversation was changed last, so a walk in result order meets it and its messages
  // before it gets to the old one.
  add_conversation("c_busy", "Busy", "2025-06-01T00:00:00+00:00");
  add_conversation("c_old", "Old", "2020-01-01T00:00:00+00:00");
  // Adds 8000 messages without the word. The four-digit fraction gives each its own time, in
  // number order, and all of them are later than the messages that match.
  exec(R"(INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid,
                                created_at, updated_at)
         WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7999)
         SELECT 'busy' || i, 'c_busy', 'user', 'filler words again', 'filler words again', 'asst',
                printf('2025-05-01T00:00:00.%04d+00:00', i), printf('2025-05-01T00:00:00.%04d+00:00', i) FROM n)");
  // The recursion counts from 0 up to the cap, which makes one row more than the cap. That is
  // enough for the estimate to report the word as common.
  exec(fmt::format(R"(INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content,
                                            assistant_uuid, created_at, updated_at)
         WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {})
         SELECT 'old' || i, 'c_old', 'user', 'x', 'an older needle', 'asst', '2019-01-01T00:00:00+00:00',
                '2019-01-01T00:00:00+00:00' FROM n)",
                   TERM_COUNT_CAP));
  // The newest message with the word: later than the 2019 rows and earlier than the 8000 busy
  // ones. A history search with limit 1 must return exactly this one.
  add_message("needle_msg", "c_old", "2020-01-01T00:00:00+00:00", "the needle at last");
  // The forced plans run beside the automatic one because the result must not depend on the plan,
  // whether the limit is 1 or more than the number of matches.
  for (auto plan : {SearchPlan::Automatic, SearchPlan::ByOrder, SearchPlan::ByListedIds, SearchPlan::ByMatches}) {
    for (std::int64_t limit : {1, 50}) {
      EXPECT_EQ(conversation_ids(search_conversations_fts(db, "needle", limit, plan)), "c_old") << limit;
    }
    HistorySearchInput input;
    input.query = "needle";
    input.limit = 1;
    auto found = run_history_search(db, input, plan);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->results.size(), 1u);
    EXPECT_EQ(found->results[0].message_id, "needle_msg");
  }
}

// The frequency estimate reads the index's occurrences: a prefix covers every
// term it starts, a phrase counts as its rarest token, words add up, counting
// stops at the cap, and a kept count is counted again once the table grew.
TEST_F(Search, FrequencyEstimateCountsTheIndex) {
  // Kept counts outlive a single test, so one left over from another database could be returned
  // here.
  clear_term_frequency_cache();
  add_conversation("c1");
  // Inserts n rows in one statement; the recursion starts at 0 and therefore stops at n - 1. Ids
  // are random so that repeated calls do not collide. The text is placed inside an SQL string, so
  // it must not contain a single quote.
  auto add_messages = [&](int n, const std::string& text) {
    exec(fmt::format(R"(INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content,
                                              assistant_uuid, created_at, updated_at)
                        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1)
                        SELECT 'id' || abs(random()), 'c1', 'user', 'x', '{}', 'a', 't', 't' FROM n)",
                     n, text));
  };
  add_messages(10, "apple");
  add_messages(3, "applesauce");
  add_messages(2, "pear tree");
  add_messages(1, "tree");
  // Writes a count that stopped at the cap with ">=" in front, which lets one string check the
  // number and whether it is exact.
  auto estimate = [&](std::vector<std::string> words) -> std::string {
    auto matcher = SearchMatcher::open(db, words);
    if (!matcher) return "error: " + matcher.error();
    auto counted = estimate_term_frequency(db, "messages_fts", matcher->phrases());
    if (!counted) return "error: " + counted.error();
    return fmt::format("{}{}", counted->at_least ? ">=" : "", counted->documents);
  };
  // "apple" as a prefix covers 10 + 3 = 13 messages, while "apple+" is matched whole and gives 10.
  // "pear@tree" takes the smaller of pear's 2 and tree's 3. "apple" and "tree" add up to 13 + 3 =
  // 16. A word without tokens counts 0.
  struct Case {
    std::vector<std::string> words;
    const char* estimate;
  } cases[] = {
      {{"apple"}, "13"},             {{"Applesauce"}, "3"},  {{"apple+"}, "10"},  // exact: no prefix
      {{"pear@tree"}, "2"},          {{"tree"}, "3"},        {{"apple", "tree"}, "16"},
      {{"%%"}, "0"},                 {{"kiwi"}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate(c.words), c.estimate) << c.words[0];

  // A little growth keeps the counts; past an eighth they are counted again.
  add_messages(1, "apple");
  // One row on top of 16 is below an eighth, which would be 2, so the kept 13 is returned although
  // 14 messages now match.
  EXPECT_EQ(estimate({"apple"}), "13");
  add_messages(TERM_COUNT_CAP + 10, "common words");
  // The large insert forces a new count: 11 messages with "apple" and 3 with "applesauce".
  EXPECT_EQ(estimate({"apple"}), "14");
  EXPECT_EQ(estimate({"common"}), fmt::format(">={}", TERM_COUNT_CAP));
  // The cap applies to each word before adding, so the sum can exceed it: the capped count plus 2
  // for "pear". One capped part is enough to mark the total as a lower bound.
  EXPECT_EQ(estimate({"common", "pear"}), fmt::format(">={}", TERM_COUNT_CAP + 2));
}

}  // namespace
}  // namespace zarvo::commands::conversations
