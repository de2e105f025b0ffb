#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <vector>
#include <cstdio>
#include <string>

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

// Stored times are compared as text, which orders them only in the one form
// `to_rfc3339` writes: any RFC 3339 time comes out in that form, the same
// instant to the nanosecond.
TEST(NormalizeRfc3339, WritesTheStoredForm) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"2026-12-18T05:00:00+09:00", "2026-12-17T20:00:00+00:00"},
      {"2031-06-01T10:00:00.250000-02:30", "2031-06-01T12:30:00.250+00:00"},
      {"2026-01-01t00:00:00.000001z", "2026-01-01T00:00:00.000001+00:00"},
      {"2026-01-01T00:00:00.123456789123Z", "2026-01-01T00:00:00.123456789+00:00"},
      {"2024-02-29T23:59:60Z", "2024-02-29T23:59:59+00:00"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_rfc3339(c.text), c.expected) << c.text;
  EXPECT_EQ(parse_rfc3339_millis("1969-12-31T23:59:59.9995Z"), -1);
}

// The millisecond UTC stamp is computed without the C library's calendar:
// it must agree with gmtime_r's for every instant the clock holds (its
// nanoseconds reach the year 2262), before 1970 included.
TEST(Rfc3339MillisZ, AgreesWithTheCLibraryCalendar) {
  auto reference = [](std::int64_t millis) {
    std::int64_t seconds = millis / 1000, fraction = millis % 1000;
    if (fraction < 0) {
      fraction += 1000;
      seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(fraction));
    return std::string(text);
  };
  std::vector<std::int64_t> instants = {
      0, 999, 1000, -1, -1000, -1001, 951782400000 /* 2000-02-29 */, 951868799999, 1709164800123 /* 2024-02-29 */,
      1735689599999 /* 2024-12-31T23:59:59.999 */, 4102444800000 /* 2100-01-01 */,
      9223372036854 /* 2262-04-11, the clock's last */, -2208988800000 /* 1900-01-01 */};
  std::mt19937_64 random(43);
  for (int i = 0; i < 20000; ++i) {
    instants.push_back(static_cast<std::int64_t>(random() % 9223372036854ULL) - (i % 4 == 0 ? 2208988800000 : 0));
  }
  for (auto millis : instants) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
    ASSERT_EQ(to_rfc3339_millis_z(when), reference(millis)) << millis;
  }
}

}  // namespace
}  // namespace zarvo::util
