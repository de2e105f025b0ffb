#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/time.h"

namespace zarvo::util {
namespace {

// Local time follows the zone, rolls the date with it, and pads the
// milliseconds; the zone is restored for the other tests.
TEST(LocalTimeText, FollowsTheZoneAndPadsMilliseconds) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // 2026-12-17T23:30:05.045Z
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797550205045));
  struct Case {
    const char* zone;
    const char* format;
    bool with_millis;
    const char* expected;
  };
  for (const auto& c : {Case{"UTC0", "%Y-%m-%d %H:%M:%S", true, "2026-12-17 23:30:05.045"},
                        Case{"XYZ-2", "%Y-%m-%d_%H-%M-%S", false, "2026-12-18_01-30-05"},
                        Case{"XYZ+5", "%H:%M:%S", true, "18:30:05.045"}}) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(local_time_text(when, c.format, c.with_millis), c.expected) << c.zone;
  }
  auto early = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797550205007));
  EXPECT_EQ(local_time_text(early, "%S", true), "05.007");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace zarvo::util
