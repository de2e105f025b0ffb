#pragma once
// Handing files to the user's desktop: saving into the Downloads folder
// under a name that replaces nothing, showing the saved file in the file
// manager, and opening a file with its default application.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/files/app_paths.h"

namespace zarvo::commands::files {

// Starts a desktop program (argv, no shell) without waiting for it. The
// process-wide one spawns for real; tests put a recorder in its place.
using DesktopLauncher = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;
DesktopLauncher& desktop_launcher();

// The first of Downloads/name, Downloads/stem (1).ext, stem (2).ext, ...
// that does not exist (without an extension: stem (1), stem (2), ...).
std::filesystem::path next_free_download_path(const std::filesystem::path& downloads, std::string_view name,
                                              std::string_view stem, std::optional<std::string_view> extension);

// A file URI with every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

// Asks the file manager to show the folder with `path` selected.
TextResult<void> reveal_in_file_manager(const std::filesystem::path& path);

TextResult<std::string> download_blob_file(const TextResult<std::filesystem::path>& downloads, std::string_view filename,
                                           std::string_view base64_content, std::string_view mime_type);
TextResult<std::string> download_file_to_downloads(const TextResult<std::filesystem::path>& app_data,
                                                   const TextResult<std::filesystem::path>& downloads,
                                                   std::string_view source_path);
TextResult<void> open_file_with_default_app(const TextResult<std::filesystem::path>& app_data, std::string_view path);

}  // namespace zarvo::commands::files
