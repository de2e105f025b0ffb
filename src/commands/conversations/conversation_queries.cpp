/*
 * Runs the read queries on conversations and hands back records, ids or a count, with database
 * errors turned into their text. The page list and the id list are built from the same condition
 * and order, and the count repeats that condition, so the three describe one set of conversations.
 * The two lookups by uuid skip the condition. Apart from SQL text built on first use, no state is
 * kept between calls.
 */
#include "commands/conversations/conversation_queries.h"

#include <fmt/format.h>

namespace zarvo::commands::conversations {

namespace {

// Names the outer table as `c`, so a query using this must give conversations that alias.
constexpr std::string_view HAS_MESSAGES = "EXISTS (SELECT 1 FROM messages m WHERE m.conversation_uuid = c.uuid)";

}  // namespace

TextResult<std::vector<ConversationRecord>> get_conversations(database::Connection& db, std::uint32_t page,
                                                              std::uint32_t page_size) {
  // Conversations with at least one message, ordered and cut first; only the
  // page's own messages are then read for their ids. (Grouping every message
  // before the LIMIT gives the same rows but reads the whole messages table.)
  static const std::string sql =
      fmt::format("SELECT {0} FROM (SELECT * FROM conversations c WHERE {1}{2} LIMIT ?1 OFFSET ?2) c{2}",
                  CONVERSATION_COLUMNS_WITH_IDS, HAS_MESSAGES, CONVERSATION_LIST_ORDER);
  // The order appears twice in the SQL because the outer SELECT doesn't have to keep the
  // sub-query's order. Page 2 of size 20 binds LIMIT 20 OFFSET 40.
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error().text());
  // Up to (2^32 - 1)^2, past SQL's signed range: such a page is past the end.
  auto offset = to_sql_count(static_cast<std::uint64_t>(page) * page_size);
  if (auto bound = statement->bind_all(page_size, offset); !bound) return std::unexpected(bound.error().text());
  return db_text(collect_rows<ConversationRecord>(*statement, read_conversation_row));
}

// Spells out the condition of HAS_MESSAGES: change both together, or the count no longer fits the
// pages. With nothing to count the aggregate still yields a row, holding 0.
TextResult<std::int64_t> get_conversations_count(database::Connection& db) {
  return db_text(db.query_row(
      "SELECT COUNT(DISTINCT c.uuid) FROM conversations c"
      " WHERE EXISTS (SELECT 1 FROM messages m WHERE m.conversation_uuid = c.uuid)",
      [](const database::Statement& row) { return row.get<std::int64_t>(0); }));
}

TextResult<std::optional<ConversationRecord>> get_conversation_by_id(database::Connection& db,
                                                                      const std::string& uuid) {
  // GROUP BY matters even for one uuid: without it the aggregate would return a row of NULLs for
  // an unknown id, and the no-rows case below would never occur.
  static const std::string sql = fmt::format(
      "SELECT {} FROM conversations c LEFT JOIN messages m ON c.uuid = m.conversation_uuid"
      " WHERE c.uuid = ?1 GROUP BY c.uuid",
      CONVERSATION_COLUMNS);
  auto record = db.query_row(sql, read_conversation_row, uuid);
  if (!record) {
    // Only the missing row becomes an empty optional; other failures stay errors.
    if (record.error().kind == database::DbError::Kind::QueryReturnedNoRows) return std::nullopt;
    return std::unexpected(record.error().text());
  }
  return std::optional<ConversationRecord>(std::move(*record));
}

TextResult<std::vector<std::string>> get_all_conversation_ids_sorted(database::Connection& db) {
  static const std::string sql = fmt::format("SELECT c.uuid FROM conversations c WHERE {}{}", HAS_MESSAGES, CONVERSATION_LIST_ORDER);
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error().text());
  return db_text(collect_rows<std::string>(
      *statement, [](const database::Statement& row) { return row.get<std::string>(0); }));
}

TextResult<std::string> lookup_conversation_assistant_uuid(database::Connection& db, const std::string& uuid) {
  return db_text(db.query_row(
      "SELECT assistant_uuid FROM conversations WHERE uuid = ?1",
      [](const database::Statement& row) { return row.get<std::string>(0); }, uuid));
}

}  // namespace zarvo::commands::conversations
