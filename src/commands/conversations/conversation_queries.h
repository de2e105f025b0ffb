#pragma once
// Reading conversations: the page's list (favourites first), its count, one
// conversation, the full ordered id list, and a conversation's assistant.
// The list, the count and the id list show only conversations with messages.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/conversation_records.h"

namespace zarvo::commands::conversations {

// Favourites first, by their order (none counting as the largest 32-bit
// value), then everything by the last change, newest first.
inline constexpr std::string_view CONVERSATION_LIST_ORDER =
    " ORDER BY c.is_favorite DESC,"
    " CASE WHEN c.is_favorite = 1 THEN COALESCE(c.favorite_order, 2147483647) ELSE 2147483647 END ASC,"
    " c.updated_at DESC";

// Page `page` (from 0) of `page_size` conversations.
TextResult<std::vector<ConversationRecord>> get_conversations(database::Connection& db, std::uint32_t page,
                                                              std::uint32_t page_size);
TextResult<std::int64_t> get_conversations_count(database::Connection& db);
// None when no conversation has that id; a conversation without messages is
// found too.
TextResult<std::optional<ConversationRecord>> get_conversation_by_id(database::Connection& db,
                                                                      const std::string& uuid);
TextResult<std::vector<std::string>> get_all_conversation_ids_sorted(database::Connection& db);

// The conversation's assistant id; "Query returned no rows" when there is no
// such conversation.
TextResult<std::string> lookup_conversation_assistant_uuid(database::Connection& db, const std::string& uuid);

}  // namespace zarvo::commands::conversations
