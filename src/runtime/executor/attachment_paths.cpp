/*
 * Turns attachment text into a path under one of three folders of the data folder. Text starting
 * with a folder's name is joined to the data folder piece by piece, other text must be an absolute
 * path, and both forms then go through the same containment check.
 */
#include "runtime/executor/attachment_paths.h"

#include <array>
#include <vector>

#include "util/paths.h"

namespace zarvo::runtime::executor {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kAttachmentRoots{"app", "uploads", "artifacts"};

bool is_attachment_root(std::string_view piece) {
  for (auto root : kAttachmentRoots) {
    if (root == piece) return true;
  }
  return false;
}

}  // namespace

std::expected<fs::path, std::string> resolve_attachment_path(const fs::path& data_dir, std::string_view text) {
  // Checked before splitting, since file functions taking C strings stop at the null and would
  // open a shorter name.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("invalid attachment path: null byte detected"));
  }
  auto pieces = split_path_pieces(text);
  fs::path candidate;
  if (!pieces.empty() && is_attachment_root(pieces.front())) {
    candidate = data_dir;
    for (auto piece : pieces) {
      // Refused here because this branch does not normalise: a ".." would stay in the joined path.
      if (piece == "..") return std::unexpected(std::string("invalid attachment path: path traversal not allowed"));
      candidate /= fs::path(piece);
    }
  } else {
    // An absolute path is accepted only where a durable copy of an upload,
    // attachment or artifact lives; anything else stays on the machine.
    fs::path given{std::string(text)};
    if (!given.is_absolute()) return std::unexpected(std::string("invalid attachment path: outside the attachment folders"));
    // Folding ".." first lets the check below see where the path leads: with data folder /d,
    // /d/uploads/../x becomes /d/x, which lies in none of the three.
    candidate = given.lexically_normal();
  }
  for (auto root : kAttachmentRoots) {
    if (util::lies_inside(data_dir / root, candidate)) return candidate;
  }
  return std::unexpected(std::string("invalid attachment path: outside the attachment folders"));
}

}  // namespace zarvo::runtime::executor
