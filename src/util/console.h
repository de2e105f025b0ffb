#pragma once
// Human-readable trace lines on standard output (the headless bridge points
// file descriptor 1 at standard error, so they never reach its protocol).
#include <string_view>

namespace zarvo::util {

// Writes `line` and a line feed, flushed, in one piece.
void print_console_line(std::string_view line);

}  // namespace zarvo::util
