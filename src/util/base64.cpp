#include "util/base64.h"

#include <cstring>

namespace zarvo::util {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each 12 bits of input as the two characters they encode: two lookups per
// three bytes, written in place. Appending a character at a time ran at a
// third of a gigabyte a second, and the page is sent recordings and images
// of tens of megabytes this way.
struct CharPairs {
  char pairs[4096][2];
  constexpr CharPairs() : pairs() {
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr CharPairs kPairs;

void encode_into(char* out, const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    std::memcpy(out, kPairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pairs[v & 0xFFF], 2);
  }
  if (size - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = out[3] = '=';
  } else if (size - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}
}  // namespace

void base64_append(std::string& out, const std::uint8_t* data, std::size_t size) {
  const std::size_t at = out.size();
  const std::size_t total = at + (size + 2) / 3 * 4;
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    encode_into(p + at, data, size);
    return total;
  });
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  base64_append(out, data, size);
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = decode_char(c);
      if (d < 0 || pad) return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) +
                                               ", offset " + std::to_string(i + j) + ".");
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Bits under the padding must be zero, or the text is not canonical.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) {
      return std::unexpected(std::string("Invalid last symbol"));
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace zarvo::util
