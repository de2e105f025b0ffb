#pragma once
// A page of a thread's rows: the thread projection with its rows cut to the
// newest rows before a cursor, plus what the page needs to fetch older ones.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/thread_projection.h"
#include "json/record.h"

namespace zarvo::commands::runtime {

inline constexpr std::string_view kThreadWindowKind = "thread_window_projection";
inline constexpr std::string_view kThreadWindowIdPrefix = "thread-window:";
inline constexpr std::int64_t kDefaultThreadWindowLimit = 50;
inline constexpr std::int64_t kMaxThreadWindowLimit = 200;

// Written only: the thread projection's 14 members ("id" and "kind" those of
// the window, "rows" cut), then the three window members.
struct ThreadWindowProjection {
  ThreadProjection projection;
  bool has_older = false;
  std::optional<std::string> oldest_cursor;
  std::optional<std::string> newest_cursor;
};

// Result of `runtime_get_thread_window`.
struct ThreadWindowResult {
  ThreadWindowProjection projection;
};

// The newest `limit` rows (50 when none; clamped to 1..200) that lie strictly
// before the decoded `before_cursor`, oldest first. Fails with the cursor's
// decode error.
std::expected<ThreadWindowProjection, std::string> cut_thread_window(ThreadProjection projection,
                                                                     std::optional<std::string_view> before_cursor,
                                                                     std::optional<std::int64_t> limit);

// The same cut for a caller that keeps rows (or their positions) in row
// order and copies out only the window's: the positions [first, last) of the
// window among them, `before` of which lie before the cursor (all of them
// without one).
struct ThreadWindowRange {
  std::size_t first = 0;
  std::size_t last = 0;
  bool has_older = false;
};
ThreadWindowRange thread_window_range(std::size_t before, std::optional<std::int64_t> limit);
// The number of rows a window of `limit` asks for.
std::size_t thread_window_limit(std::optional<std::int64_t> limit);

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Writer<commands::runtime::ThreadWindowProjection> {
  static void write(JsonWriter& w, const commands::runtime::ThreadWindowProjection& window) {
    w.begin_object();
    Writer<commands::runtime::ThreadProjection>::write_members(w, window.projection);
    w.key("hasOlder");
    json::write(w, window.has_older);
    w.key("oldestCursor");
    json::write(w, window.oldest_cursor);
    w.key("newestCursor");
    json::write(w, window.newest_cursor);
    w.end_object();
  }
};

template <>
struct Record<commands::runtime::ThreadWindowResult> {
  using T = commands::runtime::ThreadWindowResult;
  static constexpr auto layout = record<T>("ThreadWindowResult", field("projection", &T::projection));
};

}  // namespace zarvo::json
