#pragma once
// Reading stored messages: one conversation's, one by id, or all of them.
#include <optional>
#include <string>
#include <vector>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/conversation_records.h"

namespace zarvo::commands::conversations {

// Oldest first; an unknown conversation gives an empty list.
TextResult<std::vector<MessageRecord>> get_messages(database::Connection& db, const std::string& conversation_uuid);
// None when no message has that id.
TextResult<std::optional<MessageRecord>> get_message_by_id(database::Connection& db, const std::string& uuid);
// The same on a connection of its own (for the history tools).
TextResult<std::optional<MessageRecord>> get_message_by_id(const std::string& uuid);
TextResult<std::vector<MessageRecord>> get_all_messages(database::Connection& db);

// The content texts of a conversation's messages, oldest first.
TextResult<std::vector<std::string>> read_conversation_message_contents(const std::string& conversation_uuid);

}  // namespace zarvo::commands::conversations
