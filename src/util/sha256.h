#pragma once
// SHA-256 through OpenSSL's EVP interface.
#include <string>
#include <string_view>

namespace zarvo::util {

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zarvo::util
