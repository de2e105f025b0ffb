#pragma once
// The cheapest JSON text of many values: two bytes each, every one of them a
// value to build, so that a reader bounded by values refuses it long before
// its size would.
#include <cstddef>
#include <string>

namespace zarvo::testing {

// "[0,0,...]" of `zeros` zeros: `zeros` + 1 values.
inline std::string zeros_array(std::size_t zeros) {
  std::string out;
  out.reserve(2 * zeros + 2);
  out += '[';
  for (std::size_t i = 0; i < zeros; ++i) out += i ? ",0" : "0";
  out += ']';
  return out;
}

}  // namespace zarvo::testing
