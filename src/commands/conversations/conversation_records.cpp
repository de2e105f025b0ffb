/*
 * Turns result rows into records by column position, so the indexes here must follow the order of
 * the select lists in the header. Both readers chain `take` calls with &&, which stops at the
 * first column that fails and returns that column's error instead of a half-filled record.
 */
#include "commands/conversations/conversation_records.h"

namespace zarvo::commands::conversations {

using database::DbResult;

namespace {

// Reads column `index` into `out`; false (with `error` set) on failure.
template <class T>
bool take(const database::Statement& row, int index, T& out, database::DbError& error) {
  // T is deduced from the target, so the field's own type decides how the column is read. On
  // failure `out` keeps its old value.
  auto value = row.get<T>(index);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out = std::move(*value);
  return true;
}

std::vector<std::string> split_ids(const std::string& joined) {
  // Empty pieces stay: the ids come from GROUP_CONCAT and are never empty
  // unless a stored id is.
  std::vector<std::string> out;
  // "a,b" gives "a" from the comma at 1, then start = 2 finds no further comma and adds "b". An
  // empty input would give one empty piece, not an empty list.
  std::size_t start = 0;
  for (;;) {
    auto comma = joined.find(',', start);
    out.push_back(joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

DbResult<ConversationRecord> read_conversation_row(const database::Statement& row) {
  ConversationRecord r;
  database::DbError error;
  std::optional<std::string> ids;
  std::int64_t favorite = 0;
  std::int64_t excluded = 0;
  // Column 11, the joined ids, is read first, so its error wins if several columns fail.
  bool ok = take(row, 11, ids, error) && take(row, 0, r.uuid, error) && take(row, 1, r.name, error) &&
            take(row, 2, r.assistant_uuid, error) && take(row, 3, r.files, error) &&
            take(row, 4, r.parent_uuid, error) && take(row, 5, r.created_at, error) &&
            take(row, 6, r.updated_at, error) && take(row, 7, r.active_resources, error) &&
            take(row, 8, favorite, error) && take(row, 9, r.favorite_order, error) && take(row, 10, excluded, error);
  if (!ok) return std::unexpected(std::move(error));
  // GROUP_CONCAT is NULL for a conversation without messages; `messages` then stays empty.
  if (ids && !ids->empty()) r.messages = split_ids(*ids);
  r.is_favorite = favorite != 0;
  r.exclude_from_history = excluded != 0;
  return r;
}

DbResult<MessageRecord> read_message_row(const database::Statement& row) {
  MessageRecord r;
  database::DbError error;
  // A column added to MESSAGE_COLUMNS anywhere but at the end shifts these indexes.
  bool ok = take(row, 0, r.uuid, error) && take(row, 1, r.conversation_uuid, error) && take(row, 2, r.role, error) &&
            take(row, 3, r.content, error) && take(row, 4, r.assistant_uuid, error) &&
            take(row, 5, r.created_at, error) && take(row, 6, r.updated_at, error) &&
            take(row, 7, r.provider, error) && take(row, 8, r.snippet_uuid, error) && take(row, 9, r.files, error) &&
            take(row, 10, r.token_count, error) && take(row, 11, r.model_id, error);
  if (!ok) return std::unexpected(std::move(error));
  return r;
}

}  // namespace zarvo::commands::conversations
