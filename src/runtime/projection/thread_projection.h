#pragma once
// The complete view of one thread, built afresh from the runtime tables and
// the older messages, with a version that moves only when its content does.
#include <expected>
#include <string>
#include <string_view>

#include "commands/runtime/thread_projection.h"

namespace zarvo::runtime::projection {

std::expected<commands::runtime::ThreadProjection, std::string> build_thread_projection(std::string_view thread_id);

// The same projection with its version left at 0, for a writer that stamps
// it while writing (`write_stamped_thread_projection`).
std::expected<commands::runtime::ThreadProjection, std::string> build_unstamped_thread_projection(
    std::string_view thread_id);

// The projection of a thread with no runtime state and no messages, before
// its version is assigned.
commands::runtime::ThreadProjection build_empty_thread_projection(std::string_view thread_id);

}  // namespace zarvo::runtime::projection
