/*
 * Reads a conversation's messages in order as far as the chosen one, inserts a new conversation
 * row that takes the source's assistant and files, and writes the messages again under new ids.
 * Reads and writes share one immediate transaction on the caller's connection. The message lookup
 * comes first, so an unknown message ends the call before anything is written; the conversation
 * row comes before the copies, which need its uuid.
 */
#include "commands/conversations/conversation_split.h"

#include <fmt/format.h>

#include "commands/conversations/conversation_changes.h"
#include "commands/conversations/message_creation.h"
#include "util/ids.h"

namespace zarvo::commands::conversations {

namespace {

// What the fork takes over from the source's row; the other columns of the query below are not
// carried across.
struct SourceConversation {
  std::string name;
  std::string assistant_uuid;
  std::optional<std::string> files;
};

// The source's messages from the first up to and including `message_uuid`;
// none when the conversation does not hold that message.
TextResult<std::optional<std::vector<MessageRecord>>> messages_up_to(database::Connection& db,
                                                                     const std::string& conversation_uuid,
                                                                     const std::string& message_uuid) {
  // The rowid settles the order of messages that share a created_at. If A and B do and A has the
  // lower rowid, a fork at A leaves B out.
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE conversation_uuid = ?1 ORDER BY created_at ASC, rowid ASC", MESSAGE_COLUMNS);
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error().text());
  if (auto bound = statement->bind(1, conversation_uuid); !bound) return std::unexpected(bound.error().text());
  std::vector<MessageRecord> out;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().text());
    // The rows ran out before the chosen message came up. What was read so far is dropped, so a
    // wrong id cannot turn into a copy of the whole conversation.
    if (*step == database::StepResult::Done) return std::nullopt;
    auto record = read_message_row(*statement);
    if (!record) return std::unexpected(record.error().text());
    // Compared before the move below, after which the record's uuid can no longer be relied on.
    bool chosen = record->uuid == message_uuid;
    out.push_back(std::move(*record));
    if (chosen) return std::optional(std::move(out));
  }
}

}  // namespace

TextResult<SplitConversationResult> split_conversation(database::Connection& db,
                                                       const std::string& original_conversation_uuid,
                                                       const std::string& message_uuid) {
  // IMMEDIATE: the transaction reads before it writes, and a deferred one
  // would fail at its first write if another connection wrote in between.
  auto tx = database::Transaction::begin(db, database::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error().text());

  auto to_copy = messages_up_to(db, original_conversation_uuid, message_uuid);
  if (!to_copy) return std::unexpected(std::move(to_copy.error()));
  if (!*to_copy) {
    return std::unexpected(fmt::format("Message with UUID '{}' not found in conversation '{}'", message_uuid,
                                       original_conversation_uuid));
  }

  auto source = db_text(db.query_row(
      "SELECT uuid, name, assistant_uuid, files, parent_uuid, created_at, updated_at, active_resources, "
      "is_favorite, favorite_order, exclude_from_history FROM conversations WHERE uuid = ?1",
      [](const database::Statement& row) -> database::DbResult<SourceConversation> {
        // Column indexes count from 0, so 1, 2 and 3 are name, assistant_uuid and files;
        // reordering the query's columns means changing them too.
        auto name = row.get<std::string>(1);
        if (!name) return std::unexpected(name.error());
        auto assistant = row.get<std::string>(2);
        if (!assistant) return std::unexpected(assistant.error());
        auto files = row.get<std::optional<std::string>>(3);
        if (!files) return std::unexpected(files.error());
        return SourceConversation{std::move(*name), std::move(*assistant), std::move(*files)};
      },
      original_conversation_uuid));
  if (!source) return std::unexpected(std::move(source.error()));

  NewConversation fork;
  fork.name = fmt::format("Fork of '{}'", source->name);
  fork.assistant_uuid = source->assistant_uuid;
  fork.files = source->files;
  fork.parent_uuid = original_conversation_uuid;
  auto conversation = insert_conversation(db, fork);
  if (!conversation) return std::unexpected(std::move(conversation.error()));

  SplitConversationResult result;
  for (auto& original : **to_copy) {
    // The new uuid is essential: upsert_message_row updates a row whose uuid exists, so reusing
    // the original's would move that message out of the source and into the fork. Keeping the
    // original times and writing in source order keeps the copies in the same order.
    MessageUpsert copy{util::new_uuid_v4(), conversation->uuid,  original.role,         std::move(original.content),
                       original.assistant_uuid, original.provider, original.snippet_uuid, original.files,
                       original.created_at,     original.updated_at};
    auto written = upsert_message_row(db, copy);
    if (!written) return std::unexpected(std::move(written.error()));
    conversation->messages.push_back(written->uuid);
    result.messages.push_back(std::move(*written));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
  result.conversation = std::move(*conversation);
  return result;
}

}  // namespace zarvo::commands::conversations
