#pragma once
// Time as the stores keep it.
#include <chrono>
#include <cstdint>
#include <string>

namespace zarvo::util {

// Now in UTC as RFC 3339 with "+00:00" (never "Z") and 0, 3, 6 or 9 fraction
// digits, as many as the instant needs: "2026-12-17T18:32:36.123456+00:00".
// For this one form, text order is time order ("+" sorts before ".").
std::string now_rfc3339();
std::string to_rfc3339(std::chrono::system_clock::time_point when);

std::int64_t now_unix_millis();

}  // namespace zarvo::util
