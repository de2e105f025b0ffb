#include "runtime/projection/legacy_rows.h"

#include <fmt/format.h>

#include "runtime/projection/attachments.h"
#include "runtime/projection/content_text.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/tool_blocks.h"

namespace zarvo::runtime::projection {
namespace cr = commands::runtime;

std::expected<std::vector<LegacyThreadMessage>, std::string> list_legacy_thread_messages(
    database::Connection& db, std::string_view conversation_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE conversation_uuid = ?1 ORDER BY created_at ASC, updated_at ASC, uuid ASC",
      commands::conversations::MESSAGE_COLUMNS);
  auto statement = db.prepare(sql);
  if (!statement) {
    return std::unexpected(
        fmt::format("failed to prepare legacy thread read for {}: {}", conversation_id, statement.error().text()));
  }
  if (auto bound = statement->bind(1, conversation_id); !bound) {
    return std::unexpected(fmt::format("failed to query legacy thread {}: {}", conversation_id, bound.error().text()));
  }
  std::vector<LegacyThreadMessage> out;
  for (;;) {
    auto step = statement->step();
    if (!step) {
      return std::unexpected(fmt::format("failed to read legacy thread {}: {}", conversation_id, step.error().text()));
    }
    if (*step == database::StepResult::Done) break;
    auto row = commands::conversations::read_message_row(*statement);
    if (!row) {
      return std::unexpected(fmt::format("failed to read legacy thread {}: {}", conversation_id, row.error().text()));
    }
    out.push_back(std::move(*row));
  }
  return out;
}

json::Json parse_legacy_content(std::string_view content) {
  json::Json parts = json::Json::array();
  if (auto parsed = json::parse(content)) {
    for (auto& p : parse_content_parts(*parsed)) parts.push_back(std::move(p));
  } else if (!is_blank(content)) {
    parts.push_back(json::Json{{"type", "text"}, {"text", std::string(content)}});
  }
  return parts;
}

std::vector<cr::UiMessageRowProjection> build_legacy_message_rows(const std::vector<LegacyThreadMessage>& messages) {
  std::vector<cr::UiMessageRowProjection> rows;
  rows.reserve(messages.size());
  const WaitsByExecutionId no_waits;
  std::int64_t n = 0;
  for (const auto& m : messages) {
    ++n;
    const json::Json parts = parse_legacy_content(m.content);
    cr::UiMessageRowProjection row;
    row.id = m.uuid;
    row.ui_key = "legacy:" + m.uuid;
    row.role = is_blank(m.role) ? "assistant" : m.role;
    row.status = "complete";
    row.created_at = m.created_at;
    row.text = extract_message_text(parts);
    json::Json attachments = extract_tool_output_parts(parts);
    merge_legacy_attachments(attachments, m.files);
    for (auto& a : attachments) row.attachments.push_back(std::move(a));
    ContentContext ctx;
    ctx.prefix = m.uuid;
    ctx.content = &parts;
    ctx.created_at = m.created_at;
    ctx.sequence = n;
    ctx.waits = &no_waits;
    row.blocks = build_blocks_from_content(ctx);
    row.sequence = n;
    row.source = cr::ThreadSummarySource::Legacy;
    row.message_id = m.uuid;
    row.updated_at = m.updated_at;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zarvo::runtime::projection
