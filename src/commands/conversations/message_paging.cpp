/*
 * Reads slices of a conversation's messages, by offset or around one message, and groups
 * conversations by the root of their parent links. Both message readers rely on the same total
 * order, in which the row id settles equal timestamps, so a row has one fixed place as long as the
 * table does not change. Each reader runs several statements and opens no transaction, so its
 * total, index and rows agree only if nothing is written in between or the caller holds a
 * transaction. The first failing step ends a read with its error text, and no partial result is
 * returned.
 */
#include "commands/conversations/message_paging.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "util/text.h"

namespace zarvo::commands::conversations {

namespace {

TextResult<std::int64_t> count_messages(database::Connection& db, const std::string& conversation_uuid) {
  return db_text(db.query_row(
      "SELECT COUNT(*) FROM messages WHERE conversation_uuid = ?1",
      [](const database::Statement& row) { return row.get<std::int64_t>(0); }, conversation_uuid));
}

// The place of the message a window is built around: its conversation limits the queries, and the
// timestamp with the row id splits the other messages into earlier and later ones.
struct Anchor {
  std::string conversation_uuid;
  std::string created_at;
  std::int64_t rowid = 0;
};

}  // namespace

TextResult<MessagePage> get_messages_paginated(database::Connection& db, const std::string& conversation_uuid,
                                               std::uint64_t offset, std::uint64_t limit, const std::string& order) {
  static const std::string ascending = fmt::format(
      "SELECT {} FROM messages WHERE conversation_uuid = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2 OFFSET ?3",
      MESSAGE_COLUMNS);
  // Both keys are reversed, which makes this the exact mirror of the ascending order. Reversing
  // created_at alone would leave messages with equal timestamps oldest first.
  static const std::string descending = fmt::format(
      "SELECT {} FROM messages WHERE conversation_uuid = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2 OFFSET ?3",
      MESSAGE_COLUMNS);
  // The total covers the whole conversation whatever the limit and offset, so a page past the end
  // is an empty list with the full total.
  auto total = count_messages(db, conversation_uuid);
  if (!total) return std::unexpected(std::move(total.error()));
  // The argument only picks one of two fixed statements; its text never becomes part of the SQL.
  bool desc = util::to_lower_unicode(order) == "desc";
  auto messages =
      read_message_rows(db, desc ? descending : ascending, conversation_uuid, to_sql_count(limit), to_sql_count(offset));
  if (!messages) return std::unexpected(std::move(messages.error()));
  return MessagePage{conversation_uuid, *total, std::move(*messages)};
}

TextResult<MessageContext> get_message_context(database::Connection& db, const std::string& message_uuid,
                                               std::uint64_t before, std::uint64_t after) {
  // Runs backwards from the anchor so that LIMIT keeps the nearest messages and not the oldest
  // ones. The row id test divides messages that share the anchor's timestamp: with row ids 4, 5
  // and 6 at the same time and the anchor at 5, row 4 falls here and row 6 into the following
  // query.
  static const std::string preceding = fmt::format(
      "SELECT {} FROM messages WHERE conversation_uuid = ?1 AND (created_at < ?2 OR (created_at = ?2 AND rowid < ?3)) "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?4",
      MESSAGE_COLUMNS);
  static const std::string anchor_row = fmt::format("SELECT {} FROM messages WHERE uuid = ?1", MESSAGE_COLUMNS);
  static const std::string following = fmt::format(
      "SELECT {} FROM messages WHERE conversation_uuid = ?1 AND (created_at > ?2 OR (created_at = ?2 AND rowid > ?3)) "
      "ORDER BY created_at ASC, rowid ASC LIMIT ?4",
      MESSAGE_COLUMNS);

  auto anchor = db_text(db.query_row(
      "SELECT conversation_uuid, created_at, rowid FROM messages WHERE uuid = ?1",
      [](const database::Statement& row) -> database::DbResult<Anchor> {
        Anchor a;
        auto conversation = row.get<std::string>(0);
        if (!conversation) return std::unexpected(conversation.error());
        auto created = row.get<std::string>(1);
        if (!created) return std::unexpected(created.error());
        auto rowid = row.get<std::int64_t>(2);
        if (!rowid) return std::unexpected(rowid.error());
        return Anchor{std::move(*conversation), std::move(*created), *rowid};
      },
      message_uuid));
  if (!anchor) return std::unexpected(std::move(anchor.error()));

  auto total = count_messages(db, anchor->conversation_uuid);
  if (!total) return std::unexpected(std::move(total.error()));
  // Counts with the condition of the preceding query but without its limit, which gives a
  // zero-based position in the conversation. With 7 earlier messages and `before` at 2, the index
  // is 7 although the anchor is at position 2 of the returned list.
  auto index = db_text(db.query_row(
      "SELECT COUNT(*) FROM messages WHERE conversation_uuid = ?1 AND (created_at < ?2 OR (created_at = ?2 AND rowid < ?3))",
      [](const database::Statement& row) { return row.get<std::int64_t>(0); }, anchor->conversation_uuid,
      anchor->created_at, anchor->rowid));
  if (!index) return std::unexpected(std::move(index.error()));

  auto messages = read_message_rows(db, preceding, anchor->conversation_uuid, anchor->created_at, anchor->rowid,
                                to_sql_count(before));
  if (!messages) return std::unexpected(std::move(messages.error()));
  // The preceding rows arrive newest first. For earlier messages 1 to 5 and `before` at 2 the
  // query gives 5, 4, and this makes it 4, 5, so that the anchor and the later rows can simply be
  // appended.
  std::reverse(messages->begin(), messages->end());
  auto self = db_text(db.query_row(anchor_row, read_message_row, message_uuid));
  if (!self) return std::unexpected(std::move(self.error()));
  messages->push_back(std::move(*self));
  auto later = read_message_rows(db, following, anchor->conversation_uuid, anchor->created_at, anchor->rowid,
                             to_sql_count(after));
  if (!later) return std::unexpected(std::move(later.error()));
  std::move(later->begin(), later->end(), std::back_inserter(*messages));
  return MessageContext{std::move(anchor->conversation_uuid), *total, *index, std::move(*messages)};
}

TextResult<MessageContext> get_message_context(const std::string& message_uuid, std::uint64_t before,
                                               std::uint64_t after) {
  return with_app_db([&](database::Connection& db) { return get_message_context(db, message_uuid, before, after); });
}

// Loads the parent links of all conversations in one scan and does the walking in memory,
// comparing each conversation's root with that of the given one. The cost therefore grows with the
// whole table, not with the size of the family.
TextResult<std::vector<std::string>> get_conversation_thread_ids(database::Connection& db,
                                                                 const std::string& conversation_uuid) {
  auto statement = db.prepare("SELECT uuid, parent_uuid, exclude_from_history FROM conversations");
  if (!statement) return std::unexpected(statement.error().text());
  std::unordered_map<std::string, std::optional<std::string>> parents;
  std::unordered_set<std::string> excluded;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) break;
    auto uuid = statement->get<std::string>(0);
    if (!uuid) return std::unexpected(uuid.error().text());
    auto parent = statement->get<std::optional<std::string>>(1);
    if (!parent) return std::unexpected(parent.error().text());
    auto exclude = statement->get<std::int64_t>(2);
    if (!exclude) return std::unexpected(exclude.error().text());
    // An excluded conversation still goes into `parents`, because walks must be able to pass
    // through it: if C's parent is the excluded B, whose parent is A, C still has the root A. This
    // copy has to be made before the next line moves the uuid away.
    if (*exclude != 0) excluded.insert(*uuid);
    parents[std::move(*uuid)] = std::move(*parent);
  }

  // Follows parent links until a conversation without a (known) parent, or
  // until the walk comes back to a conversation it has passed (a loop).
  auto root_of = [&](const std::string& start) {
    std::string current = start;
    std::unordered_set<std::string> visited;
    for (;;) {
      auto it = parents.find(current);
      // A parent id that has no row of its own is returned as the root, so conversations whose
      // common parent is gone still count as one family.
      if (it == parents.end() || !it->second) return current;
      // Without this check a loop would never end. The result is the conversation at which the
      // walk entered the loop.
      if (!visited.insert(current).second) return current;
      current = *it->second;
    }
  };

  auto target = root_of(conversation_uuid);
  std::vector<std::string> family;
  for (const auto& [uuid, parent] : parents) {
    if (excluded.contains(uuid)) continue;
    if (root_of(uuid) == target) family.push_back(uuid);
  }
  return family;
}

}  // namespace zarvo::commands::conversations

