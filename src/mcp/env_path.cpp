/*
 * Looks for $HOME/.local/bin among the PATH entries and rewrites the variable only when none
 * equals it.
 */
#include "mcp/env_path.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace zarvo::mcp {

void augment_path() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return;  // no home folder: nothing to add
  std::string wanted = std::string(home) + "/.local/bin";
  const char* current = std::getenv("PATH");
  std::string_view old = current ? current : "";
  std::string_view rest = old;
  while (true) {
    auto colon = rest.find(':');
    // With no colon left, substr(0, npos) is the whole rest, so the last entry is tested before
    // the loop ends.
    if (rest.substr(0, colon) == wanted) return;  // entries compared as written
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string updated = wanted + ":" + std::string(old);
  ::setenv("PATH", updated.c_str(), 1);
}

}  // namespace zarvo::mcp
