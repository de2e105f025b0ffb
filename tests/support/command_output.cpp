/*
 * Gathers a shell command's output through popen, appending by byte count so embedded zero bytes
 * survive; the exit status is dropped.
 */
#include "support/command_output.h"

#include <cstdio>

namespace zarvo::testing {

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace zarvo::testing
