#pragma once
// The reader's error texts. Every record and argument reader of Zarvo builds its
// messages here so the page always sees one wording.
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::json {

// What a value is, as error texts name it: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

// "invalid type: <what was found>, expected <expected>"
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: <what was found>, expected <expected>"
std::string invalid_value(const Json& found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `<key>`"
std::string missing_field(std::string_view key);
// "duplicate field `<key>`"
std::string duplicate_field(std::string_view key);
// "unknown variant `<value>`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> variants);
std::string unknown_variant(std::string_view value, const std::string_view* variants, std::size_t count);

// A string as error texts quote it: in double quotes, with backslashes, quotes
// and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace zarvo::json
