#pragma once
// The desktop page host on WebKitGTK: each window of the configuration as a
// GTK window with a web view showing the embedded page, the JS bridge into the
// application's router and event bus, and the application's event loop run
// inside the GTK main loop on the same (main) thread.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/application.h"
#include "framework/windows.h"

namespace zarvo::window {

// Opens the desktop display for the host; why not when there is none. Call it
// on the main thread before anything else touches GTK.
std::expected<void, std::string> open_display();

// Creates `windows` (restoring sizes and positions from `state_file`), runs the
// setup hook and then the loop until the application exits; saves the window
// states and returns the exit code. Needs `open_display` first.
int run_page_host(framework::Application& app, std::vector<framework::WindowConfig> windows,
                  const std::filesystem::path& state_file);

}  // namespace zarvo::window
