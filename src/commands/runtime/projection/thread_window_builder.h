#pragma once
// A page of a thread's rows for `runtime_get_thread_window`: the newest rows
// before a cursor with the rest of the thread's projection.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/runtime/thread_window.h"

namespace zarvo::commands::runtime::projection {

// The window cut_thread_window(build_thread_projection(thread_id), ...) gives,
// the same bytes, version included. Every row of a window depends on the
// whole thread (delete actions on same-role neighbours anywhere, page keys
// counted over all earlier rows, merged runs, imported child rows) and the
// version on the fingerprint of all rows, so a thread's built projection is
// kept with its rows in row order and reused while nothing has been
// committed to the database since it was read; paging back through a thread
// then copies only the window's rows.
std::expected<ThreadWindowProjection, std::string> build_thread_window(std::string_view thread_id,
                                                                       std::optional<std::string_view> before_cursor,
                                                                       std::optional<std::int64_t> limit);

}  // namespace zarvo::commands::runtime::projection
