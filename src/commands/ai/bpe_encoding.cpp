/*
 * Counts the tokens of a text by byte-pair encoding, without producing the tokens themselves. An
 * encoder file supplies a table from token bytes to rank, a list of special markers and a split
 * pattern. Counting cuts the text at the markers, splits each stretch into pieces with the
 * pattern, and merges the bytes of each piece in rank order until no ranked pair is left.
 * shared_encoding builds each encoding once and hands the same instance to later callers, which
 * works because counting is const and keeps its scratch state per call.
 */
#include "commands/ai/bpe_encoding.h"

// Must come before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <queue>

#include <fmt/format.h>

#include "commands/ai/token_rank_data.h"
#include "json/json.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace zarvo::commands::ai {

namespace {

// Needs n <= 8, or the copy would overrun the word. Bytes not copied stay zero, so equal short
// tokens give equal words.
inline std::uint64_t load_tail(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// A fast mix over 8-byte words; tokens are short (at most 128 bytes).
inline std::uint64_t hash_bytes(const char* p, std::size_t n) {
  // The length goes into the seed because zero padding alone would make "a" and "a" followed by a
  // NUL byte look the same.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xD6E8FEB86659FD93ull);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n) {
    h = (h ^ load_tail(p, n)) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
  }
  h *= 0x9E3779B97F4A7C15ull;
  // Folds the high half into the low bits, since the table takes its index from the low bits.
  return h ^ (h >> 32);
}

std::string pcre2_error_text(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  pcre2_get_error_message(code, buffer.data(), buffer.size());
  return std::string(reinterpret_cast<const char*>(buffer.data()));
}

// Unicode White_Space: the separators (Z) plus tab, line feed, vertical tab,
// form feed, carriage return and U+0085.
constexpr std::string_view WHITE_SPACE_MEMBERS = "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}";

}  // namespace

std::string_view encoding_name_text(EncodingName name) {
  switch (name) {
    case EncodingName::O200kBase: return "o200k_base";
    case EncodingName::Cl100kBase: return "cl100k_base";
    case EncodingName::P50kBase: return "p50k_base";
  }
  return "o200k_base";
}

// ---- rank table --------------------------------------------------------------

void RankTable::reserve(std::size_t count, std::size_t bytes) {
  // Capacity is a power of two, so masking can replace the modulo, and at least twice the count:
  // 100000 tokens give 262144 slots. Assigning the slots wipes existing entries, so this belongs
  // before the first insert.
  arena_.reserve(bytes);
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity <<= 1;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
}

namespace {

inline std::uint64_t short_word(const char* data, std::size_t size) { return size <= 8 ? load_tail(data, size) : 0; }
// The tag uses the top 16 bits while the index uses the low ones, so neighbours in a probe run
// usually differ in tag and skip the full comparison.
inline std::uint16_t tag_of(std::uint64_t hash) { return static_cast<std::uint16_t>(hash >> 48); }

}  // namespace

// The size decides what slot.bytes means: up to 8 bytes it is the token itself, above that an
// offset into arena_. Sizes must therefore match before bytes is read.
bool RankTable::same(const Slot& slot, const char* data, std::size_t size, std::uint64_t word) const {
  if (slot.size != size) return false;
  if (size <= 8) return slot.bytes == word;
  return std::memcmp(arena_.data() + slot.bytes, data, size) == 0;
}

// Linear probing with wrap-around. It does not look for duplicates and ends only if a free slot
// exists; insert and grow see to both.
void RankTable::place(const Slot& slot, std::uint64_t hash) {
  std::size_t i = hash & mask_;
  while (slots_[i].rank != NO_RANK) i = (i + 1) & mask_;
  slots_[i] = slot;
}

void RankTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  std::size_t capacity = std::max<std::size_t>(16, old.size() * 2);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (const Slot& s : old) {
    if (s.rank == NO_RANK) continue;
    // The full hash is not stored, so it is computed again from the token bytes. Arena offsets and
    // tags stay valid, because growing moves only the slots.
    const char* data = s.size <= 8 ? reinterpret_cast<const char*>(&s.bytes) : arena_.data() + s.bytes;
    place(s, hash_bytes(data, s.size));
  }
}

bool RankTable::insert(std::string_view token, std::uint32_t rank) {
  // Keeps the table at most half full, which is what ends the unbounded probe loops. With 16 slots
  // the ninth insert gives 18 > 16 and doubles the table; an empty table grows to 16.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  std::uint64_t hash = hash_bytes(token.data(), token.size());
  std::uint64_t word = short_word(token.data(), token.size());
  std::uint16_t tag = tag_of(hash);
  for (std::size_t i = hash & mask_; slots_[i].rank != NO_RANK; i = (i + 1) & mask_) {
    if (slots_[i].tag == tag && same(slots_[i], token.data(), token.size(), word)) return false;
  }
  Slot slot{word, rank, static_cast<std::uint16_t>(token.size()), tag};
  if (token.size() > 8) {
    // The bytes are appended only after the duplicate search, so a refused token leaves nothing
    // behind in the arena.
    slot.bytes = arena_.size();
    arena_.append(token);
  }
  place(slot, hash);
  // Two-byte tokens are also kept in a directly indexed table for find_pair: "ab" lands at 0x61 <<
  // 8 | 0x62 = 24930. The unsigned casts keep bytes above 0x7F from giving a negative index.
  if (token.size() == 2) pairs_[static_cast<unsigned char>(token[0]) << 8 | static_cast<unsigned char>(token[1])] = rank;
  ++count_;
  return true;
}

std::uint32_t RankTable::find(const char* data, std::size_t size) const {
  // Without slots there is nothing to probe, and the loop below would read past the end.
  if (slots_.empty()) return NO_RANK;
  std::uint64_t hash = hash_bytes(data, size);
  std::uint64_t word = short_word(data, size);
  std::uint16_t tag = tag_of(hash);
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.rank == NO_RANK) return NO_RANK;
    if (s.tag == tag && same(s, data, size, word)) return s.rank;
  }
}

// ---- split pattern -------------------------------------------------------------

std::string pcre2_split_pattern(std::string_view pattern) {
  // Spells out \s and \S as explicit character lists, so their meaning does not depend on the
  // regex library. Outside a class \s becomes a bracketed class; inside one, as in [^\s\p{L}],
  // only the members are inserted, because brackets do not nest there.
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[i + 1];
      ++i;
      if (next == 's') {
        if (in_class) out.append(WHITE_SPACE_MEMBERS);
        else out.append("[").append(WHITE_SPACE_MEMBERS).append("]");
      } else if (next == 'S' && !in_class) {
        out.append("[^").append(WHITE_SPACE_MEMBERS).append("]");
      } else {
        out.push_back('\\');
        out.push_back(next);
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out.push_back(c);
      // A leading "^" or "]" belongs to the class opening.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out.push_back(c);
  }
  return out;
}

// ---- encoding ----------------------------------------------------------------

BpeEncoding::~BpeEncoding() {
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

// Builds ranks, then markers, then the compiled pattern. Any malformed part returns an error, and
// the unique_ptr discards what was built so far.
std::expected<std::unique_ptr<BpeEncoding>, std::string> BpeEncoding::from_encoder_file(std::string_view file) {
  json::Json doc;
  try {
    doc = json::Json::parse(file.begin(), file.end());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("encoder file is not JSON: {}", e.what()));
  }
  if (!doc.is_object() || !doc.contains("pat_str") || !doc["pat_str"].is_string() || !doc.contains("bpe_ranks") ||
      !doc["bpe_ranks"].is_string() || !doc.contains("special_tokens") || !doc["special_tokens"].is_object()) {
    return std::unexpected("encoder file lacks pat_str, special_tokens or bpe_ranks");
  }
  std::unique_ptr<BpeEncoding> enc(new BpeEncoding());

  // The lines and words below are views into this string, so doc must outlive the loop. Counting
  // blanks slightly overestimates the tokens, since each line has one before its first rank, and
  // 3/4 is the base64 ratio of bytes to characters.
  const std::string& ranks_text = doc["bpe_ranks"].get_ref<const std::string&>();
  // One token per blank-separated word.
  enc->ranks_.reserve(static_cast<std::size_t>(std::count(ranks_text.begin(), ranks_text.end(), ' ')),
                      ranks_text.size() * 3 / 4);
  std::size_t line_start = 0;
  while (line_start < ranks_text.size()) {
    std::size_t line_end = ranks_text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = ranks_text.size();
    std::string_view line(ranks_text.data() + line_start, line_end - line_start);
    line_start = line_end + 1;
    if (line.empty()) continue;
    // "! <first rank> <token> <token> ..."
    if (!line.starts_with("! ")) return std::unexpected("encoder file has a rank line of an unknown form");
    std::size_t pos = 2;
    std::size_t space = line.find(' ', pos);
    std::string_view first = line.substr(pos, space == std::string_view::npos ? line.size() - pos : space - pos);
    std::uint64_t rank = 0;
    if (first.empty()) return std::unexpected("encoder file has a rank line without a first rank");
    for (char d : first) {
      if (d < '0' || d > '9') return std::unexpected("encoder file has a malformed first rank");
      rank = rank * 10 + static_cast<unsigned>(d - '0');
      // Checked after each digit, so a long run of digits is refused before the 64-bit value can
      // overflow.
      if (rank >= RankTable::NO_RANK) return std::unexpected("encoder file has a rank out of range");
    }
    pos = space == std::string_view::npos ? line.size() : space + 1;
    while (pos < line.size()) {
      std::size_t end = line.find(' ', pos);
      if (end == std::string_view::npos) end = line.size();
      auto token = util::base64_decode(line.substr(pos, end - pos));
      // Two blanks in a row yield an empty word and end up here. The upper limit is the largest
      // length the 16-bit size in a slot can hold.
      if (!token || token->empty() || token->size() > 0xFFFF) {
        return std::unexpected("encoder file has a token that is not base64");
      }
      // Only the first rank is written in the line and later tokens count up from it: "! 5 X Y"
      // gives X rank 5 and Y rank 6. The range therefore has to be checked again per token.
      if (rank >= RankTable::NO_RANK) return std::unexpected("encoder file has a rank out of range");
      if (!enc->ranks_.insert(*token, static_cast<std::uint32_t>(rank))) {
        return std::unexpected("encoder file lists a token twice");
      }
      ++rank;
      pos = end + 1;
    }
  }
  // count_piece takes a lone byte as one token without a lookup, which presumes a rank for each of
  // the 256 byte values.
  if (enc->ranks_.size() < 256) return std::unexpected("encoder file has fewer ranks than byte values");

  for (const auto& [marker, value] : doc["special_tokens"].items()) {
    // An empty marker would be found at every position with length 0, and count_tokens would never
    // move forward.
    if (!marker.empty()) enc->specials_.push_back(marker);
  }

  std::string pattern = pcre2_split_pattern(doc["pat_str"].get_ref<const std::string&>());
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error_code, &error_offset, nullptr);
  if (!code) {
    return std::unexpected(
        fmt::format("split pattern does not compile at {}: {}", error_offset, pcre2_error_text(error_code)));
  }
  // From here the encoding owns the compiled pattern and its destructor frees it.
  enc->code_ = code;
  // Without JIT support the interpreter still matches the same way, only slower.
  enc->jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return enc;
}

namespace {

// Frees the match data on every way out of count_tokens. Copying is disabled because two owners
// would free it twice.
struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(void* code) : data(pcre2_match_data_create_from_pattern(static_cast<pcre2_code*>(code), nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

std::expected<std::size_t, std::string> BpeEncoding::count_tokens(std::string_view text) const {
  // Later matches run with PCRE2_NO_UTF_CHECK, whose behaviour on invalid UTF-8 is undefined, so
  // this check has to come first.
  if (!util::is_valid_utf8(text)) return std::unexpected("text is not valid UTF-8");
  MatchData match(code_);
  if (!match.data) return std::unexpected("out of memory for the split pattern's match data");

  // Each special marker's next occurrence at or after `pos`, found lazily.
  std::vector<std::size_t> next(specials_.size(), 0);
  // Tells "not searched yet" from a real hit at position 0. A marker once not found stays at npos
  // and is not searched for again.
  std::vector<bool> known(specials_.size(), false);
  std::size_t total = 0;
  std::size_t pos = 0;
  // The equality admits a marker at the very end: the last round then counts an empty stretch and
  // breaks. For "hi<m>yo" with marker "<m>", the first round counts "hi" plus one and sets pos to
  // 5, and the second counts "yo".
  while (pos <= text.size()) {
    std::size_t best = std::string_view::npos;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < specials_.size(); ++i) {
      if (!known[i] || (next[i] != std::string_view::npos && next[i] < pos)) {
        next[i] = text.find(specials_[i], pos);
        known[i] = true;
      }
      // Strictly less, so of two markers starting at the same place the one listed first wins.
      if (next[i] < best) {
        best = next[i];
        best_len = specials_[i].size();
      }
    }
    std::size_t end = best == std::string_view::npos ? text.size() : best;
    auto counted = count_ordinary(text.substr(pos, end - pos), match.data);
    if (!counted) return counted;
    total += *counted;
    if (best == std::string_view::npos) break;
    ++total;  // the special marker itself
    pos = best + best_len;
  }
  return total;
}

std::expected<std::size_t, std::string> BpeEncoding::count_ordinary(std::string_view text, void* match_data) const {
  auto* code = static_cast<const pcre2_code*>(code_);
  auto* md = static_cast<pcre2_match_data*>(match_data);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t total = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    // The text was checked as UTF-8 once; pieces end on character boundaries.
    int rc = jit_ ? pcre2_jit_match(code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, md, nullptr)
                  : pcre2_match(code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, md, nullptr);
    // Text that no match covers, here or between two matches, adds nothing to the total.
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::unexpected(fmt::format("split pattern failed: {}", pcre2_error_text(rc)));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
    std::size_t start = ovector[0];
    std::size_t stop = ovector[1];
    if (stop <= start) {
      // An empty match cannot come from the published patterns; step past it.
      offset = stop + 1;
      while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
      continue;
    }
    total += count_piece(text.substr(start, stop - start));
    offset = stop;
  }
  return total;
}

std::size_t BpeEncoding::count_piece(std::string_view piece) const {
  const std::size_t n = piece.size();
  // Pieces are never empty, because the caller skips empty matches; the n - 1 below relies on
  // that.
  if (n == 1) return 1;
  if (ranks_.find(piece.data(), n) != RankTable::NO_RANK) return 1;
  if (n > 64) return count_piece_long(piece);

  // Parts are (start, rank of merging it with its right neighbour); lowest
  // rank merges first, the leftmost among equals.
  struct Part {
    std::uint32_t start;
    std::uint32_t rank;
  };
  // Pieces here have at most 64 bytes and need one entry per byte plus an end marker, 65 in all.
  std::array<Part, 66> parts;
  std::size_t len = n + 1;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    parts[i] = Part{static_cast<std::uint32_t>(i), ranks_.find_pair(piece.data() + i)};
  }
  parts[n - 1] = Part{static_cast<std::uint32_t>(n - 1), RankTable::NO_RANK};
  // The end marker lets a part's end be read as the start of the entry after it.
  parts[n] = Part{static_cast<std::uint32_t>(n), RankTable::NO_RANK};

  auto rank_at = [&](std::size_t i) {
    // Called before the absorbed entry is removed, so three entries ahead is the end of the
    // would-be merge: the newly joined pair accounts for two parts and its neighbour for the
    // third.
    if (i + 3 < len) return ranks_.find(piece.data() + parts[i].start, parts[i + 3].start - parts[i].start);
    return RankTable::NO_RANK;
  };
  // With "ab" at rank 5, "bc" at rank 3 and "abc" unranked, "bc" merges first. The rank at "a" is
  // then looked up for "abc", finds nothing, and two tokens remain.
  for (;;) {
    std::uint32_t min_rank = RankTable::NO_RANK;
    std::size_t min_i = 0;
    for (std::size_t i = 0; i + 1 < len; ++i) {
      if (parts[i].rank < min_rank) {
        min_rank = parts[i].rank;
        min_i = i;
      }
    }
    if (min_rank == RankTable::NO_RANK) break;
    if (min_i > 0) parts[min_i - 1].rank = rank_at(min_i - 1);
    parts[min_i].rank = rank_at(min_i);
    // Drops the right half of the merged pair. Both ranks must be refreshed before this, as
    // rank_at counts on the old positions.
    std::copy(parts.begin() + min_i + 2, parts.begin() + len, parts.begin() + min_i + 1);
    --len;
  }
  return len - 1;
}

// The same merge order for long pieces (runs of white space, long symbol
// strings) in n log n: a linked list of parts and a heap of candidate merges,
// stale entries skipped when they come up.
std::size_t BpeEncoding::count_piece_long(std::string_view piece) const {
  const std::size_t n = piece.size();
  std::vector<std::uint32_t> next(n), prev(n), rank(n);
  std::vector<bool> alive(n, true);
  auto end_of = [&](std::size_t i) { return next[i] < n ? next[i] : n; };
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint32_t>(i + 1);
    // The value n stands for "no neighbour" in both directions.
    prev[i] = static_cast<std::uint32_t>(i == 0 ? n : i - 1);
  }
  auto pair_rank = [&](std::size_t i) {
    if (next[i] >= n) return RankTable::NO_RANK;
    std::size_t stop = end_of(next[i]);
    return ranks_.find(piece.data() + i, stop - i);
  };
  // Key: rank in the high half, start in the low half, so the smallest key is
  // the lowest rank and among equal ranks the leftmost part.
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> heap;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    rank[i] = ranks_.find_pair(piece.data() + i);
    if (rank[i] != RankTable::NO_RANK) heap.push((std::uint64_t{rank[i]} << 32) | i);
  }
  rank[n - 1] = RankTable::NO_RANK;
  std::size_t count = n;
  while (!heap.empty()) {
    std::uint64_t key = heap.top();
    heap.pop();
    auto i = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    auto r = static_cast<std::uint32_t>(key >> 32);
    // A heap entry is stale if its part was absorbed by the left neighbour or its rank has changed
    // since the push.
    if (!alive[i] || rank[i] != r) continue;
    std::uint32_t j = next[i];
    alive[j] = false;
    next[i] = next[j];
    // The part after the absorbed one must point back to i, or later merges would refresh the
    // wrong left neighbour.
    if (next[j] < n) prev[next[j]] = i;
    --count;
    rank[i] = pair_rank(i);
    if (rank[i] != RankTable::NO_RANK) heap.push((std::uint64_t{rank[i]} << 32) | i);
    if (prev[i] < n) {
      std::uint32_t p = prev[i];
      // The left neighbour did not move, but its right side has grown, so its candidate merge is
      // now a different byte string.
      rank[p] = pair_rank(p);
      if (rank[p] != RankTable::NO_RANK) heap.push((std::uint64_t{rank[p]} << 32) | p);
    }
  }
  return count;
}

// ---- shared instances ------------------------------------------------------------

std::expected<const BpeEncoding*, std::string> shared_encoding(EncodingName name) {
  struct Slot {
    std::once_flag once;
    std::unique_ptr<BpeEncoding> encoding;
    std::string error;
  };
  // Indexed by the enum's numeric value, so a new EncodingName needs a larger array as well.
  static std::array<Slot, 3> slots;
  Slot& slot = slots[static_cast<std::size_t>(name)];
  // Concurrent first callers wait for a single build. A build error is stored and returned to
  // later callers without another try.
  std::call_once(slot.once, [&] {
    auto built = BpeEncoding::from_encoder_file(embedded_encoder_file(name));
    if (built) slot.encoding = std::move(*built);
    else slot.error = fmt::format("failed to build {}: {}", encoding_name_text(name), built.error());
  });
  if (!slot.encoding) return std::unexpected(slot.error);
  // The static slot keeps ownership; callers must not delete the pointer.
  return slot.encoding.get();
}

}  // namespace zarvo::commands::ai
