#include "util/time.h"

#include <ctime>

#include <fmt/format.h>

namespace zarvo::util {

std::string to_rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto nanos = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  auto seconds = nanos / 1000000000;
  auto fraction = nanos % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // As few of 0, 3, 6 or 9 fraction digits as the instant needs.
  if (fraction == 0) {
  } else if (fraction % 1000000 == 0) {
    out += fmt::format(".{:03}", fraction / 1000000);
  } else if (fraction % 1000 == 0) {
    out += fmt::format(".{:06}", fraction / 1000);
  } else {
    out += fmt::format(".{:09}", fraction);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return to_rfc3339(std::chrono::system_clock::now()); }

std::int64_t now_unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zarvo::util
