#pragma once
// Writing messages: the page's create commands (which then refresh the view
// of the conversation's runtime thread) and the upsert used by the message
// updates and the conversation split. Every writer stores the plain text of
// the content beside it, for the full-text index.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/conversation_records.h"
#include "database/message_plain_text.h"

namespace zarvo::commands::conversations {

// What every writer stores in plain_text_content: the content's plain text,
// or the empty text when the content is broken JSON.
inline std::string plain_text_column(std::string_view content) {
  return database::message_plain_text(content).value_or(std::string());
}

struct NewMessage {
  std::string uuid;
  std::string conversation_uuid;  // also the id of the conversation's runtime thread
  std::string role;
  std::string content;  // stored unchanged
  std::string status;   // accepted, then dropped: messages have no status column
  std::string assistant_uuid;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> provider;
  std::optional<std::string> snippet_uuid;
  std::optional<std::string> files;
  std::optional<std::string> model_id;
};

// Writes the message (a message with the same uuid is updated in place) and,
// once it is stored, refreshes the page's view of the conversation's thread.
// The SQL runs as one job on the blocking pool.
TextResult<MessageRecord> insert_message_and_notify(framework::AppHandle& app, const NewMessage& message);

// The message fields `upsert_message_row` writes (also the argument record
// of `upsert_message`).
struct MessageUpsert {
  std::string uuid;
  std::string conversation_uuid;
  std::string role;
  std::string content;
  std::string assistant_uuid;
  std::optional<std::string> provider;
  std::optional<std::string> snippet_uuid;
  std::optional<std::string> files;
  std::optional<std::string> created_at;  // now when none
  std::optional<std::string> updated_at;  // now when none
};

// Inserts or updates the message on the caller's connection (joining any
// transaction it holds), then sets the conversation's `updated_at` to the
// message's. Returns the row as stored.
TextResult<MessageRecord> upsert_message_row(database::Connection& db, const MessageUpsert& message);

// Refreshes what the page sees of one runtime thread after its messages
// changed; the runtime projection commands install it at start-up. Until then
// nothing is refreshed.
using ThreadProjectionUpdate =
    std::function<TextResult<void>(framework::AppHandle& app, const std::string& thread_id, bool only_subscribed)>;
void set_thread_projection_update(ThreadProjectionUpdate update);

// "2.5ms", "840.2µs", "1.000000001s": the largest unit the duration reaches,
// without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace zarvo::commands::conversations
