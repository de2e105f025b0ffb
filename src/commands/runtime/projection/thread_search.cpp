/*
 * Answers a text search over conversations with one page of thread list entries. The text is cut
 * into words, which become prefix match expressions, and each round of queries merges its thread
 * ids into one collection that the next round adds to. The ids are then joined with their list
 * standings, filtered, sorted and cut to the page. A smaller rank is better: 0 to 3 for all words,
 * 4 to 7 for a shortened phrase, 10 to 13 for any word. Standings are cached across the rounds,
 * and scored matches point into that cache, so it must outlive them.
 */
#include "commands/runtime/projection/thread_search.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "database/app_database.h"
#include "database/read_savepoint.h"
#include "runtime/projection/thread_list.h"
#include "runtime/projection/thread_list_standing.h"
#include "runtime/projection/thread_summary.h"
#include "util/text.h"

namespace zarvo::commands::runtime::projection {
namespace {

namespace rp = zarvo::runtime::projection;
// Doubles as the result of an overflowing sum or product and as the place of a favourite without
// an order, which puts it last.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The lowest score of a title in which each word of the phrase begins some word; search_order
// lists scores from here up before all other matches.
constexpr std::int64_t kStrong = 16'000'000;

// Overflow gives the maximum whatever the signs, which suits non-negative operands: a huge offset
// then lies past the last match instead of wrapping to a negative index.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

// Decodes one UTF-8 character; invalid bytes count as one separator byte.
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length; 0 marks a stray continuation byte or an impossible
  // lead byte.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    ++i;
    return U' ';
  }
  // The mask keeps the lead byte's payload bits. For the bytes C3 A9 the length is 2, so C3 & 1F
  // gives 3, and the loop makes (3 << 6) | 29 = E9, the letter é.
  char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {  // not a continuation byte: the lead byte alone separates
      ++i;
      return U' ';
    }
    c = (c << 6) | (next & 0x3F);
  }
  // The whole sequence is consumed before its value is checked, so a rejected one is a single
  // separator of several bytes.
  i += len;
  // Overlong forms, surrogates and values past U+10FFFF are no characters.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // The bytes C1 81 decode to 0x41, below the 0x80 that two bytes must reach, so they separate
  // words and do not pass for the letter A.
  if (c < kMin[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return U' ';
  return c;
}

// Letters and digits of any script: ASCII letters and digits, and non-ASCII
// characters outside white space and the punctuation and symbol blocks.
bool is_word_char(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  if (util::is_unicode_whitespace(c)) return false;
  // D7 and F7 are the multiplication and division signs, which stand among the Latin-1 letters.
  if (c <= 0xBF || c == 0xD7 || c == 0xF7) return false;
  // The two full-width ranges leave a gap at FF10 to FF19, so full-width digits still count as
  // word characters.
  if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20)) {
    return false;
  }
  return true;
}

using Ranks = std::unordered_map<std::string, std::int64_t>;
// The ids in order of first sight, without duplicates, and the best rank of each. The order
// decides what rank reads and where its stable sort starts from.
struct Hits {
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  Ranks rank;
};

// An id found again keeps its smaller rank and its first place: one found by title at 0 stays at 0
// when the any-word round brings it back at 10.
void merge_hits(Hits& hits, const std::vector<std::string>& ids, std::int64_t rank) {
  for (const auto& id : ids) {
    auto [it, inserted] = hits.rank.try_emplace(id, rank);
    if (!inserted) it->second = std::min(it->second, rank);
    if (hits.seen.insert(id).second) hits.order.push_back(id);
  }
}

struct Source {
  std::string_view label;
  std::string sql;
};

// The positions are part of the ranking: title_hits takes entry 0, and content_hits adds the index
// of entries 1 to 3 to its base rank. Reordering them changes the search order and which query
// counts as the title query.
const std::vector<Source>& sources() {
  static const std::vector<Source> s = [] {
    // The order matters because LIMIT cuts the rows: favourites come first, by their order with
    // unset ones last, and then the most recent, so the cut falls on old threads that are no
    // favourites.
    const std::string order_prefix =
        "ORDER BY c.is_favorite DESC, CASE WHEN c.is_favorite = 1 THEN COALESCE(c.favorite_order, 2147483647) "
        "ELSE 2147483647 END ASC, ";
    // A run without a thread id counts for its conversation. The content queries group by thread,
    // so the limit counts threads and not matching rows.
    const std::string thread_expr = "COALESCE(r.thread_id, r.conversation_id)";
    return std::vector<Source>{
        {"conversation title",
         "SELECT c.uuid FROM conversations c INNER JOIN conversations_fts ON c.rowid = conversations_fts.rowid "
         "WHERE conversations_fts MATCH ?1 AND c.exclude_from_history = 0 " +
             order_prefix + "c.updated_at DESC LIMIT ?2"},
        {"runtime output item",
         "SELECT " + thread_expr + " AS thread_id FROM output_items oi INNER JOIN output_items_fts ON oi.rowid = "
         "output_items_fts.rowid INNER JOIN runs r ON r.id = oi.run_id INNER JOIN conversations c ON c.uuid = " +
             thread_expr + " WHERE output_items_fts MATCH ?1 AND c.exclude_from_history = 0 GROUP BY " + thread_expr +
             " " + order_prefix + "MAX(oi.created_at) DESC LIMIT ?2"},
        {"runtime run task",
         "SELECT " + thread_expr + " AS thread_id FROM runs r INNER JOIN runs_fts ON r.rowid = runs_fts.rowid "
         "INNER JOIN conversations c ON c.uuid = " +
             thread_expr + " WHERE runs_fts MATCH ?1 AND c.exclude_from_history = 0 GROUP BY " + thread_expr + " " +
             order_prefix + "MAX(r.updated_at) DESC LIMIT ?2"},
        {"legacy message",
         "SELECT m.conversation_uuid FROM messages m INNER JOIN messages_fts ON m.rowid = messages_fts.rowid "
         "INNER JOIN conversations c ON c.uuid = m.conversation_uuid WHERE messages_fts MATCH ?1 AND "
         "c.exclude_from_history = 0 GROUP BY m.conversation_uuid " +
             order_prefix + "MAX(m.updated_at) DESC LIMIT ?2"},
    };
  }();
  return s;
}

// Reads the first column of every row as a thread id. A failure part way drops the ids read so far
// and ends the whole search with the error.
std::expected<std::vector<std::string>, std::string> run_query(database::Connection& db, const Source& source,
                                                               std::string_view match, std::int64_t limit) {
  auto statement = db.prepare(source.sql);
  if (!statement) {
    return std::unexpected(fmt::format("failed to prepare {} search query: {}", source.label, statement.error().text()));
  }
  if (auto b = statement->bind_all(match, limit); !b) {
    return std::unexpected(fmt::format("failed to query {} search matches: {}", source.label, b.error().text()));
  }
  std::vector<std::string> ids;
  for (;;) {
    auto step = statement->step();
    if (!step) {
      return std::unexpected(fmt::format("failed to query {} search matches: {}", source.label, step.error().text()));
    }
    if (*step == database::StepResult::Done) break;
    auto id = statement->column_text(0);
    if (!id) return std::unexpected(fmt::format("failed to read {} search matches: {}", source.label, id.error().text()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

std::expected<void, std::string> title_hits(database::Connection& db, std::string_view match, std::int64_t limit,
                                            std::int64_t rank, Hits& hits) {
  auto ids = run_query(db, sources()[0], match, limit);
  if (!ids) return std::unexpected(ids.error());
  merge_hits(hits, *ids, rank);
  return {};
}

std::expected<void, std::string> content_hits(database::Connection& db, std::string_view match, std::int64_t limit,
                                              std::int64_t base, Hits& hits) {
  for (int i = 1; i <= 3; ++i) {
    auto ids = run_query(db, sources()[static_cast<std::size_t>(i)], match, limit);
    if (!ids) return std::unexpected(ids.error());
    // The source's index is added to the base: with base 4, a match in a run's task (index 2)
    // ranks 6.
    merge_hits(hits, *ids, base + i);
  }
  return {};
}

// The name goes through the same word splitting as the query, so "Fix: the Bug!" is compared as
// "fix the bug". The best score over the phrases counts, and a name without words scores 0.
std::int64_t thread_title_score(std::string_view name, const std::vector<std::string>& phrases) {
  std::string title;
  for (const auto& w : search_words(name)) title += (title.empty() ? "" : " ") + w;
  if (title.empty()) return 0;
  std::int64_t best = 0;
  for (const auto& p : phrases) best = std::max(best, phrase_title_score(title, p));
  return best;
}

// Matches are ranked by where they stand in the list; only the page's entries
// get their summaries built.
struct Scored {
  // Points into the Standings map of the search. Growing an unordered_map leaves its elements in
  // place, so the pointer holds while later rounds add entries.
  const rp::ThreadListStanding* standing;
  std::int64_t title_score;
  std::int64_t rank;
  std::int64_t term_score;
};

// Favourites first by their order, then the newest, then by name; the uuid settles what is left,
// so different threads do not tie.
bool list_order(const rp::ThreadListStanding& x, const rp::ThreadListStanding& y) {
  if (x.row.is_favorite != y.row.is_favorite) return x.row.is_favorite;
  if (x.row.is_favorite) {
    auto ox = x.row.favorite_order.value_or(kMax), oy = y.row.favorite_order.value_or(kMax);
    if (ox != oy) return ox < oy;
  }
  if (x.updated_at != y.updated_at) return x.updated_at > y.updated_at;
  if (x.row.name != y.row.name) return x.row.name < y.row.name;
  return x.row.uuid < y.row.uuid;
}

// Three tiers: strong titles, then matches of a whole phrase (rank below 10), then matches of
// single words. Every branch must stay a strict ordering, as std::stable_sort requires.
bool search_order(const Scored& x, const Scored& y) {
  const bool sx = x.title_score >= kStrong, sy = y.title_score >= kStrong;
  if (sx != sy) return sx;
  if (sx) {
    if (x.title_score != y.title_score) return x.title_score > y.title_score;
    return list_order(*x.standing, *y.standing);
  }
  if (x.rank < 10 || y.rank < 10) {
    if ((x.rank < 10) != (y.rank < 10)) return x.rank < 10;
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.title_score != y.title_score) return x.title_score > y.title_score;
    return list_order(*x.standing, *y.standing);
  }
  // Among any-word matches the summed word weights come before the title score, so a thread
  // holding the rarer words goes first.
  if (x.term_score != y.term_score) return x.term_score > y.term_score;
  if (x.title_score != y.title_score) return x.title_score > y.title_score;
  if (x.rank != y.rank) return x.rank < y.rank;
  return list_order(*x.standing, *y.standing);
}

// Each match's standing, read once for all the search's rounds; none for a
// conversation that is gone.
using Standings = std::unordered_map<std::string, std::optional<rp::ThreadListStanding>>;

std::expected<std::vector<Scored>, std::string> rank(database::Connection& db, const Hits& hits,
                                                     const std::vector<std::string>& phrases, const Ranks& terms,
                                                     Standings& standings) {
  // Ids met in an earlier round are skipped, so a round reads standings just for its new matches.
  std::vector<std::string> unread;
  for (const auto& id : hits.order) {
    if (!standings.contains(id)) unread.push_back(id);
  }
  auto read = rp::read_thread_list_standings(db, unread);
  if (!read) return std::unexpected(fmt::format("failed to hydrate search match threads: {}", read.error().text()));
  for (auto& id : unread) {
    auto it = read->find(id);
    // A missing standing is stored as nullopt, which keeps later rounds from asking for it again.
    // The lookup has to come before the id is moved into the map.
    standings.emplace(std::move(id), it == read->end() ? std::nullopt : std::optional(std::move(it->second)));
  }
  std::vector<Scored> out;
  for (const auto& id : hits.order) {
    const auto& standing = standings.at(id);
    // Hidden and vanished threads drop out here, after the row limit was applied, so a query's
    // rows can outnumber the entries it yields.
    if (!standing || !standing->visible) continue;
    auto r = hits.rank.find(id);
    auto t = terms.find(id);
    out.push_back({&*standing, thread_title_score(standing->row.name, phrases),
                   r == hits.rank.end() ? kMax : r->second, t == terms.end() ? 0 : t->second});
  }
  std::stable_sort(out.begin(), out.end(), search_order);
  return out;
}

// An offset past the end gives an empty page with has_more false. Summaries are built for the
// slice alone, and one failing summary fails the page.
std::expected<ThreadListPage, std::string> page_of(database::Connection& db, const std::vector<Scored>& ranked,
                                                   std::int64_t page, std::int64_t size, std::int64_t offset) {
  ThreadListPage result;
  result.page = page;
  result.page_size = size;
  const auto n = static_cast<std::int64_t>(ranked.size());
  for (std::int64_t i = offset; i < n && i < sat_add(offset, size); ++i) {
    const auto& row = ranked[static_cast<std::size_t>(i)].standing->row;
    auto summary = rp::build_thread_summary_projection(db, row.uuid);
    if (!summary) return std::unexpected(summary.error());
    result.entries.push_back(rp::assemble_thread_list_entry(row, *summary ? &**summary : nullptr));
  }
  // With offset 20 and size 20, 41 matches give true and 40 give false.
  result.has_more = sat_add(offset, size) < n;
  return result;
}

}  // namespace

// The views point into the static list that sources() builds once, so they stay valid after the
// return.
std::vector<std::string_view> thread_search_statements() {
  std::vector<std::string_view> out;
  for (const auto& source : sources()) out.push_back(source.sql);
  return out;
}

// "Re-run v2 a" gives "re", "run" and "v2"; the lone "a" is too short. Length is counted in
// characters, so a single é is dropped although it takes two bytes.
std::vector<std::string> search_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0, start = std::string_view::npos, chars = 0;
  auto flush = [&](std::size_t end) {
    if (start != std::string_view::npos && chars >= 2) words.push_back(util::to_lower_unicode(text.substr(start, end - start)));
    start = std::string_view::npos;
    chars = 0;
  };
  while (i < text.size()) {
    const std::size_t before = i;
    if (is_word_char(next_char(text, i))) {
      if (start == std::string_view::npos) start = before;
      ++chars;
    } else {
      flush(before);
    }
  }
  // A word that reaches the end of the text has no separator after it to close it.
  flush(text.size());
  return words;
}

// "Fix the fix" gives the tokens "fix" and "the", the all-words match "fix* the*" and the any-word
// match "fix* OR the*". Tokens are lower-cased and free of punctuation, so a typed "or" or a quote
// does not act as query syntax. Without a usable word the result is nullopt.
std::optional<ThreadSearchQuery> parse_thread_search_query(std::string_view text) {
  ThreadSearchQuery q;
  for (auto& w : search_words(text)) {
    if (std::find(q.tokens.begin(), q.tokens.end(), w) == q.tokens.end()) q.tokens.push_back(std::move(w));
  }
  if (q.tokens.empty()) return std::nullopt;
  std::string any;
  for (const auto& t : q.tokens) {
    q.all_terms_match += (q.all_terms_match.empty() ? "" : " ") + t + "*";
    any += (any.empty() ? "" : " OR ") + t + "*";
  }
  // With one token both expressions would be the same, so the any-word one stays unset and its
  // round is skipped.
  if (q.tokens.size() >= 2) q.any_term_match = std::move(any);
  return q;
}

// Both texts are expected as search_words joined by single spaces. Against the title "fix login
// bug", the phrase "login bug" scores 18,000,000, "bug fix" scores 16,000,002 because both words
// begin title words, and "bug report" scores 500,000 for its one hit.
std::int64_t phrase_title_score(std::string_view title, std::string_view phrase) {
  auto words = util::split_unicode_whitespace(phrase);
  if (words.empty()) return 0;
  if (title == phrase) return 20'000'000;
  if (title.find(phrase) != std::string_view::npos) return 18'000'000;
  auto title_words = util::split_unicode_whitespace(title);
  std::int64_t count = 0;
  for (auto w : words) {
    count += std::any_of(title_words.begin(), title_words.end(), [&](std::string_view t) { return t.starts_with(w); })
                 ? 1
                 : 0;
  }
  if (count == static_cast<std::int64_t>(words.size())) return kStrong + count;
  return 500'000 * count;
}

std::expected<ThreadListPage, std::string> search_thread_list(std::string_view text, std::int64_t page,
                                                              std::int64_t page_size) {
  auto [p, size] = rp::clamp_thread_page(page, page_size);
  const std::int64_t offset = sat_mul(p, size);
  auto query = parse_thread_search_query(text);
  if (!query) return ThreadListPage{{}, p, size, false};
  // One match more than the page's end tells whether another page follows.
  const std::int64_t need = sat_add(sat_add(offset, size), 1);
  // Asks for more rows than needed, since hidden threads drop out and the final order differs from
  // the SQL order. Offset 40 and size 20 need 61 and ask for 488; past 5000 the need itself is the
  // limit.
  const std::int64_t limit = std::max(std::min(sat_mul(8, need), std::int64_t{5000}), need);
  auto kept = database::thread_app_db_connection();
  if (!kept) return std::unexpected(fmt::format("failed to open runtime database: {}", kept.error().text()));
  database::Connection& db = **kept;
  // The matches, their standings and the page's summaries are read from one
  // snapshot, under one read lock.
  auto reading = database::ReadSavepoint::begin(db, "thread_search_read");
  if (!reading) return std::unexpected(fmt::format("failed to begin the thread search read: {}", reading.error().text()));

  std::vector<std::string> phrases;
  std::string first;
  for (const auto& t : query->tokens) first += (first.empty() ? "" : " ") + t;
  phrases.push_back(first);
  // A query such as "fork of login bug" is also tried as "login bug", so the thread it was forked
  // from is found too, at the weaker base rank 4.
  if (first.starts_with("fork of ")) {
    std::string rest(util::trim_unicode(std::string_view(first).substr(8)));
    if (!rest.empty() && rest != first) phrases.push_back(rest);
  }
  std::vector<ThreadSearchQuery> extra;
  // Phrase 0 is the query itself, already parsed.
  for (std::size_t i = 1; i < phrases.size(); ++i) {
    if (auto q = parse_thread_search_query(phrases[i])) extra.push_back(std::move(*q));
  }
  const Ranks no_terms;
  const std::int64_t wanted = sat_add(offset, size);
  Hits hits;
  if (auto r = title_hits(db, query->all_terms_match, limit, 0, hits); !r) return std::unexpected(r.error());
  for (const auto& q : extra) {
    if (auto r = title_hits(db, q.all_terms_match, limit, 4, hits); !r) return std::unexpected(r.error());
  }
  Standings standings;
  auto entries = rank(db, hits, phrases, no_terms, standings);
  if (!entries) return std::unexpected(entries.error());
  // More than the page's end, not just as many: with exactly as many, has_more could not be told
  // without the later rounds.
  if (static_cast<std::int64_t>(entries->size()) > wanted) return page_of(db, *entries, p, size, offset);
  if (auto r = content_hits(db, query->all_terms_match, limit, 0, hits); !r) return std::unexpected(r.error());
  for (const auto& q : extra) {
    if (auto r = content_hits(db, q.all_terms_match, limit, 4, hits); !r) return std::unexpected(r.error());
  }
  entries = rank(db, hits, phrases, no_terms, standings);
  if (!entries) return std::unexpected(entries.error());
  if (static_cast<std::int64_t>(entries->size()) > wanted) return page_of(db, *entries, p, size, offset);

  // A strong title on the asked page makes the any-word round needless even when the page is not
  // full.
  bool strong_on_page = false;
  for (std::int64_t i = offset; i < wanted && i < static_cast<std::int64_t>(entries->size()); ++i) {
    strong_on_page = strong_on_page || (*entries)[static_cast<std::size_t>(i)].title_score >= kStrong;
  }
  if (query->any_term_match && !strong_on_page) {
    Ranks terms;
    for (const auto& token : query->tokens) {
      // A separate collection per word: it serves to count the word's threads, and its ranks are
      // not used.
      Hits own;
      const std::string term = token + "*";
      if (auto r = title_hits(db, term, limit, 0, own); !r) return std::unexpected(r.error());
      if (auto r = content_hits(db, term, limit, 0, own); !r) return std::unexpected(r.error());
      const auto m = static_cast<std::int64_t>(own.order.size());
      if (m == 0) continue;
      // The rarer the word, the heavier: found in 4 threads it weighs 250,000, in 2 it weighs
      // 500,000, and a thread with both gets 750,000. The floor of 1 keeps a very common word from
      // counting for nothing.
      std::int64_t weight = m > 1'000'000 ? 0 : 1'000'000 / m;
      if (weight == 0) weight = 1;
      for (const auto& id : own.order) terms[id] = sat_add(terms[id], weight);
    }
    // Base 10 puts new ids in the last tier of search_order, while ids from earlier rounds keep
    // their smaller rank.
    if (auto r = title_hits(db, *query->any_term_match, limit, 10, hits); !r) return std::unexpected(r.error());
    if (auto r = content_hits(db, *query->any_term_match, limit, 10, hits); !r) return std::unexpected(r.error());
    entries = rank(db, hits, phrases, terms, standings);
    if (!entries) return std::unexpected(entries.error());
  }
  return page_of(db, *entries, p, size, offset);
}

}  // namespace zarvo::commands::runtime::projection
