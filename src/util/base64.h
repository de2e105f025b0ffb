#pragma once
// Base64 with the standard alphabet and "=" padding.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::util {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
// The encoding of `data` appended to `out`, with no text of its own between.
void base64_append(std::string& out, const std::uint8_t* data, std::size_t size);
inline void base64_append(std::string& out, std::string_view bytes) {
  base64_append(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
inline std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}
// Strict decoding: standard alphabet, padding required, no white space.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace zarvo::util
