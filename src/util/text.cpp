/*
 * Handles UTF-8 text by character instead of by byte: trimming, splitting, counting, slicing and
 * changing case. Except for case mapping, which goes through ICU, the character functions step
 * through the text with `decode_at`, so they agree on where a character ends, even in malformed
 * input. Functions returning a `string_view` point into the caller's text, which must outlive the
 * result.
 */
#include "util/text.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cctype>
#include <memory>

namespace zarvo::util {

namespace {

// Decodes the character at `pos`; sets `len` to its byte length. A byte that
// does not start a well-formed sequence decodes as itself with length 1.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  // Stays 1 on every failure below, so callers always move forward and a malformed byte counts as
  // one character. Its value is then 0xFFFD, which is not whitespace: a stray 0xA0 byte is not
  // taken for a no-break space.
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { need = 1; c = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; c = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; c = b0 & 0x07; min = 0x10000; }
  else return 0xFFFD;
  // `pos + need` is the index of the sequence's last byte, so a sequence cut off by the end of the
  // text is refused before it is read.
  if (pos + need >= s.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past Unicode's end. The bytes C0 A0 would give
  // 0x20, below the minimum of 0x80, and so do not pass for a space.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return c;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len;
    if (!is_unicode_whitespace(decode_at(text, start, len))) break;
    start += len;
  }
  // The end is found from the back, so a long text costs what its trailing
  // space costs. A byte that is not a continuation byte always starts a
  // character (a sequence never takes one in), so decoding forward from such
  // a byte gives the very characters the scan from `start` would.
  const auto continuation = [&](std::size_t pos) { return (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80; };
  std::size_t limit = text.size();
  while (limit > start) {
    // Steps back to the start of the last character. For "ab" followed by U+3000 (three bytes,
    // size 5) `from` goes from 4 to 2, only a space is found there, and `limit` becomes 2; the
    // next round finds "b" and ends the result at 2.
    std::size_t from = limit - 1;
    while (from > start && continuation(from)) --from;
    std::size_t end = from;  // end of the last non-space character in [from, limit)
    for (std::size_t pos = from; pos < limit;) {
      std::size_t len;
      bool space = is_unicode_whitespace(decode_at(text, pos, len));
      pos += len;
      if (!space) end = pos;
    }
    if (end > from) return text.substr(start, end - start);
    limit = from;
  }
  return text.substr(start, 0);
}

// `word` is the start of the word being read, or npos between words, so runs of whitespace give no
// empty entries.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t word = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len;
    bool space = is_unicode_whitespace(decode_at(text, pos, len));
    if (space && word != std::string_view::npos) {
      out.push_back(text.substr(word, pos - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = pos;
    }
    pos += len;
  }
  if (word != std::string_view::npos) out.push_back(text.substr(word));
  return out;
}

namespace {

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseMapFn fn, int (*ascii)(int)) {
  struct Closer {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules, as for text of any origin.
  std::unique_ptr<UCaseMap, Closer> map(ucasemap_open("", 0, &status));
  // ICU takes lengths as `int32_t`; longer texts go to the ASCII fallback below.
  if (U_SUCCESS(status) && text.size() < static_cast<std::size_t>(INT32_MAX / 3)) {
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      status = U_ZERO_ERROR;
      int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                     static_cast<int32_t>(text.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        // Mapping can lengthen a text: U+0390 grows from 2 bytes to 6 in upper case. Ten of them
        // overflow the 36 bytes guessed, and `n` then gives the 60 needed.
        out.assign(static_cast<std::size_t>(n), '\0');
        continue;
      }
      // Warnings count as success too, which the retry relies on: its buffer has exactly `n`
      // bytes, so ICU warns that no terminating zero fitted.
      if (U_SUCCESS(status)) {
        out.resize(static_cast<std::size_t>(n));
        return out;
      }
      break;
    }
  }
  // Without ICU's help, at least the ASCII letters.
  std::string out(text);
  // The cast to `unsigned char` is required, as the C functions are undefined for negative values
  // other than EOF.
  for (auto& ch : out) ch = static_cast<char>(ascii(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) { return map_case(text, ucasemap_utf8ToLower, std::tolower); }

std::string to_upper_unicode(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper, std::toupper); }

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    std::size_t len;
    decode_at(text, pos, len);
    pos += len;
  }
  return count;
}

// An index past the last character gives the text's size. In "aéb" index 2 gives byte 3, as "é"
// takes two bytes.
std::size_t utf8_byte_offset(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < index && pos < text.size(); ++i) {
    std::size_t len;
    decode_at(text, pos, len);
    pos += len;
  }
  return pos;
}

std::string_view utf8_char_slice(std::string_view text, std::size_t start, std::size_t end) {
  if (end <= start) return {};
  std::size_t from = utf8_byte_offset(text, start);
  // Counts on from `from` instead of rescanning the start. For characters 1 to 3 of "aéb", `from`
  // is 1 and `to` is 1 + 3, giving "éb".
  std::size_t to = from + utf8_byte_offset(text.substr(from), end - start);
  return text.substr(from, to - from);
}

// `n` counts the characters kept, not the dots: "abcd" cut to 3 gives "abc...", longer than the
// input.
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n) {
  if (utf8_char_count(text) <= n) return std::string(text);
  return std::string(utf8_char_slice(text, 0, n)) + "...";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes outside A to Z must be equal as they stand, so "É" and "é" differ.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace zarvo::util
