/*
 * Reads a lane count from optional text, using the default for whatever is not a whole positive
 * number and capping large ones.
 */
#include "runtime/background_worker.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>


namespace zarvo::runtime {

std::size_t worker_lane_count(std::optional<std::string_view> env_value) {
  constexpr std::size_t kDefault = 4, kMax = 16;
  if (!env_value) return kDefault;
  std::string_view text = *env_value;
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return kDefault;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  // " +8 " gives 8 and "40" gives 16, but "8x" stops early and gives 4, as does a number too large
  // for 64 bits.
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value == 0) return kDefault;
  return value > kMax ? kMax : static_cast<std::size_t>(value);
}

}  // namespace zarvo::runtime
