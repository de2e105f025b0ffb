#include "commands/runtime/thread_cursor.h"

#include "util/base64.h"

namespace zarvo::commands::runtime {

std::expected<std::string, std::string> encode_thread_row_cursor(const UiMessageRowProjection& row) {
  // Writing a cursor cannot fail: its fields are two texts and an integer.
  ThreadRowCursor cursor{row.created_at, row.sequence, row.id};
  return util::base64_encode(json::write_text(cursor));
}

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
  if (int c = std::string_view(row.created_at).compare(created_at); c != 0) return c;
  if (row.sequence != sequence) return row.sequence < sequence ? -1 : 1;
  return std::string_view(row.id).compare(id);
}

bool row_is_before_cursor(const UiMessageRowProjection& row, const ThreadRowCursor& cursor) {
  return compare_row_position(row, cursor.created_at, cursor.sequence, cursor.row_id) < 0;
}

bool row_order_less(const UiMessageRowProjection& a, const UiMessageRowProjection& b) {
  return compare_row_position(a, b.created_at, b.sequence, b.id) < 0;
}

}  // namespace zarvo::commands::runtime
