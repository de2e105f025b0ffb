/*
 * Computes a SHA-256 digest in one pass over bytes held in memory and spells it as hexadecimal
 * text, throwing if OpenSSL reports a failure.
 */
#include "util/sha256.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "util/text.h"

namespace zarvo::util {

std::string sha256_hex(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The null test comes first, so no digest call runs without a context; the smart pointer frees
  // the context on the throw too.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    // Only an allocation failure inside OpenSSL gets here.
    throw std::runtime_error("SHA-256 digest failed");
  }
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    append_hex_byte(out, digest[i]);
  }
  return out;
}

}  // namespace zarvo::util
