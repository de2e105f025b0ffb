#pragma once
#include <string>
#include <vector>

namespace zarvo::lib {

struct RunOptions {
  std::vector<std::string> args;  // the command line, program name first
  bool headless = true;           // serve the JSON-lines bridge on stdin/stdout, no window
};

// Whether this run serves the bridge: when `asked` (--headless), or when the
// build has no desktop window or no display can be opened, which it says on
// standard error. Call it on the main thread, first.
bool choose_headless(bool asked);

// The whole of start-up, then the event loop until exit. Returns the exit status.
int app_run(const RunOptions& options);

// The console line of the first instance when a second launch hands over.
std::string second_instance_line(const std::vector<std::string>& args);

}  // namespace zarvo::lib
