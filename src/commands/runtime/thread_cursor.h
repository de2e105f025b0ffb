#pragma once
// The position of one row in its thread's row order, and the cursor text
// (compact JSON in standard Base64) that carries it to the page and back.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/runtime/message_row_projection.h"
#include "json/record.h"

namespace zarvo::commands::runtime {

struct ThreadRowCursor {
  std::string created_at;
  std::int64_t sequence = 0;
  std::string row_id;

  bool operator==(const ThreadRowCursor&) const = default;
};

// Errors: "failed to serialize thread row cursor: <cause>".
std::expected<std::string, std::string> encode_thread_row_cursor(const UiMessageRowProjection& row);
std::expected<std::string, std::string> encode_thread_row_cursor(const ThreadRowCursor& position);

// A row's position, for a caller that keeps positions without the rows.
ThreadRowCursor thread_row_position(const UiMessageRowProjection& row);

// Errors: "failed to decode thread row cursor: <cause>" for text that is not
// strict Base64, "failed to parse thread row cursor: <cause>" for bytes that
// are not one cursor record.
std::expected<ThreadRowCursor, std::string> decode_thread_row_cursor(std::string_view text);

// Row order: createdAt, then sequence, then id, texts compared byte by byte.
// Negative when `row` comes before the position.
int compare_row_position(const UiMessageRowProjection& row, std::string_view created_at, std::int64_t sequence,
                         std::string_view id);
bool row_is_before_cursor(const UiMessageRowProjection& row, const ThreadRowCursor& cursor);
bool position_is_before_cursor(const ThreadRowCursor& position, const ThreadRowCursor& cursor);
bool row_order_less(const UiMessageRowProjection& a, const UiMessageRowProjection& b);

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Record<commands::runtime::ThreadRowCursor> {
  using T = commands::runtime::ThreadRowCursor;
  static constexpr auto layout = record<T>("ThreadRowCursor",
      field("createdAt", &T::created_at),
      field("sequence", &T::sequence),
      field("rowId", &T::row_id));
};

}  // namespace zarvo::json
