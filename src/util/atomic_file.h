#pragma once
// Replacing a file's whole content so that a process killed at any moment
// leaves either the old file or the new one, never a torn mix: write a
// temporary file beside it, then rename it over the old one. (No fsync: it
// costs tens of milliseconds per save, and the rename alone already keeps
// the file whole across a killed process.) With `sync`, the file and its
// folder are also flushed, for settings that must survive a power loss.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo::util {

// `mode` applies to the new file from its creation (0600 keeps a secret file
// private throughout). The error is the system's text.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       unsigned mode = 0600, bool sync = false);

// The whole content of a regular file (anything else is refused without
// blocking); the error is the system's text, and a missing file gives
// ENOENT's text with `missing` set.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, bool* missing = nullptr);

}  // namespace zarvo::util
