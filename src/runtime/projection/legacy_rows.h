#pragma once
// Conversations written before the runtime existed: their rows of the older
// messages table, read and shown as read-only message rows.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/conversations/conversation_records.h"
#include "commands/runtime/message_row_projection.h"
#include "database/sqlite.h"
#include "json/json.h"

namespace zarvo::runtime::projection {

// A row of the older messages table, as the conversations area reads it.
using LegacyThreadMessage = commands::conversations::MessageRecord;

std::expected<std::vector<LegacyThreadMessage>, std::string> list_legacy_thread_messages(
    database::Connection& db, std::string_view conversation_id);

// Stored content: JSON made into parts, other non-blank text one text part.
json::Json parse_legacy_content(std::string_view content);

std::vector<commands::runtime::UiMessageRowProjection> build_legacy_message_rows(
    const std::vector<LegacyThreadMessage>& messages);

}  // namespace zarvo::runtime::projection
