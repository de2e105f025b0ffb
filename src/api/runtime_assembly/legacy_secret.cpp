/*
 * Reads the key from the environment and undoes hexadecimal XOR scrambling, giving up at the first
 * digit or byte that does not fit.
 */
#include "api/runtime_assembly/legacy_secret.h"

#include <cstdlib>

namespace zarvo::api {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> legacy_secret_key() {
  const char* value = std::getenv(std::string(LEGACY_SECRET_KEY_ENV).c_str());
  if (!value) return std::nullopt;
  const std::string_view key(value);
  if (key.size() != 36) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> unscramble_legacy_secret(std::string_view stored, std::string_view key) {
  // Refusing an empty key also keeps the modulo below from dividing by zero.
  if (key.empty() || stored.empty() || stored.size() % 2 != 0) return std::nullopt;
  std::string plain;
  plain.reserve(stored.size() / 2);
  for (std::size_t i = 0; i < stored.size(); i += 2) {
    int hi = hex_value(stored[i]);
    int lo = hex_value(stored[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    auto byte = static_cast<unsigned char>((hi << 4) | lo);
    // The key repeats when it runs out. Stored "22" under a key that starts with 'A' gives 0x22 ^
    // 0x41 = 0x63, so 'c'.
    auto c = static_cast<unsigned char>(byte ^ static_cast<unsigned char>(key[(i / 2) % key.size()]));
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    plain.push_back(static_cast<char>(c));
  }
  return plain;
}

}  // namespace zarvo::api
