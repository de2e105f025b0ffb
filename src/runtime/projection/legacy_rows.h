#pragma once
// Conversations written before the runtime existed: their rows of the older
// messages table, read and shown as read-only message rows.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/message_row_projection.h"
#include "database/sqlite.h"
#include "json/json.h"

namespace zarvo::runtime::projection {

struct LegacyThreadMessage {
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
  std::optional<std::int64_t> token_count;
  std::optional<std::string> model_id;
};

std::expected<std::vector<LegacyThreadMessage>, std::string> list_legacy_thread_messages(
    database::Connection& db, std::string_view conversation_id);

// Stored content: JSON made into parts, other non-blank text one text part.
json::Json parse_legacy_content(std::string_view content);

std::vector<commands::runtime::UiMessageRowProjection> build_legacy_message_rows(
    const std::vector<LegacyThreadMessage>& messages);

}  // namespace zarvo::runtime::projection
