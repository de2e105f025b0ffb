#pragma once
// Byte-pair encodings of the published form: a split pattern that cuts text
// into pieces, a rank table of byte strings, and special-token markers. Only
// counting is needed here, so encoding produces token counts, never token ids
// lists.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::commands::ai {

enum class EncodingName { O200kBase, Cl100kBase, P50kBase };

std::string_view encoding_name_text(EncodingName name);

// The rank table: byte string -> rank, in one arena, open addressing. Lookups
// allocate nothing.
class RankTable {
 public:
  static constexpr std::uint32_t NO_RANK = 0xFFFFFFFFu;

  void reserve(std::size_t count, std::size_t bytes);
  // False when `token` is already present.
  bool insert(std::string_view token, std::uint32_t rank);
  std::uint32_t find(const char* data, std::size_t size) const;
  // The rank of a two-byte string, from a direct table.
  std::uint32_t find_pair(const char* data) const {
    return pairs_[static_cast<unsigned char>(data[0]) << 8 | static_cast<unsigned char>(data[1])];
  }
  std::size_t size() const { return count_; }

 private:
  // Tokens of up to 8 bytes live in the slot itself (zero-padded), so that the
  // short look-ups of merging never touch the arena; longer ones keep their
  // arena offset there. The tag (high hash bits) skips most arena compares.
  struct Slot {
    std::uint64_t bytes = 0;
    std::uint32_t rank = NO_RANK;  // NO_RANK marks an empty slot
    std::uint16_t size = 0;
    std::uint16_t tag = 0;
  };
  void grow();
  void place(const Slot& slot, std::uint64_t hash);
  bool same(const Slot& slot, const char* data, std::size_t size, std::uint64_t word) const;
  std::string arena_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> pairs_ = std::vector<std::uint32_t>(65536, NO_RANK);
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

class BpeEncoding {
 public:
  ~BpeEncoding();
  BpeEncoding(const BpeEncoding&) = delete;
  BpeEncoding& operator=(const BpeEncoding&) = delete;

  // From an encoder file of the npm package's form: a JSON object with
  // "pat_str", "special_tokens" ({marker: rank}) and "bpe_ranks" (lines of
  // "! <first rank> <base64 token> <base64 token> ...", ranks consecutive).
  static std::expected<std::unique_ptr<BpeEncoding>, std::string> from_encoder_file(std::string_view file);

  // The number of tokens of `text`, every special-token marker in it counting
  // as one token. Fails only for text that is not UTF-8 or a match engine
  // error.
  std::expected<std::size_t, std::string> count_tokens(std::string_view text) const;

  std::size_t rank_count() const { return ranks_.size(); }

 private:
  BpeEncoding() = default;
  std::expected<std::size_t, std::string> count_ordinary(std::string_view text, void* match_data) const;
  std::size_t count_piece(std::string_view piece) const;
  std::size_t count_piece_long(std::string_view piece) const;

  RankTable ranks_;
  std::vector<std::string> specials_;
  void* code_ = nullptr;  // pcre2_code_8
  bool jit_ = false;
};

// The encoding of `name`, built from the embedded rank tables on first use and
// shared by every caller afterwards (thread-safe). A failed build is
// remembered and reported to every caller.
std::expected<const BpeEncoding*, std::string> shared_encoding(EncodingName name);

// Turns a split pattern of the published (Rust-regex) dialect into PCRE2's:
// `\s` there means the Unicode White_Space property, which PCRE2's `\s`
// misses U+0085 of; everything else is the same.
std::string pcre2_split_pattern(std::string_view pattern);

}  // namespace zarvo::commands::ai
