/*
 * Removes a message with two separate statements and opens no transaction of its own, so a caller
 * that needs both or neither must hold one.
 */
#include "commands/conversations/message_deletion.h"

namespace zarvo::commands::conversations {

TextResult<void> delete_message(database::Connection& db, const std::string& uuid) {
  if (auto events = db.execute("DELETE FROM message_events WHERE message_uuid = ?1", uuid); !events) {
    return std::unexpected(events.error().text());
  }
  if (auto row = db.execute("DELETE FROM messages WHERE uuid = ?1", uuid); !row) {
    return std::unexpected(row.error().text());
  }
  return {};
}

}  // namespace zarvo::commands::conversations
