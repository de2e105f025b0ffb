// BLAKE3 against Debian's b3sum over the lengths where chunk and tree
// boundaries fall.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "util/blake3.h"

namespace zarvo::util {
namespace {

// The path goes to the shell in single quotes, so it must not contain one. A command that prints
// nothing gives an empty string, which the caller's check for 64 digits catches.
std::string b3sum_of(const std::filesystem::path& file) {
  std::string command = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char buffer[128] = {};
  std::string out;
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sumAcrossChunkAndTreeBoundaries) {
  testing::TempDir dir;
  for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 2049u, 3072u, 5121u,
                             1048576u + 7u}) {
    std::string bytes(length, '\0');
    // 251 does not divide the 1024-byte chunk, so neighbouring chunks differ: byte 1024 is 20, not
    // 0.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
    auto file = dir.path() / "input.bin";
    // The temporary stream closes at the end of this statement, so b3sum reads the complete file.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string expected = b3sum_of(file);
    ASSERT_EQ(expected.size(), 64u) << "b3sum gave no digest";
    EXPECT_EQ(blake3_hex(bytes), expected) << "length " << length;

    // Fed in uneven pieces, the digest is the same.
    Blake3 pieces;
    for (std::size_t at = 0; at < length;) {
      // Takes 1, 8, 64, then 512 bytes and so on, at most 1500; the minimum of 1 keeps the loop
      // moving.
      std::size_t take = std::min<std::size_t>(length - at, 1 + (at * 7) % 1500);
      pieces.update(bytes.data() + at, take);
      at += take;
    }
    EXPECT_EQ(pieces.hex_digest(), expected) << "length " << length << " in pieces";
  }
}

}  // namespace
}  // namespace zarvo::util
