#pragma once
// UTF-8 byte-level helpers: validity and cutting to a byte budget without
// splitting a character.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::util {

// Bytes in the UTF-8 sequence that `lead` begins, read from the lead byte
// alone (for text already known to be well formed).
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// True when every byte of `text` is ASCII.
bool is_ascii(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// For text that arrives in pieces: when `text` is well-formed up to an
// unfinished last character (the valid start of one), that character's length
// so far (0 when none); nothing when `text` is malformed.
std::optional<std::size_t> utf8_unfinished_tail(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// character boundary (a character that would cross the limit is left out
// whole).
std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes);

// `text` itself when it fits in `budget` bytes, else its longest whole-character
// prefix of at most `budget - 3` bytes (none below 3) followed by "...".
std::string cut_with_ellipsis(std::string_view text, std::size_t budget);

// `bytes` decoded as UTF-8 with each maximal invalid subsequence replaced by
// U+FFFD (valid input comes back unchanged).
std::string utf8_lossy(std::string_view bytes);

}  // namespace zarvo::util
