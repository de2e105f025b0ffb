/*
 * Looks up one object member and narrows it by kind, giving nothing rather than an error when it
 * doesn't fit. The member readers all go through `find_member`, so a value that isn't an object
 * reads like a missing key. Pointers returned point into the caller's value and last only while
 * that member does.
 */
#include "json/members.h"

#include <limits>

namespace zarvo::json {

const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Json* find_present(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  return m && !m->is_null() ? m : nullptr;
}

const std::string* find_string(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  return (m && m->is_string()) ? &m->get_ref<const std::string&>() : nullptr;
}

std::string string_or_empty(const Json& value, std::string_view key) {
  const std::string* text = find_string(value, key);
  return text ? *text : std::string();
}

std::optional<std::string> string_member(const Json& value, std::string_view key) {
  const std::string* text = find_string(value, key);
  if (!text) return std::nullopt;
  return *text;
}

// A float gives nothing, even a whole one such as 5.0.
std::optional<std::uint64_t> json_uint(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Catches non-negative numbers stored as signed, as when built from an `int`.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> member_uint(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  return m ? json_uint(*m) : std::nullopt;
}

std::optional<std::int64_t> json_int64(const Json& value) {
  // Must come before the signed test, since `is_number_integer` is true for unsigned numbers too:
  // 9223372036854775808 would otherwise wrap to a negative instead of giving nothing.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> member_int64(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  return m ? json_int64(*m) : std::nullopt;
}

}  // namespace zarvo::json
