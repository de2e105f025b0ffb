#pragma once
// Start of the runtime's background worker lanes.
#include <cstddef>
#include <optional>
#include <string_view>

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::runtime {

// The lane count from ZARVO_RUNTIME_WORKER_LANES (trimmed, optional "+"):
// 4 when unset, unreadable or 0, at most 16.
std::size_t worker_lane_count(std::optional<std::string_view> env_value);

// Logs the lane count and starts the scheduler's lanes as a task; returns at once.
void start_runtime_background_worker(framework::AppHandle& app);

}  // namespace zarvo::runtime
