/*
 * Reads a conversation's older messages from the database and turns them into finished, read-only
 * rows. The first step loads records in a fixed order and stops at the first database error; the
 * second parses the content of each record, collects text, files and blocks from it, and numbers
 * the rows as they come. That order matters twice: it gives the sequence numbers, and it decides
 * which message keeps a call id that several messages use.
 */
#include "runtime/projection/legacy_rows.h"

#include <unordered_set>

#include <fmt/format.h>

#include "runtime/projection/attachments.h"
#include "runtime/projection/block_order.h"
#include "runtime/projection/content_text.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/tool_blocks.h"

namespace zarvo::runtime::projection {
namespace cr = commands::runtime;

std::expected<std::vector<LegacyThreadMessage>, std::string> list_legacy_thread_messages(
    database::Connection& db, std::string_view conversation_id) {
  // The text is formatted once, on the first call, and kept for later ones. The uuid as last sort
  // key settles equal times, so that repeated reads give the same order.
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
      // A row that cannot be read fails the whole list; the rows gathered so far are dropped with
      // it.
      return std::unexpected(fmt::format("failed to read legacy thread {}: {}", conversation_id, row.error().text()));
    }
    out.push_back(std::move(*row));
  }
  return out;
}

json::Json parse_legacy_content(std::string_view content) {
  json::Json parts = json::Json::array();
  // Content that parses as JSON stays on this branch even if it yields no parts; the plain text
  // branch is for content that does not parse. Blank text that is no JSON gives an empty array.
  if (auto parsed = json::parse(content)) {
    for (auto& p : parse_content_parts(*parsed)) parts.push_back(std::move(p));
  } else if (!is_blank(content)) {
    parts.push_back(json::Json{{"type", "text"}, {"text", std::string(content)}});
  }
  return parts;
}

namespace {

// Older messages show a call under its call id; some services number calls
// afresh in each answer, so a later message repeating an id shows it under
// its message and place, as an answer's repeated call does.
void give_repeated_calls_ids_of_their_own(std::vector<json::Json>& blocks, std::string_view message,
                                          std::unordered_set<std::string>& shown) {
  for (auto& block : blocks) {
    if (text_of(member(block, "type")) != "tool_interaction") continue;
    auto id = text_of(member(block, "id"));
    // The first block with an id keeps it. If call_1 shows in message m1 and again in m2 at part
    // 2, the second becomes call_1:m2:2; a block without an integer part index counts as part 0.
    if (!id || shown.insert(std::string(*id)).second) continue;
    const auto part = block.find(std::string(kOrderPartIndex));
    block["id"] = fmt::format("{}:{}:{}", *id, message,
                              part != block.end() && part->is_number_integer() ? part->get<std::int64_t>() : 0);
    shown.insert(block["id"].get<std::string>());
  }
}

}  // namespace

std::vector<cr::UiMessageRowProjection> build_legacy_message_rows(const std::vector<LegacyThreadMessage>& messages) {
  std::vector<cr::UiMessageRowProjection> rows;
  rows.reserve(messages.size());
  // The context below holds a pointer to this empty map, so it must live as long as the loop.
  const WaitsByExecutionId no_waits;
  // Shared by all messages, since a repeated id is to be found across messages, not just within
  // one.
  std::unordered_set<std::string> shown_calls;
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
    give_repeated_calls_ids_of_their_own(row.blocks, m.uuid, shown_calls);
    row.sequence = n;
    row.source = cr::ThreadSummarySource::Legacy;
    row.message_id = m.uuid;
    row.updated_at = m.updated_at;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zarvo::runtime::projection
