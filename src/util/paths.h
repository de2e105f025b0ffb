#pragma once
// Path containment checks made after symbolic links are resolved.
#include <filesystem>
#include <string_view>
#include <vector>

namespace zarvo::util {

// True when `path`, made absolute, normal and with its links resolved, lies
// strictly inside `root` (resolved the same way).
bool lies_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// The pieces of a stored path split at "/" and "\\", empty and "." pieces dropped.
std::vector<std::string_view> split_path_pieces(std::string_view text);

}  // namespace zarvo::util
