#pragma once
// Lenient reads of provider JSON (answers, stream events, error bodies): a
// member of an object or nothing, whatever the value's kind, and the text
// forms the adapters' log lines share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zarvo::providers {

// The member `key` of an object; null for a non-object or a missing key.
const json::Json* find_member(const json::Json& value, std::string_view key);
// The member when it is a string.
const std::string* find_string(const json::Json& value, std::string_view key);
// The member as text; empty when missing or not a string.
std::string string_or_empty(const json::Json& value, std::string_view key);
// The member as text when it is a string.
std::optional<std::string> string_member(const json::Json& value, std::string_view key);
// A JSON number holding a non-negative integer.
std::optional<std::uint64_t> json_uint(const json::Json& value);
// The same for a member.
std::optional<std::uint64_t> member_uint(const json::Json& value, std::string_view key);

// Compact JSON text; "" when it cannot be written.
std::string compact_json(const json::Json& value);
// Two-space indented JSON text; "" when it cannot be written.
std::string pretty_json_text(const json::Json& value);

// The first `count` characters (Unicode scalar values) of `text`.
std::string first_chars(std::string_view text, std::size_t count);
// ["a", "b"]: each text double-quoted with escapes, separated by ", ".
std::string debug_text_list(const std::vector<std::string>& items);
// None, or Some("text").
std::string debug_optional_text(const std::optional<std::string>& text);
// The keys of an object in its order; empty for other values.
std::vector<std::string> object_keys(const json::Json& value);

}  // namespace zarvo::providers
