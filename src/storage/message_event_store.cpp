/*
 * Keeps each message's events as serialized rows in the message_events table. On the way in, an
 * event is copied, trimmed, serialized and upserted; on the way out, rows are selected by seq and
 * parsed back one by one. The row functions report a DbError, while the event functions above them
 * log failures and return plain text. Writes run inside retry_on_busy, so their lambdas may run
 * more than once and must start afresh each time; the selects run once. No state is shared between
 * calls apart from the database and the dev log.
 */
#include "storage/message_event_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "database/app_database.h"
#include "database/sqlite_connection.h"
#include "database/transaction.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "util/text.h"

namespace zarvo::storage {

using database::Connection;
using database::DbError;
using database::open_app_db_connection;
using database::retry_on_busy;
using database::Statement;
using database::StepResult;
using json::Json;

namespace {

// SQLite accepts this ON CONFLICT target only if the table has a unique index or primary key on
// exactly (message_uuid, seq).
constexpr const char* UPSERT_SQL =
    "INSERT INTO message_events (message_uuid, seq, event_type, timestamp, payload) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(message_uuid, seq) DO UPDATE SET event_type = excluded.event_type, "
    "timestamp = excluded.timestamp, payload = excluded.payload";

// Counts bytes of the original text; the truncation suffix comes on top of it.
constexpr std::size_t PREVIEW_MAX_BYTES = 500;

void log_storage(dev_logger::DevLogLevel level, std::string title, std::optional<std::string> payload = {}) {
  auto entry = dev_logger::new_dev_log_entry_owned(level, dev_logger::DevLogCategory::Storage, std::move(title),
                                                   dev_logger::dev_log_elapsed_ms());
  entry.payload = std::move(payload);
  dev_logger::push_dev_log_entry(std::move(entry));
}

// ---- trimming ----

std::optional<std::string> trim_text(const std::optional<std::string>& text) {
  // An absent text stays absent. The limit is inclusive: 32768 characters are kept, 32769 become
  // the marker.
  if (!text) return text;
  auto chars = util::utf8_char_count(*text);
  if (chars > TRIM_TEXT_MAX_CHARS) return omitted_marker(chars);
  return text;
}

// Compares whole keys, and the caller must have lowered the case first: "blobUrl" matches once it
// is "bloburl", but "dataUrl" does not match.
bool is_encoded_data_key(std::string_view lower_key) {
  return lower_key == "data" || lower_key == "base64" || lower_key == "bloburl" || lower_key == "base64content";
}

// `key` is the object key the value sits under, or null for array elements
// and the event field itself.
Json trim_json(const Json& value, const std::string* key) {
  // Three rules apply to a string, in this order. Over 32768 characters it is replaced whatever
  // its key; under an encoded-data key it is replaced at any length, even when empty; under
  // "content" it is replaced above 4096 characters. So 5000 characters become the marker under
  // "content" but are kept under "text".
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    auto chars = util::utf8_char_count(text);
    if (chars > TRIM_TEXT_MAX_CHARS) return omitted_marker(chars);
    if (key != nullptr) {
      auto lower = util::to_lower_unicode(*key);
      if (is_encoded_data_key(lower)) return omitted_marker(chars);
      if (lower == "content" && chars > TRIM_CONTENT_MAX_CHARS) return omitted_marker(chars);
    }
    return value;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Elements do not inherit the array's key: {"data": "abc"} becomes a marker with length 3,
    // while {"data": ["abc"]} keeps "abc". Objects inside the array are still checked by their own
    // keys.
    for (const auto& element : value) out.push_back(trim_json(element, nullptr));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Keys are copied unchanged and only values are trimmed, so the stored object keeps its shape
    // at every depth.
    for (const auto& [k, element] : value.items()) out[k] = trim_json(element, &k);
    return out;
  }
  // Numbers, booleans and null have nothing to shorten.
  return value;
}

Json trim_json(const Json& value) { return trim_json(value, nullptr); }

// Visitor that edits the event variant in place, so it must run on a copy. Each overload names the
// fields of one event type that may grow large; for those types the non-template overload wins
// over the catch-all at the end.
struct Trimmer {
  void operator()(database::ToolCallEvent& e) const { e.input = trim_json(e.input); }
  void operator()(database::ToolResultEvent& e) const { e.output = trim_json(e.output); }
  void operator()(database::ConfirmationRequestEvent& e) const { e.input = trim_json(e.input); }
  void operator()(database::RemoteActionRequestEvent& e) const { e.payload = trim_json(e.payload); }
  void operator()(database::RemoteActionResponseEvent& e) const { e.data = trim_json(e.data); }
  void operator()(database::PythonExecutionRequestEvent& e) const {
    // Empty content stays empty, so a marker here means that there was something to leave out.
    for (auto& file : e.files) {
      // Bytes, not characters: Base64 text is ASCII anyway.
      if (!file.base64_content.empty()) file.base64_content = omitted_marker(file.base64_content.size());
    }
  }
  void operator()(database::PythonExecutionResponseEvent& e) const {
    e.stdout_text = trim_text(e.stdout_text);
    e.stderr_text = trim_text(e.stderr_text);
    e.error = trim_text(e.error);
    if (e.result) e.result = trim_json(*e.result);
    for (auto& file : e.output_files) {
      // Output files lose their content and blob URL entirely instead of getting a marker; the
      // file entry itself remains in the list.
      file.content.reset();
      file.blob_url.reset();
    }
  }
  void operator()(database::ErrorEvent& e) const {
    if (e.context) e.context = trim_json(*e.context);
  }
  // Accepts the remaining event types unchanged. A new event type with large fields compiles
  // without an overload of its own and is then stored at full size.
  template <class Other>
  void operator()(Other&) const {}
};

// The first `max` bytes of `text`, never splitting a character.
std::string payload_preview(std::string_view text) {
  if (text.size() <= PREVIEW_MAX_BYTES) return std::string(text);
  // text[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte (10xxxxxx), the
  // cut moves back to the lead byte of that character. For a three-byte character at bytes 499 to
  // 501, cut goes from 500 to 499 and the whole character is left out.
  std::size_t cut = PREVIEW_MAX_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...[truncated]";
}

DbResult<void> upsert_on(Connection& connection, std::string_view message_id, std::int64_t seq,
                         std::string_view event_type, std::int64_t timestamp, std::string_view payload) {
  auto changed = connection.execute(UPSERT_SQL, message_id, seq, event_type, timestamp, payload);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace

// The wording always says "chars", though the Python input files pass a byte count. Trimming twice
// is not neutral: a marker under a key such as "data" would itself be replaced, and the original
// length lost.
std::string omitted_marker(std::size_t length) {
  return fmt::format("[omitted from persisted event; original length {} chars]", length);
}

MessageEvent trim_event_for_storage(const MessageEvent& event) {
  // The caller's event keeps its full texts; only this copy is cut down.
  MessageEvent copy = event;
  std::visit(Trimmer{}, copy.event);
  return copy;
}

// ---- rows ----

DbResult<void> upsert_message_event_row(std::string_view message_id, std::int64_t seq, std::string_view event_type,
                                        std::int64_t timestamp, std::string_view payload) {
  // Opening the connection is part of the retried work, so a new attempt does not reuse the
  // connection of the failed one.
  return retry_on_busy([&]() -> DbResult<void> {
    auto connection = open_app_db_connection();
    if (!connection) return std::unexpected(connection.error());
    return upsert_on(*connection, message_id, seq, event_type, timestamp, payload);
  });
}

DbResult<std::vector<MessageEventRow>> select_message_event_rows(std::string_view message_id) {
  auto connection = open_app_db_connection();
  if (!connection) return std::unexpected(connection.error());
  auto select = connection->prepare(
      "SELECT id, message_uuid, seq, event_type, timestamp, payload FROM message_events WHERE message_uuid = ?1 "
      "ORDER BY seq ASC");
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind(1, message_id); !bound) return std::unexpected(bound.error());
  std::vector<MessageEventRow> rows;
  while (true) {
    auto step = select->step();
    if (!step) return std::unexpected(step.error());
    // A message without events gives an empty vector, not an error.
    if (*step == StepResult::Done) return rows;
    MessageEventRow row;
    // Result columns count from 0 in the order of the SELECT list, while bind parameters count
    // from 1. Reordering the SELECT means changing these indexes too.
    auto id = select->get<std::int64_t>(0);
    auto uuid = select->get<std::string>(1);
    auto seq = select->get<std::int64_t>(2);
    auto type = select->get<std::string>(3);
    auto timestamp = select->get<std::int64_t>(4);
    auto payload = select->get<std::string>(5);
    // The first column that could not be read ends the whole select with its error, before any
    // value is dereferenced below. Rows already collected are discarded.
    for (const DbError* error : {id ? nullptr : &id.error(), uuid ? nullptr : &uuid.error(),
                                 seq ? nullptr : &seq.error(), type ? nullptr : &type.error(),
                                 timestamp ? nullptr : &timestamp.error(), payload ? nullptr : &payload.error()}) {
      if (error != nullptr) return std::unexpected(*error);
    }
    // Aggregate initialization: the values must follow the field order of MessageEventRow.
    rows.push_back({*id, std::move(*uuid), *seq, std::move(*type), *timestamp, std::move(*payload)});
  }
}

DbResult<std::size_t> delete_message_event_rows(std::string_view message_id) {
  return retry_on_busy([&]() -> DbResult<std::size_t> {
    auto connection = open_app_db_connection();
    if (!connection) return std::unexpected(connection.error());
    auto changed = connection->execute("DELETE FROM message_events WHERE message_uuid = ?1", message_id);
    if (!changed) return std::unexpected(changed.error());
    return static_cast<std::size_t>(*changed);
  });
}

DbResult<std::vector<std::string>> list_message_ids_with_events(std::string_view conversation_id) {
  auto connection = open_app_db_connection();
  if (!connection) return std::unexpected(connection.error());
  // The join yields a message once per event, and DISTINCT folds those into one id. Event rows
  // whose message is not in the messages table are not listed. The rowid settles the order of
  // messages with the same created_at.
  auto select = connection->prepare(
      "SELECT DISTINCT m.uuid FROM messages m INNER JOIN message_events e ON e.message_uuid = m.uuid "
      "WHERE m.conversation_uuid = ?1 ORDER BY m.created_at ASC, m.rowid ASC");
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind(1, conversation_id); !bound) return std::unexpected(bound.error());
  std::vector<std::string> ids;
  while (true) {
    auto step = select->step();
    if (!step) return std::unexpected(step.error());
    if (*step == StepResult::Done) return ids;
    auto id = select->get<std::string>(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
}

// ---- events ----

std::expected<void, std::string> append_message_event(std::string_view message_id, const MessageEvent& event) {
  // The seq is the caller's own: appending a second event with the same seq replaces the first.
  auto kind = event.kind_name();
  const auto& base = event.base();
  // Writing an event cannot fail: every value it holds has a JSON form.
  auto payload = database::write_message_event(trim_event_for_storage(event));
  // Logged before the write, so a failed append leaves this entry followed by the error entry.
  log_storage(dev_logger::DevLogLevel::Debug,
              fmt::format("[EventStore] Appending event type='{}' seq={} for message='{}' (payload_len={})", kind,
                          base.seq, message_id, payload.size()));
  // The column is a signed 64-bit integer; seq keeps its bits.
  auto stored = upsert_message_event_row(message_id, static_cast<std::int64_t>(base.seq), kind, base.timestamp, payload);
  if (!stored) {
    auto text = stored.error().text();
    log_storage(dev_logger::DevLogLevel::Error,
                fmt::format("[EventStore] Failed to store event for message='{}': {}", message_id, text));
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<std::uint64_t, std::string> append_message_event_with_next_seq(std::string_view message_id,
                                                                             MessageEvent& event) {
  auto kind = event.kind_name();
  // Trimming does not depend on the database, so it is done once, ahead of the retries and outside
  // the write lock.
  auto trimmed = trim_event_for_storage(event);
  // Lives outside the lambda so that the number chosen by the last attempt is still there after
  // the commit.
  std::uint64_t seq = 0;
  auto stored = retry_on_busy([&]() -> DbResult<void> {
    auto connection = open_app_db_connection();
    if (!connection) return std::unexpected(connection.error());
    // IMMEDIATE: the seq read and the insert happen under one write lock.
    auto tx = database::Transaction::begin(*connection, database::TransactionMode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    // MAX over no rows is NULL, which COALESCE turns into 0. Gaps are not filled: stored seqs 0, 1
    // and 4 give 5. The number is read again on each attempt, since another writer may have taken
    // the earlier one.
    auto next = connection->query_row(
        "SELECT COALESCE(MAX(seq) + 1, 0) FROM message_events WHERE message_uuid = ?1",
        [](const Statement& row) { return row.get<std::int64_t>(0); }, message_id);
    if (!next) return std::unexpected(next.error());
    seq = static_cast<std::uint64_t>(std::max<std::int64_t>(*next, 0));
    // Must precede the serialization, which would otherwise work from the event's old seq.
    trimmed.base().seq = seq;
    auto payload = database::write_message_event(trimmed);
    log_storage(dev_logger::DevLogLevel::Debug,
                fmt::format("[EventStore] Appending event type='{}' seq={} for message='{}' (payload_len={})", kind,
                            seq, message_id, payload.size()));
    if (auto r = upsert_on(*connection, message_id, *next, kind, trimmed.base().timestamp, payload); !r) return r;
    // Nothing counts as stored until this succeeds, and a commit error goes back to retry_on_busy
    // like the other errors.
    return tx->commit();
  });
  if (!stored) {
    auto text = stored.error().text();
    log_storage(dev_logger::DevLogLevel::Error,
                fmt::format("[EventStore] Failed to store event for message='{}': {}", message_id, text));
    return std::unexpected(std::move(text));
  }
  // Changed only after the commit: on failure the caller's event keeps the seq it came with.
  event.base().seq = seq;
  return seq;
}

std::expected<std::vector<MessageEvent>, std::string> fetch_message_events(std::string_view message_id) {
  auto rows = select_message_event_rows(message_id);
  if (!rows) {
    auto text = rows.error().text();
    log_storage(dev_logger::DevLogLevel::Error,
                fmt::format("[EventStore] Failed to fetch events for message='{}': {}", message_id, text));
    return std::unexpected(std::move(text));
  }
  // Counts rows, not parsed events, so it can exceed the number of events returned.
  log_storage(dev_logger::DevLogLevel::Info,
              fmt::format("[EventStore] Loading {} events for message='{}'", rows->size(), message_id));
  std::vector<MessageEvent> events;
  events.reserve(rows->size());
  std::vector<std::string> failures;
  // The index in the messages below is the position in the result, not the seq: rows with seq 3
  // and 7 are reported as #0 and #1.
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& payload = (*rows)[i].payload;
    auto event = database::read_message_event(payload);
    if (event) {
      events.push_back(std::move(*event));
      continue;
    }
    log_storage(dev_logger::DevLogLevel::Error,
                fmt::format("[EventStore] PARSE ERROR for message='{}' event #{}: {}", message_id, i, event.error()),
                payload_preview(payload));
    failures.push_back(fmt::format("Event #{}: {}", i, event.error()));
  }
  if (!failures.empty()) {
    log_storage(dev_logger::DevLogLevel::Error,
                fmt::format("[EventStore] {} events failed to parse for message='{}'. Successfully loaded: {}",
                            failures.size(), message_id, events.size()));
    // Partial loss still succeeds: with one bad row out of three, two events are returned. With
    // two rows that both fail, the caller gets "Failed to parse 2 event(s): " and both reasons.
    // Having no rows is not a failure and returns an empty list.
    if (events.empty()) {
      return std::unexpected(fmt::format("Failed to parse {} event(s): {}", failures.size(), fmt::join(failures, "; ")));
    }
  }
  return events;
}

}  // namespace zarvo::storage
