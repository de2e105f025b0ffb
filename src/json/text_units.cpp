/*
 * Measures, checks and decodes small pieces of JSON string text at an offset the caller gives. An
 * escape is read by append_escape, which takes its digits through hex_unit, joins a surrogate pair
 * into one code point and has append_utf8 write the bytes. The functions share no state: the
 * caller's offset and output string carry all progress from one call to the next.
 */
#include "json/text_units.h"

namespace zarvo::json {

// Reads text[i] before any bounds check, so `i` must lie inside the text. An ASCII byte gives 0 as
// well, which leaves plain characters to the caller.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // Smaller second bytes would be overlong: E0 9F BF spells 0x7FF, which fits in two bytes.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

std::optional<unsigned> hex_unit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (char c : text.substr(at, 4)) {
    const char lower = static_cast<char>(c | 0x20);
    // Digits are tested on `c`, not on `lower`: setting bit 0x20 turns the control byte 0x10 into
    // '0'.
    if (c >= '0' && c <= '9') {
      unit = unit * 16 + static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'f') {
      unit = unit * 16 + static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

namespace {

void append_utf8(std::string& out, unsigned point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

}  // namespace

bool append_escape(std::string_view text, std::size_t& at, std::string& out) {
  if (at + 1 >= text.size()) return false;
  const char kind = text[at + 1];
  at += 2;
  switch (kind) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return false;
  }
  auto unit = hex_unit(text, at);
  if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;  // a lone low half
  at += 4;
  unsigned point = *unit;
  if (point >= 0xD800 && point <= 0xDBFF) {
    // The high half of a pair: its low half must follow at once.
    if (text.substr(at, 2) != "\\u") return false;
    auto low = hex_unit(text, at + 2);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
    // Six characters: the backslash, the u and four digits.
    at += 6;
    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(out, point);
  return true;
}

}  // namespace zarvo::json
