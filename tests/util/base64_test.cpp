// Base64 against OpenSSL's encoder over every tail length, and appended
// after text already written.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "util/base64.h"

namespace zarvo::util {
namespace {

std::string openssl_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, EncodesAsOpenSslDoesAndDecodesBack) {
  std::mt19937 random(7);
  // Every byte value in every position of a group, then random lengths
  // across the tails of one and two bytes.
  std::vector<std::vector<std::uint8_t>> inputs;
  for (int shift = 0; shift < 3; ++shift) {
    std::vector<std::uint8_t> all(static_cast<std::size_t>(shift));
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    inputs.push_back(all);
  }
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 47u, 48u, 49u, 1000u, 65537u}) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    inputs.push_back(bytes);
  }
  for (const auto& bytes : inputs) {
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(encoded, openssl_base64(bytes)) << "length " << bytes.size();
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, std::string(bytes.begin(), bytes.end()));
  }
}

TEST(Base64, AppendKeepsWhatWasWrittenBefore) {
  std::string out = "data-raw-content=\"";
  base64_append(out, std::string_view("hi!"));
  base64_append(out, std::string_view("h"));
  base64_append(out, std::string_view(""));
  out += '"';
  EXPECT_EQ(out, "data-raw-content=\"aGkhaA==\"");
}

}  // namespace
}  // namespace zarvo::util
