/*
 * Joins text and line feed in a copy first, so one fwrite carries both.
 */
#include "util/console.h"

#include <cstdio>
#include <string>

namespace zarvo::util {

void print_console_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zarvo::util
