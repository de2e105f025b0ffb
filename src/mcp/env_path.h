#pragma once
// Once at start-up: put the user's ~/.local/bin in front of the process PATH
// when it is missing, so runtimes installed there are found by our lookups
// and by every child process.
namespace zarvo::mcp {

void augment_path();

}  // namespace zarvo::mcp
