#pragma once
// AES-256-GCM in the one layout our encrypted files use: a 12-byte nonce,
// the ciphertext, then the 16-byte tag; no additional authenticated data.
#include <expected>
#include <string>
#include <string_view>

namespace zarvo::util {

inline constexpr std::size_t AES_GCM_NONCE_BYTES = 12;
inline constexpr std::size_t AES_GCM_TAG_BYTES = 16;

// `count` bytes from the system's cryptographic generator, or its error text.
std::expected<std::string, std::string> random_bytes(std::size_t count);

// nonce || ciphertext || tag with a fresh random nonce; `key` is 32 bytes.
// Errors: "Failed to create cipher: {}" or "Encryption failed: {}".
std::expected<std::string, std::string> aes256_gcm_seal(std::string_view key, std::string_view plaintext);

// The plaintext of nonce || ciphertext || tag. Errors: "Failed to create
// cipher: {}" for a bad key, "Decryption failed: {}" when the data is short,
// damaged or sealed with another key. The caller checks the nonce length.
std::expected<std::string, std::string> aes256_gcm_open(std::string_view key, std::string_view sealed);

}  // namespace zarvo::util
