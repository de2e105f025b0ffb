#pragma once
// The layout below the application data folder and the tests every reader
// and writer there applies: the relative-path rule, plain names, containment.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarvo::commands::files {

template <class T>
using TextResult = std::expected<T, std::string>;

inline constexpr std::string_view OUTSIDE_APP_DATA = "Access denied: path outside app data directory";
inline constexpr std::string_view ESCAPES_APP_DATA = "Access denied: path escapes app data directory";

// A caller's relative path as plain components joined below nothing: no
// empty, "." or ".." component, no drive, no leading separator.
TextResult<std::filesystem::path> validate_relative_path(std::string_view path);

// A folder or file name with no "/", no "\" and no "..".
bool is_plain_segment(std::string_view name);

// True when `canonical_target` lies in (or is) the application data folder,
// compared component by component with the folder's canonical form.
bool is_within_app_data(const std::filesystem::path& canonical_target, const std::filesystem::path& app_data);

// An existing file named by an absolute path that must lie, links
// resolved, inside the application data folder: its canonical path, or
// "Could not get app data directory", "Invalid path" or "Access denied: file
// outside allowed directory".
TextResult<std::filesystem::path> canonical_file_in_app_data(const TextResult<std::filesystem::path>& app_data,
                                                             std::string_view file_path);

// The folder joined with the validated path; neither canonicalised nor
// required to exist.
TextResult<std::filesystem::path> resolve_app_data_relative_path(const TextResult<std::filesystem::path>& app_data,
                                                                 std::string_view path);

// A progress line of the file commands. They go to the diagnostic stream:
// standard output carries the bridge's answers.
template <class... Args>
void console(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
}

// The whole regular file's bytes, or the system's cause (a pipe or device is
// refused without blocking).
TextResult<std::string> read_whole_file(const std::filesystem::path& path);

// "File too large: 3072.0 MB (max 64 MB)": a read refused past its limit.
std::string file_too_large_text(std::uint64_t size, std::uint64_t limit);

// Today's local date as "YYYY-MM-DD".
std::string local_date_text();
// The first eight hexadecimal digits of a new random UUID.
std::string short_random_id();

}  // namespace zarvo::commands::files
