#pragma once
// Unpacking a bundle (a zip file) into a folder, treating the archive as
// hostile: names that are absolute, climb with "..", or hold backslashes or
// control characters, symbolic links, too many entries, folders nested too
// deep or too many of them, and too many bytes (declared or actually inflated) stop the unpacking with a clear error, and
// nothing is ever written outside the folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zarvo::mcp {

struct UnpackLimits {
  std::uint64_t max_entries = 20'000;
  std::uint64_t max_total_bytes = 1ull << 30;  // inflated, all entries together
  std::uint64_t max_entry_bytes = 512ull << 20;
  std::uint64_t max_depth = 64;       // folders above an entry, or of a folder entry
  std::uint64_t max_folders = 20'000;  // distinct folders, all entries together
};

// The number of files written. The folder is created when missing.
std::expected<std::uint64_t, std::string> unpack_mcpb(const std::filesystem::path& archive,
                                                      const std::filesystem::path& output_dir,
                                                      const UnpackLimits& limits = {});

}  // namespace zarvo::mcp
