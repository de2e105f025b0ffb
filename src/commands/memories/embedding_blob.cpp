/*
 * Converts embeddings to and from their stored bytes by shifting the bits of each float, so the
 * layout is the same whatever the byte order of the machine.
 */
#include "commands/memories/embedding_blob.h"

#include <bit>
#include <cstring>

namespace zarvo::commands::memories {

std::vector<std::uint8_t> encode_embedding_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    // Lowest byte first: 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

EmbeddingVector decode_embedding_blob(std::span<const std::uint8_t> bytes) {
  // Integer division drops an incomplete last element: 10 bytes give 2 floats.
  EmbeddingVector out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[i * 4 + b]} << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace zarvo::commands::memories
