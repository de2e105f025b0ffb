#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds): a fast keyed
// 64-bit hash for content fingerprints that must not depend on the process.
#include <cstdint>
#include <string_view>

namespace zarvo::util {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u64(std::uint64_t value);  // eight bytes, little-endian
  void write_u8(std::uint8_t value) { write(&value, 1); }

  // The hash of everything written so far; the hasher can go on being fed.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // bytes not yet forming a whole word
  std::size_t tail_size_ = 0;
  std::uint64_t length_ = 0;    // total bytes written
};

}  // namespace zarvo::util
