/*
 * Turns message queries into lists of records, one optional record or bare content strings. The
 * functions that take a connection run on the caller's, while the others go through with_app_db
 * and hand it a lambda that does the reading. The list reads have no limit, so the result grows
 * with the number of matching rows.
 */
#include "commands/conversations/message_reads.h"

#include <fmt/format.h>

namespace zarvo::commands::conversations {

// Within a conversation, messages run by (created_at, rowid): the row id
// keeps messages with the same timestamp in the order they were written.
TextResult<std::vector<MessageRecord>> get_messages(database::Connection& db, const std::string& conversation_uuid) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE conversation_uuid = ?1 ORDER BY created_at ASC, rowid ASC", MESSAGE_COLUMNS);
  return read_message_rows(db, sql, conversation_uuid);
}

TextResult<std::optional<MessageRecord>> get_message_by_id(database::Connection& db, const std::string& uuid) {
  static const std::string sql = fmt::format("SELECT {} FROM messages WHERE uuid = ?1", MESSAGE_COLUMNS);
  auto record = db.query_row(sql, read_message_row, uuid);
  if (!record) {
    // Only the missing row becomes an empty optional. Other database errors stay errors, so a
    // caller can tell an absent message from one that could not be read.
    if (record.error().kind == database::DbError::Kind::QueryReturnedNoRows) return std::nullopt;
    return std::unexpected(record.error().text());
  }
  return std::optional<MessageRecord>(std::move(*record));
}

TextResult<std::optional<MessageRecord>> get_message_by_id(const std::string& uuid) {
  return with_app_db([&](database::Connection& db) { return get_message_by_id(db, uuid); });
}

TextResult<std::vector<MessageRecord>> get_all_messages(database::Connection& db) {
  // The order runs across conversations, so messages of different conversations are interleaved by
  // time.
  static const std::string sql =
      fmt::format("SELECT {} FROM messages ORDER BY created_at ASC, rowid ASC", MESSAGE_COLUMNS);
  return read_message_rows(db, sql);
}

TextResult<std::vector<std::string>> read_conversation_message_contents(const std::string& conversation_uuid) {
  return with_app_db([&](database::Connection& db) -> TextResult<std::vector<std::string>> {
    // Selects the content column alone, so no other column is read or converted to build a record.
    auto statement =
        db.prepare("SELECT content FROM messages WHERE conversation_uuid = ?1 ORDER BY created_at ASC, rowid ASC");
    if (!statement) return std::unexpected(statement.error().text());
    if (auto bound = statement->bind(1, conversation_uuid); !bound) return std::unexpected(bound.error().text());
    return db_text(collect_rows<std::string>(
        *statement, [](const database::Statement& row) { return row.get<std::string>(0); }));
  });
}

}  // namespace zarvo::commands::conversations
