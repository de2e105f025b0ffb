/*
 * Reads and replaces the summary and watermark columns of one conversation row, on the caller's
 * connection and with database errors turned into text.
 */
#include "commands/conversations/context_summary.h"

#include "util/time.h"

namespace zarvo::commands::conversations {

TextResult<ContextSummaryRecord> read_context_summary(database::Connection& db, const std::string& conversation_uuid) {
  return db_text(db.query_row(
      "SELECT context_summary, summary_watermark_message_uuid FROM conversations WHERE uuid = ?1",
      [](const database::Statement& row) -> database::DbResult<ContextSummaryRecord> {
        auto summary = row.get<std::optional<std::string>>(0);
        // Two layers: the outer result fails when the column can't be read, while a NULL column is
        // a success holding none.
        if (!summary) return std::unexpected(summary.error());
        auto watermark = row.get<std::optional<std::string>>(1);
        if (!watermark) return std::unexpected(watermark.error());
        return ContextSummaryRecord{std::move(*summary), std::move(*watermark)};
      },
      conversation_uuid));
}

TextResult<void> set_context_summary(database::Connection& db, const std::string& conversation_uuid,
                                     const std::optional<std::string>& summary,
                                     const std::optional<std::string>& watermark) {
  // One statement sets both columns, so a new summary never sits beside the watermark of an older
  // one.
  auto done = db.execute(
      "UPDATE conversations SET context_summary = ?1, summary_watermark_message_uuid = ?2, updated_at = ?3 "
      "WHERE uuid = ?4",
      summary, watermark, util::now_rfc3339(), conversation_uuid);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

}  // namespace zarvo::commands::conversations
