#pragma once
// Changing stored messages: every editable column, the token count and model,
// or the content alone. The plain text follows the content.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/conversation_records.h"
#include "commands/conversations/message_creation.h"

namespace zarvo::commands::conversations {

// The argument record of `upsert_message` is `MessageUpsert`; that of
// `update_message`: `created_at` must be given but is
// not stored.
struct UpdateMessageArgs {
  std::string uuid;
  std::string conversation_uuid;
  std::string role;
  std::string content;
  std::string assistant_uuid;
  std::optional<std::string> provider;
  std::optional<std::string> snippet_uuid;
  std::optional<std::string> files;
  std::string created_at;
};

// Rewrites the editable columns (absent optional values store NULL), sets
// `updated_at` to now and returns the row read back; "Query returned no rows"
// when there is no such message. created_at, token_count and model_id stay.
TextResult<MessageRecord> update_message(database::Connection& db, const UpdateMessageArgs& args);
// An unknown uuid is no error.
TextResult<void> update_message_tokens(database::Connection& db, const std::string& uuid, std::int64_t token_count,
                                       const std::string& model_id);
// Replaces the content, sets `updated_at` to now and returns the row read back.
TextResult<MessageRecord> update_message_content(database::Connection& db, const std::string& uuid,
                                                 const std::string& content);

}  // namespace zarvo::commands::conversations

template <>
struct zarvo::json::Record<zarvo::commands::conversations::UpdateMessageArgs> {
  using R = zarvo::commands::conversations::UpdateMessageArgs;
  static constexpr auto layout = record<R>(
      "UpdateMessageArgs", field("uuid", &R::uuid), field("conversationUuid", &R::conversation_uuid),
      field("role", &R::role), field("content", &R::content), field("assistantUuid", &R::assistant_uuid),
      field("provider", &R::provider), field("snippetUuid", &R::snippet_uuid), field("files", &R::files),
      field("createdAt", &R::created_at));
};

template <>
struct zarvo::json::Record<zarvo::commands::conversations::MessageUpsert> {
  using R = zarvo::commands::conversations::MessageUpsert;
  static constexpr auto layout = record<R>(
      "UpsertMessageArgs", field("uuid", &R::uuid), field("conversationUuid", &R::conversation_uuid),
      field("role", &R::role), field("content", &R::content), field("assistantUuid", &R::assistant_uuid),
      field("provider", &R::provider), field("snippetUuid", &R::snippet_uuid), field("files", &R::files),
      field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
};
