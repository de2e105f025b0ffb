#pragma once
// The desktop framework's numbered base folders on Linux (XDG locations),
// and joining a caller's path onto one of them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/files/app_paths.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::commands::files {

inline constexpr int APP_DATA_BASE = 14;
inline constexpr int DOWNLOADS_BASE = 7;

// The folder a code from 1 to 23 names, from the environment and the
// application's own data folder; "unknown path" where Linux has none.
TextResult<std::filesystem::path> base_folder(int code, const TextResult<std::filesystem::path>& app_data);

// `path` joined onto the base folder; an absolute `path` replaces the base.
TextResult<std::filesystem::path> resolve_in_base_folder(std::string_view path, int code,
                                                         const TextResult<std::filesystem::path>& app_data);

// A command's path with its optional base folder: below the application
// data folder by the relative-path rule, onto any other base by joining,
// unchanged without one.
TextResult<std::filesystem::path> resolve_command_path(std::string_view path, std::optional<int> code,
                                                       const TextResult<std::filesystem::path>& app_data);

}  // namespace zarvo::commands::files
