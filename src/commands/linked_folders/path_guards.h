#pragma once
// What a relative path may reach inside a linked folder: the boundary of the
// folder's canonical root, protected locations (version control, secrets,
// dependencies), and the coded error texts of the guarded operations.
//
// Links are judged by where they lead: every check that admits a path looks
// at its canonical target, and the protected test runs on the canonical
// target's path below the root as well as on the text the caller gave.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/linked_folders/folder_records.h"

namespace zarvo::commands::linked_folders {

inline constexpr std::string_view PERMISSION_DENIED_TEXT =
    "PERMISSION_DENIED: Write access not enabled for this folder. Enable write permission in folder settings to "
    "allow modifications.";
inline constexpr std::string_view PATH_ESCAPE_TRAVERSAL = "PATH_ESCAPE: Path traversal '..' not allowed";
inline constexpr std::string_view PATH_ESCAPE_NEW_TARGET =
    "PATH_ESCAPE: Target path would resolve outside folder boundary.";
inline constexpr std::string_view PATH_ESCAPE_TARGET = "PATH_ESCAPE: Target path resolves outside folder boundary.";
inline constexpr std::string_view PATH_ESCAPE_PARENT =
    "PATH_ESCAPE: Parent directory resolves outside folder boundary.";
inline constexpr std::size_t RAW_READ_LIMIT = 500000;
inline constexpr std::string_view ACCESS_DENIED_WRITE =
    "ACCESS_DENIED: Cannot write to protected location (.git, node_modules, etc.)";
inline constexpr std::string_view ACCESS_DENIED_DELETE =
    "ACCESS_DENIED: Cannot delete protected location (.git, node_modules, etc.)";
inline constexpr std::string_view CONFLICT_REMOVED =
    "CONFLICT: The file was removed after it was read. Re-read before updating.";
inline constexpr std::string_view CONFLICT_EXISTS = "CONFLICT: A file now exists at the requested create path.";
inline constexpr std::string_view INVALID_TARGET_DIRECTORY = "INVALID_TARGET: Path is a directory, not a file.";
inline constexpr std::string_view MISSING_PARENT_TEXT =
    "MISSING_PARENT: Parent directory does not exist. Set createDirs=true to create it.";
inline constexpr std::string_view TRAVERSAL_TEXT = "Path traversal not allowed: '..' detected in path";
inline constexpr std::string_view READ_PROTECTED_TEXT = "Access denied: path is in a protected location";

std::string raw_too_large_text();
std::string stale_conflict_text(std::string_view source, std::string_view expected, std::string_view current);
std::string not_found_hint(std::string_view relative_path);

// The plain-text test on a relative path: lower-cased, "\" as "/", protected
// when it begins with a protected pattern or holds "/" followed by one.
bool is_protected_location(std::string_view relative_path);

// Components "." dropped and ".." folded where possible, without the file system.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// True when `path` starts with `root`, component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical form, or "{prefix}{system text}".
TextResult<std::filesystem::path> canonicalize(const std::filesystem::path& path, std::string_view prefix);

// The path of `canonical` below `canonical_root` with "/" separators.
std::string relative_below(const std::filesystem::path& canonical, const std::filesystem::path& canonical_root);

// Protected by the caller's text or by where the canonical target lies: in a
// protected place below the root, or in one of the app's own folders.
bool is_protected_target(std::string_view relative_path, const std::filesystem::path& canonical_target,
                         const std::filesystem::path& canonical_root);

// The canonical path of an existing file inside the root, or the guard's text:
// null byte, "..", root, not found, resolution failure, escape.
TextResult<std::filesystem::path> resolve_linked_file_path(std::string_view root_path, std::string_view relative_path);
// The same, also handing back the canonical root it compared with.
TextResult<std::filesystem::path> resolve_linked_file_path(std::string_view root_path, std::string_view relative_path,
                                                           std::filesystem::path* canonical_root);

// For paths that the walks meet: the canonical target when it stays inside
// the root and is not protected (the app's own folders included), none otherwise.
std::optional<std::filesystem::path> admitted_target(const std::filesystem::path& path,
                                                     std::string_view relative_path,
                                                     const std::filesystem::path& canonical_root);

}  // namespace zarvo::commands::linked_folders
