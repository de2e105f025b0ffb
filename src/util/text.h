#pragma once
// Text helpers over UTF-8: Unicode white space, trimming, splitting, full
// lower-casing and counting or cutting by characters (Unicode scalar values).
// Invalid bytes count as one character each, so no input makes these fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::util {

// Appends `byte` as two lower-case hexadecimal digits.
inline void append_hex_byte(std::string& out, std::uint8_t byte) {
  constexpr char DIGITS[] = "0123456789abcdef";
  out += DIGITS[byte >> 4];
  out += DIGITS[byte & 15];
}

// The White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

// The non-empty pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Full Unicode lower-casing (special casings such as the final sigma and
// expansions included), independent of the locale.
std::string to_lower_unicode(std::string_view text);
// Full Unicode upper-casing ("ß" becomes "SS"), independent of the locale.
std::string to_upper_unicode(std::string_view text);

// Number of characters of `text`.
std::size_t utf8_char_count(std::string_view text);

// Byte offset of character `index` of `text`; the size when past the end.
std::size_t utf8_byte_offset(std::string_view text, std::size_t index);

// Characters [start, end) of `text`, clamped to its length.
std::string_view utf8_char_slice(std::string_view text, std::size_t start, std::size_t end);

// `text` when it has at most `n` characters, else its first `n` characters
// followed by "...".
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n);

// `text` with only the ASCII capitals A to Z lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);
// Equal when lowered that way.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace zarvo::util
