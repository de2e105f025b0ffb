#include "util/paths.h"

#include <algorithm>

namespace zarvo::util {

bool lies_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto [root_end, p_it] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return root_end == r.end() && p_it != p.end();
}

}  // namespace zarvo::util
