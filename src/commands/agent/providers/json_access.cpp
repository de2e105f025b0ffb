#include "commands/agent/providers/json_access.h"

#include "json/errors.h"
#include "util/text.h"

namespace zarvo::providers {

using json::Json;

const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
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

std::optional<std::uint64_t> json_uint(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> member_uint(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  return m ? json_uint(*m) : std::nullopt;
}

std::string compact_json(const Json& value) {
  try {
    return json::dump(value);
  } catch (...) {
    return "";
  }
}

std::string pretty_json_text(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "";
  }
}

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(util::utf8_char_slice(text, 0, count));
}

std::string debug_text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quoted(items[i]);
  }
  return out + "]";
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + json::debug_quoted(*text) + ")" : std::string("None");
}

std::vector<std::string> object_keys(const Json& value) {
  std::vector<std::string> keys;
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace zarvo::providers
