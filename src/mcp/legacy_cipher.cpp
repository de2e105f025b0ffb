/*
 * Turns hex text into the secret it holds and back, using one key byte folded from an environment
 * variable. Both directions ask for that byte on each call, and XOR undoes itself, so the same
 * step serves both ways. Decoding checks the hex before it asks for the key, so malformed text is
 * reported as such even when the setting is absent.
 */
#include "mcp/legacy_cipher.h"

#include <cstdlib>

#include <fmt/format.h>

#include "util/utf8.h"

namespace zarvo::mcp {

namespace {

std::expected<unsigned char, std::string> key_byte() {
  const char* key = std::getenv("ZARVO_LEGACY_CIPHER_KEY");
  if (!key) return std::unexpected(std::string("the legacy cipher key setting ZARVO_LEGACY_CIPHER_KEY is not set"));
  std::string_view text(key);
  bool valid = text.size() == 36;
  unsigned char k = 0;
  for (char c : text) {
    valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    k ^= static_cast<unsigned char>(c);
  }
  if (!valid) return std::unexpected(std::string("the legacy cipher key setting must be 36 letters, digits or \"_\""));
  return k;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> unscramble_legacy_env_secret(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Failed to parse hex: Odd number of digits"));
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? text[i] : text[i + 1];
      // The position counts characters of the hex text, not decoded bytes: "4g" reports character
      // 0x67 at position 1.
      return std::unexpected(fmt::format("Failed to parse hex: Invalid character {:#04x} at position {}", static_cast<unsigned char>(bad),
                                         hi < 0 ? i : i + 1));
    }
    // The first digit is the high half: "4a" gives (4 << 4) | 10, which is 0x4a.
    bytes.push_back(static_cast<char>((hi << 4) | lo));
  }
  auto k = key_byte();
  if (!k) return std::unexpected(k.error());
  for (auto& b : bytes) b = static_cast<char>(static_cast<unsigned char>(b) ^ *k);
  if (!util::is_valid_utf8(bytes)) return std::unexpected(std::string("Failed to decode UTF-8: invalid utf-8 sequence"));
  return bytes;
}

std::expected<std::string, std::string> scramble_legacy_env_secret(std::string_view text) {
  // The key is needed even for an empty text.
  auto k = key_byte();
  if (!k) return std::unexpected(k.error());
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) out += fmt::format("{:02x}", static_cast<unsigned char>(c) ^ *k);
  return out;
}

}  // namespace zarvo::mcp
