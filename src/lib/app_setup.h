#pragma once
#include <string_view>

#include "framework/app_handle.h"
#include "framework/windows.h"

namespace zarvo::lib {

// Exit status of a fatal start-up error.
inline constexpr int kFatalExitCode = 101;

// The setup hook: brings the system up in its fixed order. A fatal step ends
// the process with `kFatalExitCode`.
void app_setup(framework::AppHandle& app);

// Closing "main" ends the application with status 0.
void on_window_event(framework::AppHandle& app, std::string_view label, framework::WindowEvent& event);

}  // namespace zarvo::lib
