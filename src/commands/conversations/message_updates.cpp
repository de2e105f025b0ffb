/*
 * Updates message rows by uuid and, where the content is rewritten, returns the row as read back
 * on the same connection. An UPDATE that matches no row succeeds in SQL, so a missing message is
 * noticed only by that read. The plain text is set in the same statement as the content, which
 * keeps the two from being stored apart.
 */
#include "commands/conversations/message_updates.h"

#include "commands/conversations/message_creation.h"
#include "commands/conversations/message_reads.h"
#include "util/time.h"

namespace zarvo::commands::conversations {

namespace {

// The lookup reports an absent message as an empty optional; here that becomes an error, or an
// update that changed nothing would pass for a success.
TextResult<MessageRecord> read_back(database::Connection& db, const std::string& uuid) {
  auto record = get_message_by_id(db, uuid);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(no_rows_text());
  return std::move(**record);
}

}  // namespace

TextResult<MessageRecord> update_message(database::Connection& db, const UpdateMessageArgs& a) {
  auto done = db.execute(
      "UPDATE messages SET conversation_uuid = ?1, role = ?2, content = ?3, plain_text_content = ?4, "
      "assistant_uuid = ?5, provider = ?6, snippet_uuid = ?7, files = ?8, updated_at = ?9 WHERE uuid = ?10",
      a.conversation_uuid, a.role, a.content, plain_text_column(a.content), a.assistant_uuid, a.provider,
      a.snippet_uuid, a.files, util::now_rfc3339(), a.uuid);
  if (!done) return std::unexpected(done.error().text());
  return read_back(db, a.uuid);
}

TextResult<void> update_message_tokens(database::Connection& db, const std::string& uuid, std::int64_t token_count,
                                       const std::string& model_id) {
  // Leaves `updated_at` as it was, unlike the two updates that write content.
  auto done = db.execute("UPDATE messages SET token_count = ?1, model_id = ?2 WHERE uuid = ?3", token_count, model_id,
                         uuid);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

TextResult<MessageRecord> update_message_content(database::Connection& db, const std::string& uuid,
                                                 const std::string& content) {
  auto done = db.execute("UPDATE messages SET content = ?1, plain_text_content = ?2, updated_at = ?3 WHERE uuid = ?4",
                         content, plain_text_column(content), util::now_rfc3339(), uuid);
  if (!done) return std::unexpected(done.error().text());
  return read_back(db, uuid);
}

}  // namespace zarvo::commands::conversations
