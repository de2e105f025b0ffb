#include "commands/conversations/conversation_search.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "commands/conversations/conversation_queries.h"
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
  static constexpr auto spec =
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

std::string prefix_match_expression(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += " OR ";
    out.push_back('"');
    for (char c : word) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out += "\"*";
  }
  return out;
}

std::vector<std::string> history_search_terms(std::string_view query) {
  auto words = clean_search_words(query);
  for (auto& word : words) word = util::to_lower_unicode(word);
  return words;
}

TextResult<std::vector<ConversationRecord>> search_conversations_fts(database::Connection& db, std::string_view query,
                                                                     std::int64_t limit) {
  auto words = clean_search_words(query);
  if (words.empty()) return std::vector<ConversationRecord>{};
  // The matching conversations are ordered and cut first; only the returned
  // ones have their message ids joined.
  static const std::string sql = fmt::format(
      "SELECT {0} FROM (SELECT c.* FROM conversations c INNER JOIN ("
      "SELECT uuid FROM conversations_fts WHERE conversations_fts MATCH ?1 "
      "UNION "
      "SELECT conversation_uuid FROM messages JOIN messages_fts ON messages.rowid = messages_fts.rowid "
      "WHERE messages_fts MATCH ?1"
      ") AS matching_convs ON c.uuid = matching_convs.uuid{1} LIMIT ?2) c{1}",
      CONVERSATION_COLUMNS_WITH_IDS, CONVERSATION_LIST_ORDER);
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error().text());
  if (auto bound = statement->bind_all(prefix_match_expression(words), limit); !bound) {
    return std::unexpected(bound.error().text());
  }
  return db_text(collect_rows<ConversationRecord>(*statement, read_conversation_row));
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

TextResult<HistorySearchResult> run_history_search(database::Connection& db, const HistorySearchInput& input) {
  auto terms = history_search_terms(input.query);
  if (terms.empty()) return HistorySearchResult{};
  if (input.conversation_ids && input.conversation_ids->empty()) return HistorySearchResult{};
  std::uint64_t limit = input.limit.value_or(10);
  std::uint64_t context_chars = input.context_chars.value_or(150);
  bool include_attachments = input.include_attachments.value_or(false);

  std::string sql =
      "SELECT m.uuid, m.conversation_uuid, m.role, m.created_at, m.plain_text_content, m.files, c.name "
      "FROM messages m JOIN messages_fts ON m.rowid = messages_fts.rowid "
      "JOIN conversations c ON c.uuid = m.conversation_uuid "
      "WHERE messages_fts MATCH ?1 AND c.exclude_from_history = 0";
  if (input.conversation_ids) {
    sql += " AND m.conversation_uuid IN (";
    for (std::size_t i = 0; i < input.conversation_ids->size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
  }
  if (input.role) sql += " AND m.role = ?";
  if (input.date_from) sql += " AND m.created_at >= ?";
  if (input.date_to) sql += " AND m.created_at <= ?";
  sql += " ORDER BY m.created_at DESC LIMIT ?";

  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error().text());
  int index = 1;
  auto bind = [&](const auto& value) -> TextResult<void> {
    if (auto bound = statement->bind(index++, value); !bound) return std::unexpected(bound.error().text());
    return {};
  };
  TextResult<void> bound = bind(prefix_match_expression(terms));
  if (input.conversation_ids) {
    for (const auto& id : *input.conversation_ids) bound = bound ? bind(id) : bound;
  }
  if (input.role) bound = bound ? bind(*input.role) : bound;
  if (input.date_from) bound = bound ? bind(*input.date_from) : bound;
  if (input.date_to) bound = bound ? bind(*input.date_to) : bound;
  bound = bound ? bind(to_sql_count(limit)) : bound;
  if (!bound) return std::unexpected(bound.error());

  HistorySearchResult out;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) break;
    HistorySearchHit hit;
    database::DbError error;
    auto take = [&](int column, auto& target) {
      auto value = statement->get<std::decay_t<decltype(target)>>(column);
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
    auto snippet = build_history_snippet(plain, terms, context_chars);
    hit.snippet = std::move(snippet.snippet);
    hit.match_start = snippet.match_start;
    hit.match_end = snippet.match_end;
    hit.total_length = util::utf8_char_count(plain);
    auto attachments = read_history_attachments(files, include_attachments);
    hit.attachment_count = attachments.count;
    hit.attachments = std::move(attachments.list);
    out.results.push_back(std::move(hit));
  }
  out.total = out.results.size();
  return out;
}

TextResult<HistorySearchResult> run_history_search(const HistorySearchInput& input) {
  return with_app_db([&](database::Connection& db) { return run_history_search(db, input); });
}

}  // namespace zarvo::commands::conversations
