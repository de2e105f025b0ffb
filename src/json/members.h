#pragma once
// Lenient reads of a JSON object's members: the member or nothing, whatever
// kind of value is asked about. Stored snapshots, provider answers and peer
// messages are read this way wherever a wrong kind means "absent".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::json {

// The member `key` of an object; null for a non-object or a missing key.
const Json* find_member(const Json& value, std::string_view key);
// The member unless it is missing or null.
const Json* find_present(const Json& value, std::string_view key);
// The member when it is a string.
const std::string* find_string(const Json& value, std::string_view key);
// The member as text; empty when missing or not a string.
std::string string_or_empty(const Json& value, std::string_view key);
// The member as text when it is a string.
std::optional<std::string> string_member(const Json& value, std::string_view key);
// A JSON number holding a non-negative integer.
std::optional<std::uint64_t> json_uint(const Json& value);
// The same for a member.
std::optional<std::uint64_t> member_uint(const Json& value, std::string_view key);
// A JSON number holding an integer that fits a signed 64-bit one.
std::optional<std::int64_t> json_int64(const Json& value);
// The same for a member.
std::optional<std::int64_t> member_int64(const Json& value, std::string_view key);

}  // namespace zarvo::json
