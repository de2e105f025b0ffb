#pragma once
// Runs a shell command (a reference tool such as Node.js or cmark-gfm) and
// returns what it wrote to standard output; empty when it could not start.
#include <string>

namespace zarvo::testing {

std::string command_output(const std::string& command);

}  // namespace zarvo::testing
