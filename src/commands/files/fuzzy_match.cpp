/*
 * Finds the best-scoring way to place a pattern's characters, in order, inside a text. A cheap
 * byte test rejects hopeless texts; then both strings are decoded to code points and a table is
 * filled with one row per pattern character and one column per text character. Each cell extends
 * either an adjacent match or the best earlier one across a gap. The best cell of the last row
 * gives the score, and back links from it recover the positions.
 */
#include "commands/files/fuzzy_match.h"

#include <algorithm>
#include <limits>

namespace zarvo::commands::files {

namespace {

constexpr std::int64_t kMatch = 16;
constexpr std::int64_t kGapStart = -3;
constexpr std::int64_t kGapExtension = -1;
constexpr std::int64_t kFirstCharMultiplier = 2;
constexpr std::int64_t kHeadBonus = 8;
constexpr std::int64_t kBreakBonus = 7;
constexpr std::int64_t kCamelBonus = 6;
constexpr std::int64_t kConsecutiveBonus = 4;
// Marks a cell with no alignment. It lies far below real scores, yet far enough from the type's
// minimum that a small penalty can't overflow.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min() / 4;

// Code points of UTF-8 text; invalid bytes stand for themselves.
void decode(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(text.begin(), text.end());
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
    // reads past it.
    if (i + len > text.size()) len = 1;
    // The mask strips the length bits: for C3 A9, C3 & 1F is 3, and (3 << 6) | 29 gives E9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
}

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_break(char32_t c) {
  return c == '/' || c == '\\' || c == '-' || c == '_' || c == '.' || c == ',' || c == ':' || c == ';' || c == '|';
}
bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_word(char32_t c) { return is_lower(c) || is_upper(c) || (c >= '0' && c <= '9') || c >= 0x80; }

// Rewards characters that begin a word: in "a_b" the bonuses are 8, 0 and 7.
std::int64_t bonus_at(const std::vector<char32_t>& text, std::size_t j) {
  if (j == 0) return kHeadBonus;
  char32_t prev = text[j - 1], cur = text[j];
  if (!is_word(cur)) return 0;
  if (is_space(prev)) return kHeadBonus;
  if (is_break(prev) || !is_word(prev)) return kBreakBonus;
  if (is_lower(prev) && is_upper(cur)) return kCamelBonus;
  return 0;
}

}  // namespace

bool fuzzy_may_match(std::string_view pattern, std::string_view text) {
  // A subsequence of code points is one of bytes.
  std::size_t at = 0;
  for (char c : pattern) {
    at = text.find(c, at);
    // Taking the earliest occurrence each time is enough to decide whether any subsequence exists.
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

std::optional<FuzzyMatch> fuzzy_match(std::string_view pattern_text, std::string_view text_text, bool with_positions) {
  // Matches everything with score 0, and guarantees that pattern[0] and row m - 1 exist below.
  if (pattern_text.empty()) return FuzzyMatch{};
  if (!fuzzy_may_match(pattern_text, text_text)) return std::nullopt;
  // Scratch space reused between calls: a search calls this per entry.
  thread_local std::vector<char32_t> pattern, text;
  thread_local std::vector<std::int64_t> bonus, score, run;
  thread_local std::vector<std::uint32_t> from;
  decode(pattern_text, pattern);
  decode(text_text, text);
  const std::size_t m = pattern.size(), n = text.size();
  bonus.resize(n);
  for (std::size_t j = 0; j < n; ++j) bonus[j] = bonus_at(text, j);

  // score[i*n+j]: best alignment of pattern[0..i] with pattern[i] at text[j].
  // from[i*n+j]: the text position of pattern[i-1] in that alignment.
  // run[i*n+j]: the bonus of the first character of the consecutive run
  // that ends there; the whole run keeps it.
  score.assign(m * n, kNone);
  if (with_positions) from.assign(m * n, 0);
  run.assign(m * n, 0);
  for (std::size_t j = 0; j < n; ++j)
    if (text[j] == pattern[0]) {
      // The first pattern character counts its bonus twice, so a match at the head scores 16 + 8 *
      // 2 = 32.
      score[j] = kMatch + bonus[j] * kFirstCharMultiplier;
      run[j] = bonus[j];
    }
  for (std::size_t i = 1; i < m; ++i) {
    const std::int64_t* prev = &score[(i - 1) * n];
    std::int64_t* row = &score[i * n];
    std::int64_t gapped = kNone;  // best prev[k] for k < j-1, less its gap
    std::uint32_t gapped_from = 0;
    // Starts at 1 because a later pattern character needs a text character before it.
    for (std::size_t j = 1; j < n; ++j) {
      if (j >= 2) {
        std::int64_t extended = gapped == kNone ? kNone : gapped + kGapExtension;
        std::int64_t started = prev[j - 2] == kNone ? kNone : prev[j - 2] + kGapStart;
        // The first skipped character costs 3 and each further one 1, so skipping three costs 5.
        // On a tie the later start wins, giving the shorter gap.
        if (started >= extended) {
          gapped = started;
          gapped_from = static_cast<std::uint32_t>(j - 2);
        } else {
          gapped = extended;
        }
      }
      if (text[j] != pattern[i]) continue;
      std::int64_t best = kNone;
      if (prev[j - 1] != kNone) {
        std::int64_t run_bonus = run[(i - 1) * n + j - 1];
        // A run keeps its opening bonus: "ab" in "ab" scores 32 + 16 + 8 = 56, though b alone
        // earns no bonus.
        best = prev[j - 1] + kMatch + std::max({bonus[j], kConsecutiveBonus, run_bonus});
        if (with_positions) from[i * n + j] = static_cast<std::uint32_t>(j - 1);
        run[i * n + j] = std::max(run_bonus, bonus[j]);
      }
      // For "ab" in "a_b" this gives 32 - 3 + 16 + 7 = 52. On a tie the adjacent alignment stays.
      if (gapped != kNone && gapped + kMatch + bonus[j] > best) {
        best = gapped + kMatch + bonus[j];
        if (with_positions) from[i * n + j] = gapped_from;
        run[i * n + j] = bonus[j];
      }
      row[j] = best;
    }
  }
  const std::int64_t* last = &score[(m - 1) * n];
  std::size_t end = n;
  for (std::size_t j = 0; j < n; ++j)
    if (last[j] != kNone && (end == n || last[j] > last[end])) end = j;
  // Still possible after the byte test, since the pattern's bytes may have been found spread over
  // different characters.
  if (end == n) return std::nullopt;
  FuzzyMatch out;
  out.score = last[end];
  if (!with_positions) return out;
  out.positions.resize(m);
  std::size_t j = end;
  // Walks the back links from the last pattern character to the first, so positions come out
  // ascending.
  for (std::size_t i = m; i-- > 0;) {
    out.positions[i] = static_cast<std::uint32_t>(j);
    if (i > 0) j = from[i * n + j];
  }
  return out;
}

}  // namespace zarvo::commands::files
