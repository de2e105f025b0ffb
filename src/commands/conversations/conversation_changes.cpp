/*
 * Inserts, edits and deletes conversation rows and hands database errors back as text. Most
 * functions work on the caller's connection and leave transactions to the caller;
 * `delete_conversation` begins its own, and `delete_conversation_with_runtime_rows` opens a
 * connection as well. Both of these go through `delete_conversation_rows`, which begins none and
 * so fits inside either transaction.
 */
#include "commands/conversations/conversation_changes.h"

#include <vector>

#include "commands/conversations/conversation_queries.h"
#include "runtime/store/thread_deletion.h"
#include "util/ids.h"
#include "util/time.h"

namespace zarvo::commands::conversations {

TextResult<ConversationRecord> insert_conversation(database::Connection& db, const NewConversation& c) {
  // The clock is read once, so both times are equal when the caller gives neither.
  auto now = util::now_rfc3339();
  ConversationRecord r;
  r.uuid = c.uuid ? *c.uuid : util::new_uuid_v4();
  r.name = c.name;
  r.assistant_uuid = c.assistant_uuid;
  r.files = c.files;
  r.parent_uuid = c.parent_uuid;
  r.created_at = c.created_at.value_or(now);
  r.updated_at = c.updated_at.value_or(now);
  // The last three values are fixed: a new conversation is no favorite, has no favorite order and
  // is not excluded from history.
  auto inserted = db.execute(
      "INSERT INTO conversations (uuid, name, assistant_uuid, files, parent_uuid, created_at, updated_at, "
      "is_favorite, favorite_order, exclude_from_history) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      r.uuid, r.name, r.assistant_uuid, r.files, r.parent_uuid, r.created_at, r.updated_at, 0, nullptr, 0);
  if (!inserted) return std::unexpected(inserted.error().text());
  return r;
}

TextResult<ConversationRecord> update_conversation(database::Connection& db, const std::string& uuid,
                                                   const ConversationChanges& changes) {
  // Each clause binds one value, in clause order; the id comes last.
  std::string sql = "UPDATE conversations SET updated_at = ?";
  // The n-th binder fills the n-th question mark, so a clause and its binder must be added
  // together. With only a name and a favorite flag set, the text is "SET updated_at = ?, name = ?,
  // is_favorite = ? WHERE uuid = ?" and four binders fill positions 1 to 4.
  std::vector<std::function<database::DbResult<void>(database::Statement&, int)>> binders;
  auto now = util::now_rfc3339();
  binders.push_back([&](database::Statement& s, int i) { return s.bind(i, now); });
  auto add_text = [&](const char* clause, const std::optional<std::string>& value) {
    if (!value) return;
    sql += clause;
    // The reference reaches the optional inside `changes`, which outlives the binders, so no text
    // is copied.
    binders.push_back([&value](database::Statement& s, int i) { return s.bind(i, *value); });
  };
  auto add_int = [&](const char* clause, std::optional<std::int64_t> value) {
    if (!value) return;
    sql += clause;
    // Copied, because `value` is a by-value parameter that is gone when `add_int` returns, before
    // the binder runs.
    binders.push_back([v = *value](database::Statement& s, int i) { return s.bind_int64(i, v); });
  };
  // Keeps absent apart from false: absent adds no clause, false writes 0.
  auto as_int = [](std::optional<bool> flag) -> std::optional<std::int64_t> {
    if (!flag) return std::nullopt;
    return *flag ? 1 : 0;
  };
  add_text(", name = ?", changes.name);
  add_text(", assistant_uuid = ?", changes.assistant_uuid);
  add_text(", files = ?", changes.files);
  add_int(", is_favorite = ?", as_int(changes.is_favorite));
  add_int(", favorite_order = ?", changes.favorite_order);
  add_int(", exclude_from_history = ?", as_int(changes.exclude_from_history));
  sql += " WHERE uuid = ?";
  binders.push_back([&uuid](database::Statement& s, int i) { return s.bind(i, uuid); });

  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error().text());
  for (std::size_t i = 0; i < binders.size(); ++i) {
    // SQLite numbers parameters from 1, the vector counts from 0.
    if (auto bound = binders[i](*statement, static_cast<int>(i) + 1); !bound) {
      return std::unexpected(bound.error().text());
    }
  }
  if (auto done = statement->run(); !done) return std::unexpected(done.error().text());

  // An UPDATE that matches no row still succeeds, so this read is what reveals an unknown id.
  auto record = get_conversation_by_id(db, uuid);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(no_rows_text());
  return std::move(**record);
}

TextResult<void> update_conversation_resources(database::Connection& db, const std::string& uuid,
                                               const std::string& resources) {
  auto done = db.execute("UPDATE conversations SET active_resources = ?1 WHERE uuid = ?2", resources, uuid);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

TextResult<void> delete_conversation_rows(database::Connection& db, const std::string& uuid) {
  // Ids first: the cascade below removes the messages, but their events have
  // no foreign key and must go by hand.
  auto select = db.prepare("SELECT uuid FROM messages WHERE conversation_uuid = ?1");
  if (!select) return std::unexpected(select.error().text());
  if (auto bound = select->bind(1, uuid); !bound) return std::unexpected(bound.error().text());
  auto ids = collect_rows<std::string>(*select, [](const database::Statement& row) { return row.get<std::string>(0); });
  if (!ids) return std::unexpected(ids.error().text());

  // Prepared once and run again for each message id.
  auto delete_events = db.prepare("DELETE FROM message_events WHERE message_uuid = ?1");
  if (!delete_events) return std::unexpected(delete_events.error().text());
  for (const auto& id : *ids) {
    // SQLite refuses to bind a statement that has run until it is reset.
    delete_events->reset();
    if (auto bound = delete_events->bind(1, id); !bound) return std::unexpected(bound.error().text());
    if (auto done = delete_events->run(); !done) return std::unexpected(done.error().text());
  }
  auto done = db.execute("DELETE FROM conversations WHERE uuid = ?1", uuid);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

TextResult<void> delete_conversation(database::Connection& db, const std::string& uuid) {
  // Immediate takes the write lock at the start, so a busy database fails here, before any row is
  // touched.
  auto tx = database::Transaction::begin(db, database::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error().text());
  // A failure below drops the guard, which rolls everything back.
  if (auto rows = delete_conversation_rows(db, uuid); !rows) return rows;
  if (auto view = runtime::store::delete_thread_view_rows(db, uuid); !view) return std::unexpected(view.error().text());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
  return {};
}

TextResult<void> delete_conversation_with_runtime_rows(const std::string& uuid,
                                                       const ThreadRuntimeRowsDeleter& delete_thread_runtime_rows) {
  // The deleter gets the same connection as the transaction. Its deletes must go through that
  // `db`; work done on another connection would not be rolled back with the rest.
  return with_app_db([&](database::Connection& db) -> TextResult<void> {
    // Deferred takes no lock yet; the first statement that needs one does, so a busy database can
    // also show up as a failure of a delete below.
    auto tx = database::Transaction::begin(db, database::TransactionMode::Deferred);
    if (!tx) return std::unexpected(tx.error().text());
    // A failure below drops the guard, which rolls everything back.
    if (auto runtime = delete_thread_runtime_rows(db, uuid); !runtime) return std::unexpected(runtime.error());
    if (auto app = delete_conversation_rows(db, uuid); !app) return app;
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
    return {};
  });
}

}  // namespace zarvo::commands::conversations
