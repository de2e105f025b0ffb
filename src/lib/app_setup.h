#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/windows.h"

namespace zarvo::lib {

// Exit status of a fatal start-up error.
inline constexpr int kFatalExitCode = 101;
// A headless launch that found another instance on its data folder and
// handed over to it: it served no bridge.
inline constexpr int kSecondInstanceExitCode = 3;

// Registers the deep-link scheme with the desktop; empty where there is no
// desktop to tell (the headless bridge).
using DeepLinkRegistrar = std::function<std::expected<void, std::string>()>;

// The setup hook: brings the system up in its fixed order. A fatal step ends
// the process with `kFatalExitCode`.
void app_setup(framework::AppHandle& app, const DeepLinkRegistrar& register_deep_links = {});

// Closing "main" ends the application with status 0.
void on_window_event(framework::AppHandle& app, std::string_view label, framework::WindowEvent& event);

}  // namespace zarvo::lib
