#pragma once
// Pieces of JSON text both readers take apart alike.
#include <cstddef>
#include <optional>
#include <string_view>

namespace zarvo::json {

// The length of the well-formed UTF-8 sequence starting at `i` (no overlong
// form, no UTF-16 surrogate, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The four hex digits at `at` as a code unit, none when they are not there.
std::optional<unsigned> hex_unit(std::string_view text, std::size_t at);

}  // namespace zarvo::json
