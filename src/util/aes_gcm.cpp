/*
 * Encrypts and decrypts whole strings in memory with OpenSSL's AES-256-GCM. Sealing draws a nonce
 * through random_bytes and builds nonce, ciphertext and tag in one buffer; opening cuts the input
 * at the same offsets and returns the plaintext only once the tag has matched. Each call uses its
 * own cipher context, freed on every return path, so calls share only OpenSSL's per-thread error
 * queue.
 */
#include "util/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include <fmt/format.h>

namespace zarvo::util {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest error off OpenSSL's queue, leaving later ones there. The fixed text covers a
// failure that queued nothing.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "aead::Error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::expected<std::string, std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return std::unexpected(openssl_error());
  }
  return out;
}

std::expected<std::string, std::string> aes256_gcm_seal(std::string_view key, std::string_view plaintext) {
  // OpenSSL gets only a pointer to the key and reads 32 bytes from it, so the length has to be
  // checked first.
  if (key.size() != 32) return std::unexpected(fmt::format("Failed to create cipher: invalid key length {}", key.size()));
  auto nonce = random_bytes(AES_GCM_NONCE_BYTES);
  if (!nonce) return std::unexpected(fmt::format("Encryption failed: {}", nonce.error()));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(*nonce)) != 1) {
    return std::unexpected(fmt::format("Failed to create cipher: {}", openssl_error()));
  }
  std::string out = *nonce;
  // Sized for all three parts up front: 5 bytes of plaintext give 12 + 5 + 16 = 33.
  out.resize(AES_GCM_NONCE_BYTES + plaintext.size() + AES_GCM_TAG_BYTES);
  auto* dest = reinterpret_cast<unsigned char*>(out.data()) + AES_GCM_NONCE_BYTES;
  int len = 0;
  // Empty plaintext skips the update and yields 28 bytes, just nonce and tag.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), dest, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(fmt::format("Encryption failed: {}", openssl_error()));
  }
  int tail = 0;
  // The tag exists only after the final step. GCM adds no padding, so the ciphertext is as long as
  // the plaintext and the tag goes right behind it.
  if (EVP_EncryptFinal_ex(ctx.get(), dest + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, AES_GCM_TAG_BYTES, dest + plaintext.size()) != 1) {
    return std::unexpected(fmt::format("Encryption failed: {}", openssl_error()));
  }
  return out;
}

std::expected<std::string, std::string> aes256_gcm_open(std::string_view key, std::string_view sealed) {
  if (key.size() != 32) return std::unexpected(fmt::format("Failed to create cipher: invalid key length {}", key.size()));
  // Also keeps the subtractions below from wrapping around. Exactly 28 bytes is valid and opens to
  // an empty string.
  if (sealed.size() < AES_GCM_NONCE_BYTES + AES_GCM_TAG_BYTES) return std::unexpected(std::string("Decryption failed: aead::Error"));
  auto body = sealed.substr(AES_GCM_NONCE_BYTES, sealed.size() - AES_GCM_NONCE_BYTES - AES_GCM_TAG_BYTES);
  auto tag = sealed.substr(sealed.size() - AES_GCM_TAG_BYTES);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The nonce is the start of `sealed`; OpenSSL reads 12 bytes there, its default GCM nonce
  // length.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(sealed)) != 1) {
    return std::unexpected(fmt::format("Failed to create cipher: {}", openssl_error()));
  }
  std::string out(body.size(), '\0');
  int len = 0;
  // These bytes are not yet authenticated and must not leave the function before the final step
  // succeeds.
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes(body),
                                         static_cast<int>(body.size())) != 1) {
    return std::unexpected(std::string("Decryption failed: aead::Error"));
  }
  // The control call takes a non-const pointer, hence a copy of the tag.
  std::string tag_copy(tag);
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, AES_GCM_TAG_BYTES, tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    // Otherwise the errors of this failed check could surface as the text of a later, unrelated
    // openssl_error().
    ERR_clear_error();
    return std::unexpected(std::string("Decryption failed: aead::Error"));
  }
  return out;
}

}  // namespace zarvo::util
