#pragma once
// Path containment checks made after symbolic links are resolved.
#include <filesystem>

namespace zarvo::util {

// True when `path`, made absolute, normal and with its links resolved, lies
// strictly inside `root` (resolved the same way).
bool lies_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zarvo::util
