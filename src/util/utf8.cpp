/*
 * Checks, cuts and repairs UTF-8 by byte ranges, without computing code points. One forward scan
 * decides validity both for whole text and for text that comes in pieces, and the lossy copy uses
 * it first to return valid input at once. Cutting does not validate: it looks only at continuation
 * bytes near the limit, so it needs well-formed text to land on a character boundary.
 */
#include "util/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zarvo::util {

std::optional<std::size_t> utf8_unfinished_tail(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Text is mostly ASCII: skip it 32, then 8 bytes at a time.
    while (end - p >= 32) {
      // The copy avoids misaligned reads, and the mask tests the top bit of each byte, so byte
      // order does not matter. A hit only ends this loop; the smaller steps below find the exact
      // byte.
      std::uint64_t w[4];
      std::memcpy(w, p, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      p += 32;
    }
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    // Four leads narrow this range: E0 80 and F0 80 would begin overlong forms, ED A0 a surrogate,
    // and F4 90 a value above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c == 0xE0)
      len = 3, lo = 0xA0;
    else if (c == 0xED)
      len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF)
      len = 3;
    else if (c == 0xF0)
      len = 4, lo = 0x90;
    else if (c == 0xF4)
      len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3)
      len = 4;
    else
      return std::nullopt;
    auto left = static_cast<std::size_t>(end - p);
    // Tested before the length, so E0 80 is malformed even while its third byte is missing,
    // whereas E2 82 at the end passes and gives 2.
    if (left >= 2 && (p[1] < lo || p[1] > hi)) return std::nullopt;
    for (std::size_t i = 2; i < len && i < left; ++i) {
      if ((p[i] & 0xC0) != 0x80) return std::nullopt;
    }
    if (left < len) return left;
    p += len;
  }
  return 0;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_valid_utf8(std::string_view text) { return utf8_unfinished_tail(text) == std::size_t{0}; }

std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The byte at the cut is the first one left out. For 61 E2 82 AC and a limit of 3, the cut moves
  // from AC over 82 to E2, and only 61 is kept.
  std::size_t cut = max_bytes;
  // A continuation byte at the cut means the character began before it. A
  // character is at most four bytes, so at most three steps back.
  for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps) --cut;
  return text.substr(0, cut);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  // Below 3 the unsigned subtraction would wrap to a huge limit, hence the 0.
  std::string out(utf8_prefix_within(text, budget >= 3 ? budget - 3 : 0));
  out += "...";
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < n) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // The second byte has the narrowed range; the others any continuation.
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      unsigned char min = k == 0 ? lo : 0x80;
      unsigned char max = k == 0 ? hi : 0xBF;
      if (j >= n || byte(j) < min || byte(j) > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out += REPLACEMENT;  // the maximal invalid prefix, then resume at the bad byte
    }
    // After a failure j is at the byte that did not fit, which is then read as a new lead: E2 82
    // 41 gives one U+FFFD and then "A", while E0 80 80 gives three.
    i = j;
  }
  return out;
}

}  // namespace zarvo::util
