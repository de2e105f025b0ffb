#pragma once
// A conversation's context summary: a text and the id of the last message it
// covers (its watermark). Only stored and returned.
#include <optional>
#include <string>

#include "commands/conversations/app_db_job.h"
#include "json/record.h"

namespace zarvo::commands::conversations {

struct ContextSummaryRecord {
  std::optional<std::string> context_summary;
  std::optional<std::string> summary_watermark_message_uuid;
};

// "Query returned no rows" when there is no such conversation.
TextResult<ContextSummaryRecord> read_context_summary(database::Connection& db, const std::string& conversation_uuid);
// Replaces both values (none stores NULL) and moves `updated_at` to now; an
// unknown conversation changes nothing and is no error.
TextResult<void> set_context_summary(database::Connection& db, const std::string& conversation_uuid,
                                     const std::optional<std::string>& summary,
                                     const std::optional<std::string>& watermark);

}  // namespace zarvo::commands::conversations

template <>
struct zarvo::json::Record<zarvo::commands::conversations::ContextSummaryRecord> {
  using R = zarvo::commands::conversations::ContextSummaryRecord;
  static constexpr auto layout =
      record<R>("ContextSummaryRecord", field("context_summary", &R::context_summary),
                field("summary_watermark_message_uuid", &R::summary_watermark_message_uuid));
};
