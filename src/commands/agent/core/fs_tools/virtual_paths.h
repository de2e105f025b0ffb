#pragma once
// The agent's virtual file system: the built-in mounts "uploads",
// "artifacts" and "docs" by the path's first segment, and every other path
// below a linked folder's mount name.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/linked_folders/mount_paths.h"
#include "json/json.h"

namespace zarvo::commands::agent::core::fs_tools {

template <class T>
using TextResult = std::expected<T, std::string>;

struct VirtualPathResolution {
  std::string folder_id;
  std::string mount_name;  // as stored, not as the model spelled it
  std::string relative_path;
};

// Lists the linked folders afresh and splits `path` against them.
TextResult<VirtualPathResolution> resolve_virtual_path(std::string_view path);

struct DocsTarget {
  std::string path;  // begins "uploads/" or "artifacts/"
  bool is_artifact = false;
};

// What follows a leading "docs" segment, separators trimmed; empty otherwise.
std::string docs_subpath(std::string_view path);
std::optional<DocsTarget> classify_docs_subpath(std::string_view subpath);
// docs/uploads and docs/artifacts, alone or with more segments.
bool is_docs_file_path(std::string_view path);
// Those, and docs alone.
bool is_docs_mount_path(std::string_view path);
// The arguments with "path" set; any value but an object comes back unchanged.
json::Json with_path_argument(json::Json arguments, const std::string& path);

enum class BuiltinMount { None, Uploads, Artifacts, Docs };
// The first segment after leading slashes, ASCII case ignored.
BuiltinMount builtin_mount_of(std::string_view path);

// The linked folder a write to `path` lands in, by the write tool's route
// (built-in mounts first, then the longest folder name): its name as stored;
// nothing for a built-in mount, an unknown folder, or the folder itself.
std::optional<std::string> linked_write_mount_name(std::string_view path);

}  // namespace zarvo::commands::agent::core::fs_tools
