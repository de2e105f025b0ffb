#pragma once
// The BLAKE3 hash (unkeyed, default 32-byte output), portable code of our own.
// Incremental: feed any number of pieces, then take the digest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo::util {

class Blake3 {
 public:
  static constexpr std::size_t DIGEST_LEN = 32;

  Blake3();
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, DIGEST_LEN> digest() const;
  // The digest as 64 lowercase hexadecimal characters.
  std::string hex_digest() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return std::size_t{blocks_compressed} * 64 + block_len; }
  };
  void start_chunk(std::uint64_t counter);
  void chunk_update(const std::uint8_t* data, std::size_t size);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::size_t stack_len_ = 0;
};

// BLAKE3 of `bytes` as 64 lowercase hexadecimal characters.
std::string blake3_hex(std::string_view bytes);

}  // namespace zarvo::util
