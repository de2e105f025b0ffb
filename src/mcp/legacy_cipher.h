#pragma once
// The scrambled form that earlier versions gave secrets kept outside the
// secret store: the hex digits of each UTF-8 byte XOR one key byte (the XOR
// of the 36 bytes of the legacy cipher key, the setting
// ZARVO_LEGACY_CIPHER_KEY). It hides nothing; it is only read back, so that
// old records can move into the secret store. Nothing writes it any more.
#include <expected>
#include <string>
#include <string_view>

namespace zarvo::mcp {

// Errors: "Failed to parse hex: {}", "Failed to decode UTF-8: {}", or the key
// setting missing or malformed.
std::expected<std::string, std::string> unscramble_legacy_env_secret(std::string_view text);

// The scrambled form of `text` (to build old records in tests); an error
// only when the key setting is missing or malformed.
std::expected<std::string, std::string> scramble_legacy_env_secret(std::string_view text);

}  // namespace zarvo::mcp
