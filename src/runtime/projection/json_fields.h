#pragma once
// Lenient reads of free-form JSON from storage: a key counts only with the
// expected type, an integer only when it fits a signed 64-bit value, a text
// often only when something is left after trimming.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::runtime::projection {

using json::Json;

// The member `key` of an object, or null when `value` is no object or lacks it.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
inline const Json* member(const Json* value, std::string_view key) {
  return value ? member(*value, key) : nullptr;
}

inline std::optional<std::string_view> text_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// The text of a string member, trimmed; none when blank or not a string.
std::optional<std::string> trimmed_text(const Json* value);

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> int64_of(const Json* value);

// Display text of a value: none for null, a string as it is, anything else as
// pretty JSON (two-space indent, keys in byte order).
std::optional<std::string> json_value_to_text(const Json& value);

inline Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Trimmed copy of a text (Unicode white space at both ends).
std::string trim_copy(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace zarvo::runtime::projection
