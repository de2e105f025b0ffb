#pragma once
// Pieces of JSON text that the readers of our own (the quick reader, the
// streamed chunks' scanner, the mending of lone surrogates) take apart alike.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::json {

// The length of the well-formed UTF-8 sequence starting at `i` (no overlong
// form, no UTF-16 surrogate, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The four hex digits at `at` as a code unit, none when they are not there.
std::optional<unsigned> hex_unit(std::string_view text, std::size_t at);

// The escape whose backslash is at text[at], decoded onto `out` as UTF-8 (a
// surrogate pair as its one character), with `at` moved past it. False for
// one the library's reader refuses or mends (an unknown escape, a bad hex
// digit, a lone or unpaired surrogate half); `at` and `out` are then left
// however far it got.
bool append_escape(std::string_view text, std::size_t& at, std::string& out);

}  // namespace zarvo::json
