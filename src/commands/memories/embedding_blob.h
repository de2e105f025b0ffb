#pragma once
// The stored form of an embedding: the 32-bit floats, little-endian, four
// bytes each, nothing else. A zero-length blob is the empty vector.
#include <cstdint>
#include <span>
#include <vector>

namespace zarvo::commands::memories {

using EmbeddingVector = std::vector<float>;

std::vector<std::uint8_t> encode_embedding_blob(std::span<const float> vector);
// floor(size / 4) elements; trailing bytes are ignored.
EmbeddingVector decode_embedding_blob(std::span<const std::uint8_t> bytes);

}  // namespace zarvo::commands::memories
