/*
 * Orders message rows within a thread and converts a row's position to and from cursor text. A row
 * is reduced to its creation time, sequence and id, written as JSON and then Base64; decoding
 * undoes these steps in reverse. The public comparisons end in one private function, so sorting
 * and paging agree on the order.
 */
#include "commands/runtime/thread_cursor.h"

#include "util/base64.h"

namespace zarvo::commands::runtime {

namespace {

// The sign alone carries meaning, since the text comparisons may return values other than -1 and
// 1.
int compare_positions(std::string_view created_at, std::int64_t sequence, std::string_view id,
                      std::string_view other_created_at, std::int64_t other_sequence, std::string_view other_id) {
  // Text order matches time order when timestamps share one fixed-width format; "9" would sort
  // after "10".
  if (int c = created_at.compare(other_created_at); c != 0) return c;
  // Compared and not subtracted, as a 64-bit difference could overflow or lose its sign when
  // narrowed to int.
  if (sequence != other_sequence) return sequence < other_sequence ? -1 : 1;
  return id.compare(other_id);
}

}  // namespace

std::expected<std::string, std::string> encode_thread_row_cursor(const ThreadRowCursor& position) {
  // Writing a cursor cannot fail: its fields are two texts and an integer.
  return util::base64_encode(json::write_text(position));
}

std::expected<std::string, std::string> encode_thread_row_cursor(const UiMessageRowProjection& row) {
  return encode_thread_row_cursor(thread_row_position(row));
}

ThreadRowCursor thread_row_position(const UiMessageRowProjection& row) {
  return ThreadRowCursor{row.created_at, row.sequence, row.id};
}

// Each stage runs on the output of the last and the first failure returns.
std::expected<ThreadRowCursor, std::string> decode_thread_row_cursor(std::string_view text) {
  auto bytes = util::base64_decode(text);
  if (!bytes) return std::unexpected("failed to decode thread row cursor: " + bytes.error());
  auto value = json::parse_strict(*bytes);
  if (!value) return std::unexpected("failed to parse thread row cursor: " + value.error());
  auto cursor = json::read<ThreadRowCursor>(*value);
  if (!cursor) return std::unexpected("failed to parse thread row cursor: " + cursor.error());
  return std::move(*cursor);
}

int compare_row_position(const UiMessageRowProjection& row, std::string_view created_at, std::int64_t sequence,
                         std::string_view id) {
  return compare_positions(row.created_at, row.sequence, row.id, created_at, sequence, id);
}

// Strict: a position equal to the cursor is not before it, so the cursor's own row is left out.
bool position_is_before_cursor(const ThreadRowCursor& position, const ThreadRowCursor& cursor) {
  return compare_positions(position.created_at, position.sequence, position.row_id, cursor.created_at,
                           cursor.sequence, cursor.row_id) < 0;
}

bool row_is_before_cursor(const UiMessageRowProjection& row, const ThreadRowCursor& cursor) {
  return compare_row_position(row, cursor.created_at, cursor.sequence, cursor.row_id) < 0;
}

// Equal positions give false both ways, as std::sort requires of a comparator.
bool row_order_less(const UiMessageRowProjection& a, const UiMessageRowProjection& b) {
  return compare_row_position(a, b.created_at, b.sequence, b.id) < 0;
}

}  // namespace zarvo::commands::runtime
