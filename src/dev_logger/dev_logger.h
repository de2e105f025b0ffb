#pragma once
// The developer log. (Minimal until the logging area is built out.)
#include <expected>
#include <string>

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::dev_logger {

// Starts the developer log for this run; `console_output` echoes entries.
std::expected<void, std::string> init_dev_logger(framework::AppHandle& app, bool console_output);
// Records the app_start system event that opens each run's log.
void dev_log_app_started();

}  // namespace zarvo::dev_logger
