/*
 * Turns clock instants into RFC 3339 text and parses such text back into seconds and nanoseconds
 * since the epoch. Both directions share one representation: whole seconds rounded down plus a
 * fraction that is never negative, so instants before 1970 need no special case when printed.
 * Parsing reads strictly left to right through a shared position, then converts the date by
 * calendar arithmetic and takes off the zone offset. Normalizing is that parse followed by the
 * same formatter that stored times use. One function instead gives local time through strftime.
 */
#include "util/time.h"

#include <ctime>

#include <fmt/format.h>

namespace zarvo::util {

namespace {

// UTC text of whole seconds since the epoch plus a fraction in nanoseconds
// (0 to 999999999).
std::string format_rfc3339(std::int64_t seconds, std::int64_t fraction) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // As few of 0, 3, 6 or 9 fraction digits as the instant needs.
  if (fraction == 0) {
  } else if (fraction % 1000000 == 0) {
    // Dividing drops the trailing zeros and the padding keeps the leading ones: 5000000 ns becomes
    // ".005".
    out += fmt::format(".{:03}", fraction / 1000000);
  } else if (fraction % 1000 == 0) {
    out += fmt::format(".{:06}", fraction / 1000);
  } else {
    out += fmt::format(".{:09}", fraction);
  }
  out += "+00:00";
  return out;
}

}  // namespace

std::string to_rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto nanos = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  auto seconds = nanos / 1000000000;
  auto fraction = nanos % 1000000000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative fraction.
  // Borrowing a second repairs it: -250000000 ns gives 0 and -250000000, then -1 and 750000000,
  // printed as 23:59:59.750.
  if (fraction < 0) {
    fraction += 1000000000;
    seconds -= 1;
  }
  return format_rfc3339(seconds, fraction);
}

std::string to_rfc3339_millis_z(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rather than duration_cast, so an instant 0.4 ms before the epoch becomes -1 ms and
  // prints as 23:59:59.999, not as the epoch itself.
  auto millis = floor<milliseconds>(when).time_since_epoch().count();
  auto seconds = millis / 1000;
  auto fraction = millis % 1000;
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  // Years 1970 to 9999 by arithmetic alone: every developer-log entry takes
  // a stamp, and gmtime_r takes the process's time-zone lock each call.
  constexpr std::int64_t YEAR_10000 = 253402300800;
  if (seconds >= 0 && seconds < YEAR_10000) {
    const auto day = sys_days(days(seconds / 86400));
    const year_month_day date(day);
    const auto in_day = seconds % 86400;
    char text[] = "0000-00-00T00:00:00.000Z";
    // Writes the digits from right to left, padding with zeros and leaving the template's
    // separators alone. The value must not be negative and must fit the width, which the range
    // check above ensures for the year.
    auto put = [&](std::size_t at, std::int64_t value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<int>(date.year()), 4);
    put(5, static_cast<unsigned>(date.month()), 2);
    put(8, static_cast<unsigned>(date.day()), 2);
    put(11, in_day / 3600, 2);
    put(14, in_day / 60 % 60, 2);
    put(17, in_day % 60, 2);
    put(20, fraction, 3);
    // The size less one leaves out the terminating null.
    return std::string(text, sizeof text - 1);
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string now_rfc3339_millis_z() { return to_rfc3339_millis_z(std::chrono::system_clock::now()); }

std::string now_rfc3339() { return to_rfc3339(std::chrono::system_clock::now()); }

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // year.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and year 399 of that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March; April is month 1 there, and (153 + 2) / 5 gives the 31
  // days of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01: era 4, year 369, day of era 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly `count` ASCII digits and moves `pos` past them; on failure `pos` stays put, though
// `out` may hold a partial number.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Consumes one character if it is any of those in `allowed`.
bool expect(std::string_view text, std::size_t& pos, std::string_view allowed) {
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, "-") || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, "-") || !read_digits(text, pos, 2, day) || !expect(text, pos, "Tt") ||
      !read_digits(text, pos, 2, hour) || !expect(text, pos, ":") || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ":") || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Must come before the table look-up below, which the month indexes.
  if (month < 1 || month > 12) return std::nullopt;
  int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is a leap second; it counts as the last second of the minute.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded, and
      // cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and eight more factors of ten make
    // 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ":") || !read_digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes alike: "-05:30" is -330.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;
  // The offset is subtracted because local time is UTC plus offset: 18:32:36+02:00 is 16:32:36
  // UTC.
  std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                         hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return Rfc3339Instant{seconds, nanos};
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  auto parts = parse_rfc3339_instant(text);
  if (!parts) return std::nullopt;
  // The fraction counts forward from the second even before 1970: 23:59:59.5 on 1969-12-31 is
  // -1000 + 500 = -500.
  return parts->seconds * 1000 + parts->nanos / 1000000;
}

std::optional<std::string> normalize_rfc3339(std::string_view text) {
  auto parts = parse_rfc3339_instant(text);
  if (!parts) return std::nullopt;
  return format_rfc3339(parts->seconds, parts->nanos);
}

std::string local_time_text(std::chrono::system_clock::time_point when, const char* format, bool with_millis) {
  using namespace std::chrono;
  // Rounding down keeps the remainder used for the milliseconds from being negative.
  auto whole = floor<seconds>(when);
  std::time_t t = system_clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[128];
  // strftime returns 0 when the result does not fit the buffer, which leaves the text empty before
  // any milliseconds.
  std::string out(buffer, std::strftime(buffer, sizeof buffer, format, &tm));
  if (with_millis) out += fmt::format(".{:03}", duration_cast<milliseconds>(when - whole).count());
  return out;
}

std::int64_t now_unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zarvo::util
