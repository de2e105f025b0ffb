#pragma once
// Token usage of one model call, or of several summed: the record the
// provider events carry and the projections show. The four cache counters are
// absent when the provider did not report them; the projections show an absent
// counter as 0.
#include <cstdint>
#include <optional>

namespace zarvo::providers {

struct TokenUsageProjection {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::int64_t> uncached_input_tokens{};
  std::optional<std::int64_t> cache_creation_tokens{};
  std::optional<std::int64_t> cache_read_tokens{};
  std::optional<std::int64_t> cached_tokens{};
  bool operator==(const TokenUsageProjection&) const = default;
};

}  // namespace zarvo::providers
