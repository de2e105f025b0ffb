#pragma once
// How many worker lanes the runtime scheduler runs.
#include <cstddef>
#include <optional>
#include <string_view>

namespace zarvo::runtime {

// The lane count from ZARVO_RUNTIME_WORKER_LANES (trimmed, optional "+"):
// 4 when unset, unreadable or 0, at most 16.
std::size_t worker_lane_count(std::optional<std::string_view> env_value);

}  // namespace zarvo::runtime
