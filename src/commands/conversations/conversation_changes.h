#pragma once
// Creating, editing and deleting conversations.
#include <functional>
#include <optional>
#include <string>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/conversation_records.h"

namespace zarvo::commands::conversations {

struct NewConversation {
  std::string name;
  std::string assistant_uuid;
  std::optional<std::string> files{};
  std::optional<std::string> uuid{};  // a new v4 UUID when none
  std::optional<std::string> parent_uuid{};
  std::optional<std::string> created_at{};  // now when none
  std::optional<std::string> updated_at{};  // now when none
};

// Stores a new conversation on the caller's connection (joining any
// transaction the caller holds) and returns it as written, without reading it
// back. An id that exists already fails on the primary key.
TextResult<ConversationRecord> insert_conversation(database::Connection& db, const NewConversation& conversation);

// The columns a change may set; an absent value leaves its column alone, so a
// field can be set but never cleared. `updated_at` always moves to now.
struct ConversationChanges {
  std::optional<std::string> name;
  std::optional<std::string> assistant_uuid;
  std::optional<std::string> files;
  std::optional<bool> is_favorite;
  std::optional<std::int64_t> favorite_order;
  std::optional<bool> exclude_from_history;
};

// Applies the changes and reads the conversation back; "Query returned no
// rows" when there is no such conversation.
TextResult<ConversationRecord> update_conversation(database::Connection& db, const std::string& uuid,
                                                   const ConversationChanges& changes);

// Replaces the active resources text; `updated_at` stays, and an unknown id
// is no error.
TextResult<void> update_conversation_resources(database::Connection& db, const std::string& uuid,
                                               const std::string& resources);

// Deletes the conversation's message events, then the conversation (its
// messages go by the foreign-key cascade). Opens no transaction.
TextResult<void> delete_conversation_rows(database::Connection& db, const std::string& uuid);
// The same in a transaction of its own, with the thread's view stamp and the
// version kept with it removed last (the deletes of its messages draw it a
// stamp again).
TextResult<void> delete_conversation(database::Connection& db, const std::string& uuid);

// Deletes a runtime thread's rows on the caller's connection, inside the
// caller's transaction (the runtime store provides it).
using ThreadRuntimeRowsDeleter =
    std::function<TextResult<std::int64_t>(database::Connection& db, const std::string& thread_id)>;

// Deletes the thread's runtime rows and the conversation with the same id in
// one transaction: on any failure nothing is deleted.
TextResult<void> delete_conversation_with_runtime_rows(const std::string& uuid,
                                                       const ThreadRuntimeRowsDeleter& delete_thread_runtime_rows);

}  // namespace zarvo::commands::conversations
