#pragma once
// Time as the stores keep it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::util {

// Now in UTC as RFC 3339 with "+00:00" (never "Z") and 0, 3, 6 or 9 fraction
// digits, as many as the instant needs: "2026-12-17T18:32:36.123456+00:00".
// For this one form, text order is time order ("+" sorts before ".").
std::string now_rfc3339();
std::string to_rfc3339(std::chrono::system_clock::time_point when);

// UTC with exactly three fraction digits and "Z": "2026-12-16T14:03:22.123Z".
std::string to_rfc3339_millis_z(std::chrono::system_clock::time_point when);
std::string now_rfc3339_millis_z();

std::int64_t now_unix_millis();

// `when` in the local time zone, formatted by strftime's `format`
// ("%Y-%m-%d"); with `with_millis`, ".mmm" follows. For names and lines that
// a person reads (log files, session files), never for stored times.
std::string local_time_text(std::chrono::system_clock::time_point when, const char* format, bool with_millis = false);

// Milliseconds since 1970-01-01T00:00:00Z of an RFC 3339 date-time
// ("2026-12-17T18:32:36.5+02:00", "...Z"; "t" and "z" also accepted), the
// fraction cut to whole milliseconds; none when the text is not such a time.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
// Whole seconds since the epoch and the fraction (0 to 999999999 ns) of an
// RFC 3339 date-time, fraction kept to the nanosecond; none when not one.
struct Rfc3339Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};
std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text);
// The same date-time in the form of `to_rfc3339` (UTC, "+00:00", the fewest
// fraction digits, up to nanoseconds); none when the text is not one.
std::optional<std::string> normalize_rfc3339(std::string_view text);

}  // namespace zarvo::util
