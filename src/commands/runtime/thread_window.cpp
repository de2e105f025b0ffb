/*
 * Cuts a thread's sorted rows down to one page ending just before a cursor. `cut_thread_window`
 * decodes the cursor, sorts, counts the rows before it, lets `thread_window_range` turn that count
 * into positions and erases the rest; `assemble_thread_window` then labels the page and encodes
 * its end cursors. The order matters: the search needs sorted rows, and the end cursors need the
 * rows already cut.
 */
#include "commands/runtime/thread_window.h"

#include <algorithm>

#include "commands/runtime/thread_cursor.h"

namespace zarvo::commands::runtime {
namespace {

void sort_thread_window_rows(std::vector<UiMessageRowProjection>& rows) {
  // The builder's rows mostly come in this order already: a sort would still
  // move every row through its buffer.
  if (std::is_sorted(rows.begin(), rows.end(), row_order_less)) return;
  // Stable, so rows that compare equal keep the order they came in.
  std::stable_sort(rows.begin(), rows.end(), row_order_less);
}

std::expected<ThreadWindowProjection, std::string> assemble_thread_window(ThreadProjection projection,
                                                                          bool has_older) {
  const auto& rows = projection.rows;
  ThreadWindowProjection window;
  if (!rows.empty()) {
    // Front and back are the oldest and newest row only because the caller has sorted and cut. An
    // empty page skips this and leaves both cursors empty.
    auto oldest = encode_thread_row_cursor(rows.front());
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    auto newest = encode_thread_row_cursor(rows.back());
    if (!newest) return std::unexpected(std::move(newest.error()));
    window.oldest_cursor = std::move(*oldest);
    window.newest_cursor = std::move(*newest);
  }
  projection.id = std::string(kThreadWindowIdPrefix) + projection.thread_id;
  projection.kind = std::string(kThreadWindowKind);
  // `rows` refers into `projection`, so it may not be read after this move.
  window.projection = std::move(projection);
  window.has_older = has_older;
  return window;
}

}  // namespace

std::size_t thread_window_limit(std::optional<std::int64_t> limit) {
  // Clamped while still signed: -5 becomes 1, where a cast first would give a huge count. 0 also
  // gives 1, and 500 gives 200.
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(limit.value_or(kDefaultThreadWindowLimit), 1, kMaxThreadWindowLimit));
}

ThreadWindowRange thread_window_range(std::size_t before, std::optional<std::int64_t> limit) {
  const auto wanted = thread_window_limit(limit);
  const bool has_older = before > wanted;
  // Testing first keeps the unsigned subtraction from wrapping. With 120 rows before the cursor
  // and no limit the window is [70, 120) with older rows left; with 30 it is [0, 30) without.
  return ThreadWindowRange{has_older ? before - wanted : 0, before, has_older};
}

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
  sort_thread_window_rows(rows);
  auto end = rows.end();
  // Sorted rows: those before the cursor form a prefix.
  if (cursor) {
    end = std::partition_point(rows.begin(), rows.end(),
                               [&](const UiMessageRowProjection& row) { return row_is_before_cursor(row, *cursor); });
  }
  const auto range = thread_window_range(static_cast<std::size_t>(end - rows.begin()), limit);
  // The tail goes first, as erasing the front would shift the position `last` refers to. Of 150
  // rows with range [70, 120), 120 remain, then 50.
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(range.last), rows.end());
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(range.first));
  return assemble_thread_window(std::move(projection), range.has_older);
}

}  // namespace zarvo::commands::runtime
