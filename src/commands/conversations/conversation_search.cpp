#include "commands/conversations/conversation_search.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "commands/conversations/conversation_queries.h"
#include "commands/conversations/search_matcher.h"
#include "commands/conversations/term_frequency.h"
#include "json/json.h"
#include "util/text.h"

namespace zarvo::commands::conversations {

namespace {

// A raw element of a message's `files` list.
struct RawAttachment {
  std::string id;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> type;
  std::optional<std::string> transcription;
};

bool is_removed(std::string_view s, std::size_t pos, std::size_t& len) {
  len = 1;
  switch (s[pos]) {
    case '?': case '!': case '.': case ',': case ';': case ':': case '"': case '\'':
    case '(': case ')': case '[': case ']': case '{': case '}':
      return true;
    default:
      break;
  }
  // U+00BF and U+00A1, the inverted question and exclamation marks.
  if (s[pos] == '\xC2' && pos + 1 < s.size() && (s[pos + 1] == '\xBF' || s[pos + 1] == '\xA1')) {
    len = 2;
    return true;
  }
  return false;
}

}  // namespace

}  // namespace zarvo::commands::conversations

template <>
struct zarvo::json::Record<zarvo::commands::conversations::RawAttachment> {
  using R = zarvo::commands::conversations::RawAttachment;
  static constexpr auto layout =
      record<R>("RawAttachment", field("id", &R::id), field("name", &R::name), field("mimeType", &R::mime_type),
                field("size", &R::size), field("type", &R::type), field("transcription", &R::transcription));
};

namespace zarvo::commands::conversations {

std::vector<std::string> clean_search_words(std::string_view query) {
  auto trimmed = util::trim_unicode(query);
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  for (std::size_t pos = 0; pos < trimmed.size();) {
    std::size_t len;
    if (is_removed(trimmed, pos, len)) {
      pos += len;
      continue;
    }
    char c = trimmed[pos++];
    cleaned.push_back(c == '/' || c == '-' ? ' ' : c);
  }
  std::vector<std::string> words;
  for (auto word : util::split_unicode_whitespace(cleaned)) {
    if (word.size() >= 2) words.emplace_back(word);
  }
  return words;
}

std::vector<std::string> history_search_terms(std::string_view query) {
  auto words = clean_search_words(query);
  for (auto& word : words) word = util::to_lower_unicode(word);
  return words;
}

namespace {

constexpr std::string_view MESSAGES_FTS = "messages_fts";
constexpr std::string_view CONVERSATIONS_FTS = "conversations_fts";

// How far a walk in the result's order may go before it gives way to the next
// plan: a budget of rows, with the walk given up early once the hits so far
// say that filling the limit would overrun it.
class WalkBudget {
 public:
  static WalkBudget unbounded() { return WalkBudget(-1, 0); }
  static WalkBudget rows(double rows, std::int64_t limit) {
    return WalkBudget(static_cast<std::int64_t>(std::clamp(rows, 2000.0, 1e12)), limit);
  }

  // Counts one more row read, with `hits` found so far. False once the walk
  // should stop: its rows are spent, or, at an eighth, a quarter and half of
  // them, the hits so far say that filling the limit would overrun them.
  bool spend(std::size_t hits) {
    if (rows_ < 0) return true;
    if (read_ == rows_) return false;
    ++read_;
    if (limit_ > 0 && (read_ == rows_ / 8 || read_ == rows_ / 4 || read_ == rows_ / 2)) {
      auto found = static_cast<double>(std::max<std::size_t>(hits, 1));
      if (static_cast<double>(read_) * static_cast<double>(limit_) / found > static_cast<double>(rows_)) return false;
    }
    return true;
  }

 private:
  WalkBudget(std::int64_t rows, std::int64_t limit) : rows_(rows), limit_(limit) {}

  std::int64_t rows_;  // negative: no bound
  std::int64_t limit_;
  std::int64_t read_ = 0;
};

// What each plan likely costs, from the estimated number of matches among
// `rows` rows (in microseconds of a typical desktop; only their ratios count).
// A walk in the result's order meets a match every rows/matches rows; having
// the index list the matches costs per match.
struct PlanCosts {
  // Per row walked while matching its text; per row walked while checking its
  // id against listed ones; per listed match id; per match found, joined and
  // sorted by the index plan (conversations, history).
  static constexpr double ROW_TEXT = 1.7;
  static constexpr double ROW_ID = 0.2;
  static constexpr double LISTED_ID = 0.15;
  static constexpr double CONVERSATION_MATCH = 10;
  static constexpr double HISTORY_MATCH = 7;

  double rows_to_fill;  // rows a walk reads to fill the limit
  double matches;

  PlanCosts(double rows, double matches_estimate, std::int64_t limit)
      : rows_to_fill(limit < 0 ? rows
                               : std::min(rows, static_cast<double>(limit) * rows / std::max(matches_estimate, 1.0))),
        matches(matches_estimate) {}

  double by_order() const { return rows_to_fill * ROW_TEXT; }
  double by_listed_ids() const { return matches * LISTED_ID + rows_to_fill * ROW_ID; }
  double conversations_by_matches() const { return matches * CONVERSATION_MATCH; }
  double history_by_matches() const { return matches * HISTORY_MATCH; }
  // A walk may read this many rows before its plan is taken for the wrong one.
  double budget() const { return 4 * rows_to_fill; }
};

// The number of matches at which walking in order and walking over listed
// ids cost the same: a word counted only as at least common is walked in
// order until it shows itself rarer than this.
double order_or_listed_crossover(double rows, std::int64_t limit) {
  // by_order == by_listed_ids with rows_to_fill = limit·rows/m:
  // limit·rows/m · (ROW_TEXT - ROW_ID) = m · LISTED_ID.
  return std::sqrt(static_cast<double>(std::max<std::int64_t>(limit, 1)) * rows *
                   (PlanCosts::ROW_TEXT - PlanCosts::ROW_ID) / PlanCosts::LISTED_ID);
}

// A row count read by `sql` (from the ends of the tables' b-trees).
TextResult<double> table_rows(database::Connection& db, std::string_view sql) {
  auto rows = db.query_row(sql, [](const database::Statement& row) { return row.get<std::int64_t>(0); });
  if (!rows) return std::unexpected(rows.error().text());
  return static_cast<double>(*rows);
}

// The list order with the rowid deciding ties, so that both plans agree on
// conversations that sort equal (the list's index walks ties by rowid).
const std::string& conversation_search_order() {
  static const std::string order = fmt::format("{}, c.rowid", CONVERSATION_LIST_ORDER);
  return order;
}

TextResult<std::vector<ConversationRecord>> search_conversations_by_matches(database::Connection& db,
                                                                            const std::string& expression,
                                                                            std::int64_t limit) {
  // The matching conversations are ordered and cut first; only the returned
  // ones have their message ids joined.
  static const std::string sql = fmt::format(
      "SELECT {0} FROM (SELECT c.rowid AS row_key, c.* FROM conversations c INNER JOIN ("
      "SELECT uuid FROM conversations_fts WHERE conversations_fts MATCH ?1 "
      "UNION "
      "SELECT conversation_uuid FROM messages JOIN messages_fts ON messages.rowid = messages_fts.rowid "
      "WHERE messages_fts MATCH ?1"
      ") AS matching_convs ON c.uuid = matching_convs.uuid{1} LIMIT ?2) c{2}, c.row_key",
      CONVERSATION_COLUMNS_WITH_IDS, conversation_search_order(), CONVERSATION_LIST_ORDER);
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error().text());
  if (auto bound = statement->bind_all(expression, limit); !bound) return std::unexpected(bound.error().text());
  return db_text(collect_rows<ConversationRecord>(*statement, read_conversation_row));
}

// The rowids of `table` whose entry matches `expression`, ascending.
TextResult<std::vector<std::int64_t>> matching_rowids(database::Connection& db, std::string_view table,
                                                      const std::string& expression) {
  auto statement = db.prepare(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY rowid", table));
  if (!statement) return std::unexpected(statement.error().text());
  if (auto bound = statement->bind_all(expression); !bound) return std::unexpected(bound.error().text());
  return db_text(collect_rows<std::int64_t>(
      *statement, [](const database::Statement& row) { return row.get<std::int64_t>(0); }));
}

// How a conversation walk tells a match: the columns it reads of each
// conversation (after its uuid) and of each of its messages, and the test on
// such a row.
struct ConversationRowTest {
  std::string_view conversation_columns;
  std::string_view message_columns;
  std::function<TextResult<bool>(const database::Statement& conversation)> conversation_matches;
  std::function<TextResult<bool>(const database::Statement& message)> message_matches;
};

// Each row's own text against the matcher. The rows hold the values of a
// full-text row: the conversation's uuid and name, the message's uuid and
// plain text.
ConversationRowTest text_row_test(SearchMatcher& matcher) {
  return {"c.name", "uuid, plain_text_content",
          [&matcher](const database::Statement& row) { return matcher.row_matches(row, {0, 1}); },
          [&matcher](const database::Statement& row) { return matcher.row_matches(row, {0, 1}); }};
}

// Each row's id against the index's lists of matching rowids (ascending). A
// message's rowid comes from the conversation's message index alone, so no
// message is read.
ConversationRowTest listed_ids_row_test(const std::vector<std::int64_t>& conversation_hits,
                                        const std::vector<std::int64_t>& message_hits) {
  auto listed = [](const std::vector<std::int64_t>& hits, const database::Statement& row,
                   int column) -> TextResult<bool> {
    auto rowid = row.get<std::int64_t>(column);
    if (!rowid) return std::unexpected(rowid.error().text());
    return std::binary_search(hits.begin(), hits.end(), *rowid);
  };
  return {"c.rowid", "rowid",
          [&conversation_hits, listed](const database::Statement& row) { return listed(conversation_hits, row, 1); },
          [&message_hits, listed](const database::Statement& row) { return listed(message_hits, row, 0); }};
}

// Walks the conversations in list order and keeps those whose name or one of
// whose messages matches. None when the budget (counting conversations and
// messages read) ran out first.
TextResult<std::optional<std::vector<ConversationRecord>>> search_conversations_by_order(
    database::Connection& db, const ConversationRowTest& test, std::int64_t limit, WalkBudget budget) {
  auto walk = db.prepare(
      fmt::format("SELECT c.uuid, {} FROM conversations c{}", test.conversation_columns, conversation_search_order()));
  auto messages =
      db.prepare(fmt::format("SELECT {} FROM messages WHERE conversation_uuid = ?1", test.message_columns));
  if (!walk) return std::unexpected(walk.error().text());
  if (!messages) return std::unexpected(messages.error().text());

  std::vector<std::string> found;
  auto wanted = [&] { return limit < 0 || static_cast<std::int64_t>(found.size()) < limit; };
  while (wanted()) {
    auto step = walk->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) break;
    if (!budget.spend(found.size())) return std::optional<std::vector<ConversationRecord>>{};
    auto matches = test.conversation_matches(*walk);
    if (!matches) return std::unexpected(matches.error());
    auto uuid = walk->get<std::string>(0);
    if (!uuid) return std::unexpected(uuid.error().text());
    if (!*matches) {
      messages->reset();
      if (auto bound = messages->bind_all(*uuid); !bound) return std::unexpected(bound.error().text());
      while (!*matches) {
        auto row = messages->step();
        if (!row) return std::unexpected(row.error().text());
        if (*row == database::StepResult::Done) break;
        if (!budget.spend(found.size())) return std::optional<std::vector<ConversationRecord>>{};
        matches = test.message_matches(*messages);
        if (!matches) return std::unexpected(matches.error());
      }
    }
    if (*matches) found.push_back(std::move(*uuid));
  }

  static const std::string record_sql =
      fmt::format("SELECT {} FROM conversations c WHERE c.uuid = ?1", CONVERSATION_COLUMNS_WITH_IDS);
  auto record = db.prepare(record_sql);
  if (!record) return std::unexpected(record.error().text());
  std::vector<ConversationRecord> out;
  out.reserve(found.size());
  for (const auto& uuid : found) {
    record->reset();
    if (auto bound = record->bind_all(uuid); !bound) return std::unexpected(bound.error().text());
    auto rows = collect_rows<ConversationRecord>(*record, read_conversation_row);
    if (!rows) return std::unexpected(rows.error().text());
    for (auto& r : *rows) out.push_back(std::move(r));
  }
  return std::optional<std::vector<ConversationRecord>>(std::move(out));
}

}  // namespace

TextResult<std::vector<ConversationRecord>> search_conversations_fts(database::Connection& db, std::string_view query,
                                                                     std::int64_t limit, SearchPlan plan) {
  auto words = clean_search_words(query);
  if (words.empty() || limit == 0) return std::vector<ConversationRecord>{};
  auto matcher = SearchMatcher::open(db, words);
  if (!matcher) return std::unexpected(matcher.error());
  auto expression = matcher->expression();

  // The plans in the order they give way to each other, each walk with a
  // budget after which the next one takes over; a forced plan runs alone,
  // without a budget. The automatic choice starts at the cheapest plan for
  // the words' estimated frequency.
  SearchPlan first = plan;
  double rows = 0;
  std::optional<double> budget;
  if (plan == SearchPlan::Automatic) {
    auto in_messages = estimate_term_frequency(db, MESSAGES_FTS, matcher->phrases());
    if (!in_messages) return std::unexpected(in_messages.error());
    auto in_names = estimate_term_frequency(db, CONVERSATIONS_FTS, matcher->phrases());
    if (!in_names) return std::unexpected(in_names.error());
    auto counted = table_rows(db, "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM messages) + "
                                  "(SELECT COALESCE(MAX(rowid), 0) FROM conversations)");
    if (!counted) return std::unexpected(counted.error());
    rows = *counted;
    auto matches = static_cast<double>(in_messages->documents + in_names->documents);
    if (in_messages->at_least || in_names->at_least) {
      // Common, but perhaps not common enough for the plain walk: it gives
      // way once the word shows itself rarer than where walking wins.
      first = SearchPlan::ByOrder;
      budget = 2 * PlanCosts(rows, std::max(matches, order_or_listed_crossover(rows, limit)), limit).rows_to_fill;
    } else {
      PlanCosts costs(rows, matches, limit);
      auto cheapest = std::min({costs.by_order(), costs.by_listed_ids(), costs.conversations_by_matches()});
      first = cheapest == costs.by_order()        ? SearchPlan::ByOrder
              : cheapest == costs.by_listed_ids() ? SearchPlan::ByListedIds
                                                  : SearchPlan::ByMatches;
      budget = costs.budget();
    }
  }
  if (first == SearchPlan::ByOrder) {
    auto walked = search_conversations_by_order(db, text_row_test(*matcher), limit,
                                                budget ? WalkBudget::rows(*budget, limit) : WalkBudget::unbounded());
    if (!walked) return std::unexpected(walked.error());
    if (*walked) return std::move(**walked);
    first = SearchPlan::ByListedIds;
  }
  if (first == SearchPlan::ByListedIds) {
    auto name_hits = matching_rowids(db, CONVERSATIONS_FTS, expression);
    if (!name_hits) return std::unexpected(name_hits.error());
    auto message_hits = matching_rowids(db, MESSAGES_FTS, expression);
    if (!message_hits) return std::unexpected(message_hits.error());
    // The listed matches are the exact count: a walk over them may still be
    // dearer than sorting them.
    auto walk = WalkBudget::unbounded();
    bool worth_walking = true;
    if (budget) {
      PlanCosts costs(rows, static_cast<double>(name_hits->size() + message_hits->size()), limit);
      worth_walking = costs.by_listed_ids() <= costs.conversations_by_matches();
      walk = WalkBudget::rows(costs.budget(), limit);
    }
    if (worth_walking) {
      auto walked =
          search_conversations_by_order(db, listed_ids_row_test(*name_hits, *message_hits), limit, walk);
      if (!walked) return std::unexpected(walked.error());
      if (*walked) return std::move(**walked);
    }
  }
  return search_conversations_by_matches(db, expression, limit);
}

HistorySnippet build_history_snippet(std::string_view text, const std::vector<std::string>& terms,
                                     std::uint64_t context_chars) {
  if (text.empty()) return {};
  auto lower = util::to_lower_unicode(text);
  std::optional<std::uint64_t> position;
  std::uint64_t length = 0;
  for (const auto& term : terms) {
    auto at = lower.find(term);
    if (at == std::string::npos) continue;
    auto chars_before = util::utf8_char_count(std::string_view(lower).substr(0, at));
    if (!position || chars_before < *position) {
      position = chars_before;
      length = util::utf8_char_count(term);
    }
  }
  std::uint64_t total = util::utf8_char_count(text);
  std::uint64_t half = context_chars / 2;
  HistorySnippet out;
  std::uint64_t start = 0;
  std::uint64_t end = context_chars;
  if (position) {
    out.match_start = *position;
    out.match_end = std::min(total, *position + length);
    start = *position < half ? 0 : *position - half;
    end = out.match_end + half;
  }
  auto window = util::utf8_char_slice(text, start, std::min(end, total));
  if (out.match_start > half) out.snippet = "...";
  out.snippet.append(window);
  if (end < total) out.snippet += "...";
  return out;
}

HistoryAttachments read_history_attachments(const std::optional<std::string>& files, bool include) {
  HistoryAttachments out;
  if (!files) {
    if (include) out.list.emplace();
    return out;
  }
  std::vector<RawAttachment> raw;
  if (auto parsed = json::parse_strict(*files)) {
    if (auto read = json::read<std::vector<RawAttachment>>(*parsed)) raw = std::move(*read);
  }
  out.count = raw.size();
  if (include) {
    auto& list = out.list.emplace();
    list.reserve(raw.size());
    for (auto& a : raw) {
      list.push_back(HistoryAttachment{std::move(a.id), std::move(a.name), std::move(a.mime_type), a.size,
                                       std::move(a.type), std::move(a.transcription)});
    }
  }
  return out;
}

namespace {

// A hit's columns; `read_history_hit` reads them.
constexpr std::string_view HISTORY_HIT_COLUMNS =
    "m.uuid, m.conversation_uuid, m.role, m.created_at, m.plain_text_content, m.files, c.name";
// Newest first; among equal times the later insert first, as the messages
// index on created_at walks them backwards.
constexpr std::string_view HISTORY_ORDER = " ORDER BY m.created_at DESC, m.rowid DESC";

// The optional filters as SQL conditions on m, with anonymous parameters in
// the order `bind_history_filters` binds them.
std::string history_filter_sql(const HistorySearchInput& input) {
  std::string sql;
  if (input.conversation_ids) {
    sql += " AND m.conversation_uuid IN (";
    for (std::size_t i = 0; i < input.conversation_ids->size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
  }
  if (input.role) sql += " AND m.role = ?";
  if (input.date_from) sql += " AND m.created_at >= ?";
  if (input.date_to) sql += " AND m.created_at <= ?";
  return sql;
}

// Binds from `index` on: the filters, then `limit`.
TextResult<void> bind_history_parameters(database::Statement& statement, int index, const HistorySearchInput& input,
                                         std::int64_t limit) {
  auto bind = [&](const auto& value) -> TextResult<void> {
    if (auto bound = statement.bind(index++, value); !bound) return std::unexpected(bound.error().text());
    return {};
  };
  TextResult<void> bound;
  if (input.conversation_ids) {
    for (const auto& id : *input.conversation_ids) bound = bound ? bind(id) : bound;
  }
  if (input.role) bound = bound ? bind(*input.role) : bound;
  if (input.date_from) bound = bound ? bind(*input.date_from) : bound;
  if (input.date_to) bound = bound ? bind(*input.date_to) : bound;
  return bound ? bind(limit) : bound;
}

struct HitShape {
  const std::vector<std::string>& terms;
  std::uint64_t context_chars;
  bool include_attachments;
};

// The hit on the statement's current row of HISTORY_HIT_COLUMNS.
TextResult<HistorySearchHit> read_history_hit(const database::Statement& row, const HitShape& shape) {
  HistorySearchHit hit;
  database::DbError error;
  auto take = [&](int column, auto& target) {
    auto value = row.get<std::decay_t<decltype(target)>>(column);
    if (!value) {
      error = value.error();
      return false;
    }
    target = std::move(*value);
    return true;
  };
  std::optional<std::string> text;
  std::optional<std::string> files;
  if (!(take(0, hit.message_id) && take(1, hit.conversation_id) && take(2, hit.role) && take(3, hit.created_at) &&
        take(4, text) && take(5, files) && take(6, hit.conversation_name))) {
    return std::unexpected(error.text());
  }
  std::string_view plain = text ? std::string_view(*text) : std::string_view();
  auto snippet = build_history_snippet(plain, shape.terms, shape.context_chars);
  hit.snippet = std::move(snippet.snippet);
  hit.match_start = snippet.match_start;
  hit.match_end = snippet.match_end;
  hit.total_length = util::utf8_char_count(plain);
  auto attachments = read_history_attachments(files, shape.include_attachments);
  hit.attachment_count = attachments.count;
  hit.attachments = std::move(attachments.list);
  return hit;
}

TextResult<std::vector<HistorySearchHit>> history_by_matches(database::Connection& db, const HistorySearchInput& input,
                                                             const std::string& expression, std::int64_t limit,
                                                             const HitShape& shape) {
  auto sql = fmt::format(
      "SELECT {} FROM messages m JOIN messages_fts ON m.rowid = messages_fts.rowid "
      "JOIN conversations c ON c.uuid = m.conversation_uuid "
      "WHERE messages_fts MATCH ?1 AND c.exclude_from_history = 0{}{} LIMIT ?",
      HISTORY_HIT_COLUMNS, history_filter_sql(input), HISTORY_ORDER);
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error().text());
  if (auto bound = statement->bind(1, expression); !bound) return std::unexpected(bound.error().text());
  if (auto bound = bind_history_parameters(*statement, 2, input, limit); !bound) return std::unexpected(bound.error());
  std::vector<HistorySearchHit> out;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) return out;
    auto hit = read_history_hit(*statement, shape);
    if (!hit) return std::unexpected(hit.error());
    out.push_back(std::move(*hit));
  }
}

// Walks the eligible messages newest first (on the created_at index) and
// keeps the matching ones. None when the budget ran out before the limit was
// filled.
TextResult<std::optional<std::vector<HistorySearchHit>>> history_by_order(database::Connection& db,
                                                                          const HistorySearchInput& input,
                                                                          SearchMatcher& matcher, std::int64_t limit,
                                                                          WalkBudget budget, const HitShape& shape) {
  // CROSS JOIN keeps messages the outer loop, so that the planner walks the
  // created_at index instead of sorting every message of every conversation.
  auto walk_sql = fmt::format(
      "SELECT {} FROM messages m CROSS JOIN conversations c ON c.uuid = m.conversation_uuid "
      "WHERE c.exclude_from_history = 0{}{} LIMIT ?",
      HISTORY_HIT_COLUMNS, history_filter_sql(input), HISTORY_ORDER);
  auto walk = db.prepare(walk_sql);
  if (!walk) return std::unexpected(walk.error().text());
  constexpr std::int64_t NO_LIMIT = -1;
  if (auto bound = bind_history_parameters(*walk, 1, input, NO_LIMIT); !bound) return std::unexpected(bound.error());
  std::vector<HistorySearchHit> out;
  while (static_cast<std::int64_t>(out.size()) < limit) {
    auto step = walk->step();
    if (!step) return std::unexpected(step.error().text());
    // Every eligible row was read: what was found is the whole answer.
    if (*step == database::StepResult::Done) break;
    if (!budget.spend(out.size())) return std::optional<std::vector<HistorySearchHit>>{};
    // The message's full-text row holds its uuid and its plain text.
    auto matches = matcher.row_matches(*walk, {0, 4});
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) continue;
    auto hit = read_history_hit(*walk, shape);
    if (!hit) return std::unexpected(hit.error());
    out.push_back(std::move(*hit));
  }
  return std::optional<std::vector<HistorySearchHit>>(std::move(out));
}

}  // namespace

TextResult<HistorySearchResult> run_history_search(database::Connection& db, const HistorySearchInput& input,
                                                   SearchPlan plan) {
  auto terms = history_search_terms(input.query);
  if (terms.empty()) return HistorySearchResult{};
  if (input.conversation_ids && input.conversation_ids->empty()) return HistorySearchResult{};
  auto limit = to_sql_count(input.limit.value_or(10));
  HitShape shape{terms, input.context_chars.value_or(150), input.include_attachments.value_or(false)};
  auto matcher = SearchMatcher::open(db, terms);
  if (!matcher) return std::unexpected(matcher.error());
  auto expression = matcher->expression();

  // Checking ids would save nothing here: the walk reads every message's row
  // for the filters anyway.
  if (plan == SearchPlan::ByListedIds) plan = SearchPlan::ByOrder;
  auto budget = WalkBudget::unbounded();
  if (plan == SearchPlan::Automatic && limit > 0) {
    auto frequency = estimate_term_frequency(db, MESSAGES_FTS, matcher->phrases());
    if (!frequency) return std::unexpected(frequency.error());
    auto rows = table_rows(db, "SELECT COALESCE(MAX(rowid), 0) FROM messages");
    if (!rows) return std::unexpected(rows.error());
    PlanCosts costs(*rows, static_cast<double>(frequency->documents), limit);
    // A word counted as at least common is past the point where walking wins.
    plan = frequency->at_least || costs.by_order() < costs.history_by_matches() ? SearchPlan::ByOrder
                                                                               : SearchPlan::ByMatches;
    budget = WalkBudget::rows(costs.budget(), limit);
  }
  std::optional<std::vector<HistorySearchHit>> hits;
  if (plan == SearchPlan::ByOrder && limit > 0) {
    auto walked = history_by_order(db, input, *matcher, limit, budget, shape);
    if (!walked) return std::unexpected(walked.error());
    hits = std::move(*walked);
  }
  if (!hits) {
    auto read = history_by_matches(db, input, expression, limit, shape);
    if (!read) return std::unexpected(read.error());
    hits = std::move(*read);
  }
  HistorySearchResult out;
  out.results = std::move(*hits);
  out.total = out.results.size();
  return out;
}

TextResult<HistorySearchResult> run_history_search(const HistorySearchInput& input) {
  return with_app_db([&](database::Connection& db) { return run_history_search(db, input); });
}

}  // namespace zarvo::commands::conversations
