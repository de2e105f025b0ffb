/*
 * Computes a keyed 64-bit hash over bytes fed in pieces. `write` gathers them into little-endian
 * eight-byte words and mixes each in through `compress`; the tail keeps the bytes left over until
 * more arrive or `finish` reads them.
 */
#include "util/siphash.h"

#include <cstring>

namespace zarvo::util {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  s.round();
  s.v0 ^= m;
  v0_ = s.v0; v1_ = s.v1; v2_ = s.v2; v3_ = s.v3;
}

// How the input is cut does not matter: 3 bytes and then 5 fill the same word as 8 at once. A
// begun tail is filled first, and between calls it holds at most 7 bytes.
void SipHasher13::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  while (size > 0 && tail_size_ != 0) {
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_size_);
    --size;
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  if (size == 0) return;
  while (size >= 8) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    compress(m);
    p += 8;
    size -= 8;
  }
  for (std::size_t i = 0; i < size; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  tail_size_ = size;
}

void SipHasher13::write_u64(std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes, 8);
}

std::uint64_t SipHasher13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The tail fills at most the low 56 bits, leaving the top byte for the length modulo 256. After
  // 10 bytes it is 0x0A, above two tail bytes.
  std::uint64_t b = (length_ << 56) | tail_;
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace zarvo::util
