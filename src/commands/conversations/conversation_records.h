#pragma once
// The conversation and message records the page receives, and the row readers
// that build them from result rows. The records keep snake_case keys equal to
// their column names, unlike the camelCase arguments of the commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/db_error.h"
#include "database/sqlite_connection.h"
#include "database/sqlite_statement.h"
#include "json/record.h"

namespace zarvo::commands::conversations {

struct ConversationRecord {
  std::string uuid;
  std::string name;
  std::string assistant_uuid;
  std::optional<std::string> files;
  std::optional<std::string> parent_uuid;
  std::string created_at;
  std::string updated_at;
  std::vector<std::string> messages;  // ids of the conversation's messages
  std::optional<std::string> active_resources;
  bool is_favorite = false;
  std::optional<std::int64_t> favorite_order;
  bool exclude_from_history = false;
};

// One message as stored; `content` and `files` are the stored JSON texts,
// written as JSON strings.
struct MessageRecord {
  std::string uuid;
  std::string conversation_uuid;
  std::string role;
  std::string content;
  std::string assistant_uuid;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> provider;
  std::optional<std::string> snippet_uuid;
  std::optional<std::string> files;
  std::optional<std::int64_t> token_count;  // key left out when absent
  std::optional<std::string> model_id;      // key left out when absent
};

// One message with its content as structured JSON and a status (filled by the
// thread message snapshot); every key is always written.
struct MessageWithStatusRecord {
  std::string uuid;
  std::string conversation_uuid;
  std::string role;
  json::Json content;
  std::string assistant_uuid;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> provider;
  std::optional<std::string> snippet_uuid;
  std::optional<std::string> files;
  std::optional<std::int64_t> token_count;
  std::optional<std::string> model_id;
  std::optional<std::string> status;
};

// The select list `read_conversation_row` expects, over conversations c
// joined to messages m and grouped by c.uuid.
inline constexpr std::string_view CONVERSATION_COLUMNS =
    "c.uuid, c.name, c.assistant_uuid, c.files, c.parent_uuid, c.created_at, c.updated_at, "
    "c.active_resources, c.is_favorite, c.favorite_order, c.exclude_from_history, GROUP_CONCAT(m.uuid)";
// The same columns over conversations c alone: the message ids come from a
// correlated sub-query, so a list that is cut by LIMIT joins only the
// messages of the conversations it returns.
inline constexpr std::string_view CONVERSATION_COLUMNS_WITH_IDS =
    "c.uuid, c.name, c.assistant_uuid, c.files, c.parent_uuid, c.created_at, c.updated_at, "
    "c.active_resources, c.is_favorite, c.favorite_order, c.exclude_from_history, "
    "(SELECT GROUP_CONCAT(m.uuid) FROM messages m WHERE m.conversation_uuid = c.uuid)";

// The select list `read_message_row` expects.
inline constexpr std::string_view MESSAGE_COLUMNS =
    "uuid, conversation_uuid, role, content, assistant_uuid, created_at, updated_at, provider, snippet_uuid, "
    "files, token_count, model_id";

database::DbResult<ConversationRecord> read_conversation_row(const database::Statement& row);
database::DbResult<MessageRecord> read_message_row(const database::Statement& row);

// Steps `statement` to the end, mapping every row; the first failure ends the
// read (no partial list).
template <class T, class F>
database::DbResult<std::vector<T>> collect_rows(database::Statement& statement, F&& map) {
  std::vector<T> out;
  for (;;) {
    auto step = statement.step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) return out;
    auto item = map(std::as_const(statement));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

// Prepares `sql`, binds `values` to ?1..?N and reads every row as a message.
template <class... A>
std::expected<std::vector<MessageRecord>, std::string> read_message_rows(database::Connection& db,
                                                                         std::string_view sql, const A&... values) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error().text());
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error().text());
  auto rows = collect_rows<MessageRecord>(*statement, read_message_row);
  if (!rows) return std::unexpected(rows.error().text());
  return std::move(*rows);
}

}  // namespace zarvo::commands::conversations

template <>
struct zarvo::json::Record<zarvo::commands::conversations::ConversationRecord> {
  using R = zarvo::commands::conversations::ConversationRecord;
  static constexpr auto layout =
      record<R>("ConversationRecord", field("uuid", &R::uuid), field("name", &R::name),
                field("assistant_uuid", &R::assistant_uuid), field("files", &R::files),
                field("parent_uuid", &R::parent_uuid), field("created_at", &R::created_at),
                field("updated_at", &R::updated_at), field("messages", &R::messages),
                field("active_resources", &R::active_resources), field("is_favorite", &R::is_favorite),
                field("favorite_order", &R::favorite_order), field("exclude_from_history", &R::exclude_from_history));
};

template <>
struct zarvo::json::Record<zarvo::commands::conversations::MessageRecord> {
  using R = zarvo::commands::conversations::MessageRecord;
  static constexpr auto layout = record<R>(
      "MessageRecord", field("uuid", &R::uuid), field("conversation_uuid", &R::conversation_uuid),
      field("role", &R::role), field("content", &R::content), field("assistant_uuid", &R::assistant_uuid),
      field("created_at", &R::created_at), field("updated_at", &R::updated_at), field("provider", &R::provider),
      field("snippet_uuid", &R::snippet_uuid), field("files", &R::files),
      field("token_count", &R::token_count).omit_none(), field("model_id", &R::model_id).omit_none());
};

template <>
struct zarvo::json::Record<zarvo::commands::conversations::MessageWithStatusRecord> {
  using R = zarvo::commands::conversations::MessageWithStatusRecord;
  static constexpr auto layout = record<R>(
      "MessageWithStatusRecord", field("uuid", &R::uuid), field("conversation_uuid", &R::conversation_uuid),
      field("role", &R::role), field("content", &R::content), field("assistant_uuid", &R::assistant_uuid),
      field("created_at", &R::created_at), field("updated_at", &R::updated_at), field("provider", &R::provider),
      field("snippet_uuid", &R::snippet_uuid), field("files", &R::files), field("token_count", &R::token_count),
      field("model_id", &R::model_id), field("status", &R::status));
};
