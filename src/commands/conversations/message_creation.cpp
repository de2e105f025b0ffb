/*
 * Stores messages in two ways: as a complete job with its own transaction, log lines and a
 * callback after the commit, or as a row write on a connection the caller already holds. Both go
 * through one insert-or-update statement and then set the conversation's updated_at. The callback
 * is shared by the whole process and guarded by a mutex; while none is set, that step is skipped.
 */
#include "commands/conversations/message_creation.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "json/errors.h"
#include "util/time.h"

namespace zarvo::commands::conversations {

namespace {

// Holds references, not copies, so the strings passed in have to outlive the write_message call it
// is built for.
struct StoredMessage {
  const std::string& uuid;
  const std::string& conversation_uuid;
  const std::string& role;
  const std::string& content;
  const std::string& assistant_uuid;
  const std::string& created_at;
  const std::string& updated_at;
  const std::optional<std::string>& provider;
  const std::optional<std::string>& snippet_uuid;
  const std::optional<std::string>& files;
  const std::optional<std::string>& model_id;
};

// One statement for every message writer. A message that exists is updated in
// place rather than replaced: REPLACE deletes the old row without running the
// delete trigger, which leaves its words in the full-text index, and gives the
// row a new rowid (its place among messages with the same created_at). Like a
// new row, the rewritten one has no token count (it counted the old content)
// and the model it is written with.
TextResult<MessageRecord> write_message(database::Connection& db, const StoredMessage& m) {
  static const std::string sql = fmt::format(
      "INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid, "
      "created_at, updated_at, provider, snippet_uuid, files, token_count, model_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12) "
      "ON CONFLICT(uuid) DO UPDATE SET conversation_uuid = excluded.conversation_uuid, role = excluded.role, "
      "content = excluded.content, plain_text_content = excluded.plain_text_content, "
      "assistant_uuid = excluded.assistant_uuid, created_at = excluded.created_at, "
      "updated_at = excluded.updated_at, provider = excluded.provider, snippet_uuid = excluded.snippet_uuid, "
      "files = excluded.files, token_count = NULL, model_id = excluded.model_id "
      "RETURNING {}",
      MESSAGE_COLUMNS);
  // Worked out from the content on each write, so an update in place cannot leave the old
  // message's plain text behind.
  auto plain = plain_text_column(m.content);
  // The arguments after the row reader follow the order of ?1 to ?12; token_count has no
  // parameter, being a literal NULL in the statement.
  return db_text(db.query_row(sql, read_message_row, m.uuid, m.conversation_uuid, m.role, m.content, plain,
                              m.assistant_uuid, m.created_at, m.updated_at, m.provider, m.snippet_uuid, m.files,
                              m.model_id));
}

// Sets the conversation's last change to `when`. A new message does this
// through the insert trigger; a message updated in place needs it said.
TextResult<void> touch_conversation(database::Connection& db, const std::string& conversation_uuid,
                                    const std::string& when) {
  auto done = db.execute("UPDATE conversations SET updated_at = ?1 WHERE uuid = ?2", when, conversation_uuid);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

std::mutex projection_mutex;
ThreadProjectionUpdate projection_update;

// Returns a copy so that the lock is released before the callback runs. Calling it under the lock
// would deadlock if it called set_thread_projection_update itself.
ThreadProjectionUpdate current_projection_update() {
  std::lock_guard lock(projection_mutex);
  return projection_update;
}

// Keeps a missing value apart from an empty string in the log: the first prints None, the second
// Some with empty content.
std::string render_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", json::debug_quoted(*value)) : std::string("None");
}

}  // namespace

void set_thread_projection_update(ThreadProjectionUpdate update) {
  std::lock_guard lock(projection_mutex);
  projection_update = std::move(update);
}

// Picks the largest unit that fits and drops trailing zeros from the fraction: 1500000 ns gives 1
// whole ms and the remainder 500000, so "1.5ms". A negative duration counts as 0.
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "\u00B5s"}, {1, 0, "ns"}};
  for (const auto& unit : units) {
    // The last unit is exempt from the size test so that 0 still finds one and prints "0ns".
    if (nanos < unit.size && unit.size != 1) continue;
    std::string text = std::to_string(nanos / unit.size);
    if (unit.digits > 0) {
      // Padding keeps the zeros that lead the fraction: 1050 ns leaves 50, which becomes "050" and
      // then "05", giving "1.05µs" instead of "1.5µs".
      auto fraction = fmt::format("{:0{}}", nanos % unit.size, unit.digits);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      // A remainder of 0 is trimmed away entirely, so 2000 ns prints as "2µs" with no decimal
      // point.
      if (!fraction.empty()) text += "." + fraction;
    }
    return text + unit.name;
  }
  return "0ns";
}

TextResult<MessageRecord> insert_message_and_notify(framework::AppHandle& app, const NewMessage& message) {
  std::printf("[DB] Creating message async: %s with model: %s\n", message.uuid.c_str(),
              render_optional(message.model_id).c_str());
  std::fflush(stdout);
  auto started = std::chrono::steady_clock::now();

  // The message row and the conversation's new time are committed together or not at all. The job
  // refers to the caller's message without copying it, which relies on run_blocking handing back
  // the result only once the job has ended.
  auto result = run_blocking(app, [&message]() -> TextResult<MessageRecord> {
    return with_app_db([&](database::Connection& db) -> TextResult<MessageRecord> {
      auto tx = database::Transaction::begin(db, database::TransactionMode::Immediate);
      if (!tx) return std::unexpected(tx.error().text());
      auto record = write_message(db, StoredMessage{message.uuid, message.conversation_uuid, message.role,
                                                    message.content, message.assistant_uuid, message.created_at,
                                                    message.updated_at, message.provider, message.snippet_uuid,
                                                    message.files, message.model_id});
      if (!record) return record;
      // The conversation takes the message's created_at here, whereas upsert_message_row passes
      // updated_at.
      if (auto touched = touch_conversation(db, message.conversation_uuid, message.created_at); !touched) {
        return std::unexpected(touched.error());
      }
      if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
      return record;
    });
  });

  std::printf("[DB] Message created async in %s: %s\n",
              format_elapsed(std::chrono::steady_clock::now() - started).c_str(), message.uuid.c_str());
  std::fflush(stdout);

  // Runs after the commit, so a callback that reads the database can find the new row. A failed
  // write notifies nobody.
  if (result) {
    if (auto update = current_projection_update()) {
      // A callback error is logged and goes no further: the message is already stored, so the
      // caller still gets its record.
      if (auto sent = update(app, message.conversation_uuid, false); !sent) {
        std::fprintf(stderr, "[runtime-projection] failed to emit legacy message update thread=%s: %s\n",
                     message.conversation_uuid.c_str(), sent.error().c_str());
      }
    }
  }
  return result;
}

// Opens no transaction, so a caller that needs several writes to stand or fall together, as
// split_conversation does, has to hold one. Missing times are filled from a single clock reading,
// which makes them equal. Rewriting an existing message without a created_at therefore gives it a
// new one and can change its place in the conversation.
TextResult<MessageRecord> upsert_message_row(database::Connection& db, const MessageUpsert& message) {
  auto now = util::now_rfc3339();
  const std::string& created_at = message.created_at ? *message.created_at : now;
  const std::string& updated_at = message.updated_at ? *message.updated_at : now;
  // StoredMessage needs an object to refer to even for no model; the stored model_id becomes NULL,
  // also on a message that had one.
  static const std::optional<std::string> no_model;
  auto record = write_message(db, StoredMessage{message.uuid, message.conversation_uuid, message.role,
                                                message.content, message.assistant_uuid, created_at, updated_at,
                                                message.provider, message.snippet_uuid, message.files, no_model});
  if (!record) return record;
  if (auto touched = touch_conversation(db, message.conversation_uuid, updated_at); !touched) {
    return std::unexpected(touched.error());
  }
  return record;
}

}  // namespace zarvo::commands::conversations
