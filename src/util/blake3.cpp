/*
 * Hashes input as a binary tree whose leaves are 1024-byte chunks, each cut into 64-byte blocks
 * that compress folds one after another into an eight-word chaining value. update fills chunk_
 * and, once a full chunk is followed by more input, hands its value to push_chunk_cv, which joins
 * finished subtrees of equal size on stack_. digest folds the pending chunk with the stacked
 * values from the top down. Chunk starts, chunk ends, parents and the root differ by their flags,
 * so a flag on the wrong compression changes the hash.
 */
#include "util/blake3.h"

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace zarvo::util {

namespace {

constexpr std::array<std::uint32_t, 8> IV{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                          0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Word i of the next round's message comes from position PERMUTATION[i] of the current one, so new
// word 0 is old word 2.
constexpr std::array<std::size_t, 16> PERMUTATION{2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t CHUNK_START = 1;
constexpr std::uint32_t CHUNK_END = 2;
constexpr std::uint32_t PARENT = 4;
constexpr std::uint32_t ROOT = 8;
constexpr std::size_t BLOCK_LEN = 64;
constexpr std::size_t CHUNK_LEN = 1024;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Words are put together little-endian by shifts, whatever the host's byte order: bytes 01 02 00
// 00 give 0x00000201.
Words16 load_block(const std::uint8_t* block) {
  Words16 m{};
  for (std::size_t i = 0; i < 16; ++i) {
    m[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
           std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
  }
  return m;
}

// block_len is part of the state, so a short block padded with zeros hashes differently from a
// full one that really ends in zeros.
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 s{cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
            IV[0], IV[1], IV[2], IV[3], static_cast<std::uint32_t>(counter),
            static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    // Four calls mix the columns of the 4x4 state, the next four its diagonals.
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      Words16 permuted{};
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[PERMUTATION[i]];
      m = permuted;
    }
  }
  // The lower half must take s[i + 8] before cv is mixed into it; the other order would change the
  // chaining value.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 first_eight(const Words16& words) {
  Words8 out{};
  std::copy_n(words.begin(), 8, out.begin());
  return out;
}

Words8 parent_cv(const Words8& left, const Words8& right, std::uint32_t extra_flags = 0) {
  Words16 block{};
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return first_eight(compress(IV, block, 0, BLOCK_LEN, PARENT | extra_flags));
}

}  // namespace

Blake3::Blake3() { start_chunk(0); }

void Blake3::start_chunk(std::uint64_t counter) {
  chunk_ = ChunkState{};
  chunk_.cv = IV;
  chunk_.chunk_counter = counter;
}

void Blake3::chunk_update(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // A full block is compressed only once more input arrives, so the last
    // block of the chunk keeps its CHUNK_END flag for the output step.
    if (chunk_.block_len == BLOCK_LEN) {
      std::uint32_t flags = chunk_.blocks_compressed == 0 ? CHUNK_START : 0;
      chunk_.cv = first_eight(
          compress(chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter, BLOCK_LEN, flags));
      ++chunk_.blocks_compressed;
      // A short block that follows relies on zeros after its bytes.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    std::size_t take = std::min(BLOCK_LEN - chunk_.block_len, size);
    std::memcpy(chunk_.block.data() + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data += take;
    size -= take;
  }
}

// total_chunks counts the chunks finished so far, and each trailing zero bit means one pair of
// equal subtrees to join. With 4 (binary 100) the stack holds chunks 0-1 and chunk 2: cv joins 2,
// then 0-1, leaving one entry. Zero has no set bit to stop the loop, so the count must be at least
// 1.
void Blake3::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    cv = parent_cv(stack_[--stack_len_], cv);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // A full chunk waits here until more input comes, since it may turn out to be the root:
    // exactly 1024 bytes leave the stack empty.
    if (chunk_.len() == CHUNK_LEN) {
      std::uint32_t flags = (chunk_.blocks_compressed == 0 ? CHUNK_START : 0) | CHUNK_END;
      Words8 cv = first_eight(
          compress(chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len, flags));
      std::uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total);
      start_chunk(total);
    }
    std::size_t take = std::min(CHUNK_LEN - chunk_.len(), size);
    chunk_update(bytes, take);
    bytes += take;
    size -= take;
  }
}

std::array<std::uint8_t, Blake3::DIGEST_LEN> Blake3::digest() const {
  // The output node: the current chunk's last block, then one parent per
  // stacked chaining value; the final compression carries ROOT.
  Words8 input_cv = chunk_.cv;
  Words16 block = load_block(chunk_.block.data());
  std::uint32_t block_len = chunk_.block_len;
  std::uint64_t counter = chunk_.chunk_counter;
  std::uint32_t flags = (chunk_.blocks_compressed == 0 ? CHUNK_START : 0) | CHUNK_END;
  // Each pass finishes the pending node without ROOT and makes it the right child of the next
  // stacked value. With an empty stack the chunk's own last block is the root.
  for (std::size_t remaining = stack_len_; remaining > 0; --remaining) {
    Words8 right = first_eight(compress(input_cv, block, counter, block_len, flags));
    const Words8& left = stack_[remaining - 1];
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    input_cv = IV;
    counter = 0;
    block_len = BLOCK_LEN;
    flags = PARENT;
  }
  Words16 out = compress(input_cv, block, counter, block_len, flags | ROOT);
  std::array<std::uint8_t, DIGEST_LEN> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(out[i] >> (8 * b));
  }
  return bytes;
}

std::string Blake3::hex_digest() const {
  auto bytes = digest();
  std::string out;
  out.reserve(2 * bytes.size());
  for (auto b : bytes) append_hex_byte(out, b);
  return out;
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 hasher;
  hasher.update(bytes);
  return hasher.hex_digest();
}

}  // namespace zarvo::util
