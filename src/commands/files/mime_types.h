#pragma once
// MIME types by file extension and by a look at a file's first bytes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/files/app_paths.h"

namespace zarvo::commands::files {

struct MimeRow {
  std::string_view extension;
  std::string_view type;
};

// The system's media-types list, compiled in.
const std::vector<MimeRow>& system_mime_rows();

// The type of an extension (letter case ignored), none when unknown.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

// The extension of a path's final component: after its last ".", none when
// there is no dot or the only dot leads the name.
std::optional<std::string> path_extension(std::string_view path);

// The type registered for the path's extension, else "application/octet-stream".
std::string guess_mime_from_path(std::string_view path);

// The last component of a path (slashes and backslashes alike); none for a
// path that ends in a parent step or names only a root or a drive.
std::optional<std::string> path_file_name(std::string_view path);

// `path_file_name`, else `prefix` "." and an extension chosen from the MIME
// type ("bin" when none fits).
std::string derive_attachment_file_name(std::string_view path, std::string_view prefix, std::string_view mime_type);

inline constexpr std::size_t SNIFF_WINDOW = 512;
// A guess from up to the first 512 bytes of a file.
std::string_view sniff_mime_type(std::string_view window);

// The type of a file in the application data folder.
TextResult<std::string> get_mime_type_from_content(const TextResult<std::filesystem::path>& app_data,
                                                   std::string_view file_path);

}  // namespace zarvo::commands::files
