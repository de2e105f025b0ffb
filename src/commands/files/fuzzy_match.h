#pragma once
// Fuzzy subsequence matching of a lower-case pattern against a lower-case
// text: the best-scoring alignment and the character positions it uses.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zarvo::commands::files {

struct FuzzyMatch {
  std::int64_t score = 0;
  std::vector<std::uint32_t> positions;  // ascending character positions
};

// None when the pattern's characters do not all occur in order. Without
// `with_positions` only the score is computed and `positions` stays empty.
std::optional<FuzzyMatch> fuzzy_match(std::string_view pattern, std::string_view text, bool with_positions = true);

// False when the pattern's bytes do not all occur in order: then no match
// exists, and the cheap test spares the scoring.
bool fuzzy_may_match(std::string_view pattern, std::string_view text);

}  // namespace zarvo::commands::files
