#pragma once
// Forking a conversation at one of its messages: a new conversation whose
// parent is the source, holding copies of the source's messages up to and
// including the chosen one.
#include <string>
#include <vector>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/conversation_records.h"

namespace zarvo::commands::conversations {

struct SplitConversationResult {
  ConversationRecord conversation;  // as inserted, with the copies' ids
  std::vector<MessageRecord> messages;  // the copies, in order
};

// Writes the fork and all its copies in one transaction: a failure leaves
// nothing behind.
TextResult<SplitConversationResult> split_conversation(database::Connection& db,
                                                       const std::string& original_conversation_uuid,
                                                       const std::string& message_uuid);

}  // namespace zarvo::commands::conversations

template <>
struct zarvo::json::Record<zarvo::commands::conversations::SplitConversationResult> {
  using R = zarvo::commands::conversations::SplitConversationResult;
  static constexpr auto layout = record<R>("SplitConversationResult", field("conversation", &R::conversation),
                                         field("messages", &R::messages));
};
