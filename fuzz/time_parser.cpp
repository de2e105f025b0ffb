// The RFC 3339 reader on arbitrary text: what it accepts, written back in the
// millisecond form, reads again to the same instant.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto millis = zarvo::util::parse_rfc3339_millis(text);
  if (!millis) return 0;
  // The writer takes a clock time point, whose nanoseconds reach about 292
  // years either side of 1970; the reader's range is wider.
  constexpr std::int64_t kClockReach = 9'000'000'000'000;
  if (*millis < -kClockReach || *millis > kClockReach) return 0;
  std::chrono::system_clock::time_point when{std::chrono::milliseconds(*millis)};
  auto again = zarvo::util::parse_rfc3339_millis(zarvo::util::to_rfc3339_millis_z(when));
  if (!again || *again != *millis) std::abort();
  return 0;
}
