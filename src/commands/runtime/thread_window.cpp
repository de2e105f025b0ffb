#include "commands/runtime/thread_window.h"

#include <algorithm>

#include "commands/runtime/thread_cursor.h"

namespace zarvo::commands::runtime {

std::expected<ThreadWindowProjection, std::string> cut_thread_window(ThreadProjection projection,
                                                                     std::optional<std::string_view> before_cursor,
                                                                     std::optional<std::int64_t> limit) {
  std::optional<ThreadRowCursor> cursor;
  if (before_cursor) {
    auto decoded = decode_thread_row_cursor(*before_cursor);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    cursor = std::move(*decoded);
  }
  auto& rows = projection.rows;
  std::stable_sort(rows.begin(), rows.end(), row_order_less);
  if (cursor) {
    // Sorted rows: those before the cursor form a prefix.
    auto end = std::partition_point(rows.begin(), rows.end(),
                                    [&](const UiMessageRowProjection& row) { return row_is_before_cursor(row, *cursor); });
    rows.erase(end, rows.end());
  }
  const auto wanted = static_cast<std::size_t>(
      std::clamp<std::int64_t>(limit.value_or(kDefaultThreadWindowLimit), 1, kMaxThreadWindowLimit));
  const bool has_older = rows.size() > wanted;
  if (has_older) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(wanted));

  ThreadWindowProjection window;
  if (!rows.empty()) {
    auto oldest = encode_thread_row_cursor(rows.front());
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    auto newest = encode_thread_row_cursor(rows.back());
    if (!newest) return std::unexpected(std::move(newest.error()));
    window.oldest_cursor = std::move(*oldest);
    window.newest_cursor = std::move(*newest);
  }
  projection.id = std::string(kThreadWindowIdPrefix) + projection.thread_id;
  projection.kind = std::string(kThreadWindowKind);
  window.projection = std::move(projection);
  window.has_older = has_older;
  return window;
}

}  // namespace zarvo::commands::runtime
