/*
 * Decides containment on resolved paths, counting a failed resolution as outside, and splits path
 * text into views.
 */
#include "util/paths.h"

#include <algorithm>

namespace zarvo::util {

bool lies_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  // Compared by component, so "/a/bc" is not inside "/a/b"; an equal path leaves p_it at the end
  // and is refused.
  auto [root_end, p_it] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return root_end == r.end() && p_it != p.end();
}

std::vector<std::string_view> split_path_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      auto piece = text.substr(start, i - start);
      // ".." is kept. Pieces point into text, whose storage must outlive them.
      if (!piece.empty() && piece != ".") pieces.push_back(piece);
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace zarvo::util
