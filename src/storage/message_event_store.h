#pragma once
// The per-message event log: one row of message_events per (message, seq),
// holding a trimmed copy of the event (long texts and embedded file contents
// replaced by a marker). Every operation opens its own connection.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "database/db_error.h"
#include "database/message_events.h"

namespace zarvo::storage {

using database::DbResult;
using database::MessageEvent;

struct MessageEventRow {
  std::int64_t id = 0;
  std::string message_uuid;
  std::int64_t seq = 0;
  std::string event_type;
  std::int64_t timestamp = 0;
  std::string payload;
};

// ---- rows ----

// Insert, or replace the event type, timestamp and payload of the row with
// the same (message, seq); the row keeps its id.
DbResult<void> upsert_message_event_row(std::string_view message_id, std::int64_t seq, std::string_view event_type,
                                        std::int64_t timestamp, std::string_view payload);
// The message's rows in ascending seq.
DbResult<std::vector<MessageEventRow>> select_message_event_rows(std::string_view message_id);
// Number of rows deleted.
DbResult<std::size_t> delete_message_event_rows(std::string_view message_id);
// Ids of the conversation's messages that have stored events, oldest first.
DbResult<std::vector<std::string>> list_message_ids_with_events(std::string_view conversation_id);

// ---- events ----

inline constexpr std::size_t TRIM_TEXT_MAX_CHARS = 32768;
inline constexpr std::size_t TRIM_CONTENT_MAX_CHARS = 4096;

// "[omitted from persisted event; original length {} chars]"
std::string omitted_marker(std::size_t length);

// A copy of `event` with long texts and encoded data replaced by the marker.
MessageEvent trim_event_for_storage(const MessageEvent& event);

std::expected<void, std::string> append_message_event(std::string_view message_id, const MessageEvent& event);

// Stores `event` with the seq after the highest one stored for the message (0
// for none), chosen and written in one write transaction, so that it never
// replaces an earlier event of that message. Sets `event`'s seq to the value
// used and returns it. For writers that do not own the message's numbering
// (the Python execution events).
std::expected<std::uint64_t, std::string> append_message_event_with_next_seq(std::string_view message_id,
                                                                             MessageEvent& event);

// The message's events in ascending seq; rows that no longer read are skipped
// (and logged) unless none reads.
std::expected<std::vector<MessageEvent>, std::string> fetch_message_events(std::string_view message_id);

}  // namespace zarvo::storage
