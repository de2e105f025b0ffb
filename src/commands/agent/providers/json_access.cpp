#include "commands/agent/providers/json_access.h"

#include "json/errors.h"
#include "json/pretty.h"
#include "util/text.h"

namespace zarvo::providers {

using json::Json;

std::string compact_json(const Json& value) {
  try {
    return json::dump(value);
  } catch (...) {
    return "";
  }
}

std::string pretty_json_text(const Json& value) {
  try {
    // The library's indented text, byte for byte, at a fraction of its cost:
    // a long answer's response is written into the log whole.
    return json::pretty(json::dump(value));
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
