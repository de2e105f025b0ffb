#pragma once
// Paging a conversation's messages, reading a window around one message, and
// listing a conversation's fork family. Messages run by (created_at, rowid).
#include <cstdint>
#include <string>
#include <vector>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/conversation_records.h"

namespace zarvo::commands::conversations {

struct MessagePage {
  std::string conversation_id;
  std::int64_t total = 0;
  std::vector<MessageRecord> messages;
};

struct MessageContext {
  std::string conversation_id;
  std::int64_t total = 0;
  std::int64_t index = 0;  // the anchor's position in the whole conversation
  std::vector<MessageRecord> messages;  // before, the anchor, after; oldest first
};

// `order` "desc" in any letter case runs newest first; anything else oldest
// first.
TextResult<MessagePage> get_messages_paginated(database::Connection& db, const std::string& conversation_uuid,
                                               std::uint64_t offset, std::uint64_t limit, const std::string& order);
// Up to `before` messages before the anchor and `after` after it; "Query
// returned no rows" when no message has that id.
TextResult<MessageContext> get_message_context(database::Connection& db, const std::string& message_uuid,
                                               std::uint64_t before, std::uint64_t after);
// The same on a connection of its own (for the history tools).
TextResult<MessageContext> get_message_context(const std::string& message_uuid, std::uint64_t before,
                                               std::uint64_t after);
// Every conversation whose root (found through parent links) is that of
// `conversation_uuid`, leaving out those excluded from history. No set order.
TextResult<std::vector<std::string>> get_conversation_thread_ids(database::Connection& db,
                                                                 const std::string& conversation_uuid);

}  // namespace zarvo::commands::conversations

template <>
struct zarvo::json::Record<zarvo::commands::conversations::MessagePage> {
  using R = zarvo::commands::conversations::MessagePage;
  static constexpr auto layout = record<R>("MessagePage", field("conversation_id", &R::conversation_id),
                                         field("total", &R::total), field("messages", &R::messages));
};

template <>
struct zarvo::json::Record<zarvo::commands::conversations::MessageContext> {
  using R = zarvo::commands::conversations::MessageContext;
  static constexpr auto layout =
      record<R>("MessageContext", field("conversation_id", &R::conversation_id), field("total", &R::total),
                field("index", &R::index), field("messages", &R::messages));
};
