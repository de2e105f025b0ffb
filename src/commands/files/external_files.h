#pragma once
// Files anywhere on disk, named by absolute path: read with a BLAKE3 content
// hash, checked, overwritten, or written under a conflict check. The agent's
// variants stay out of the application data folder and always check.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/files/app_paths.h"
#include "json/record.h"

namespace zarvo::commands::files {

struct ExternalFileContent {
  std::string content;
  std::string encoding;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_at_ms;
  std::optional<std::string> content_hash;
  bool is_lossy = false;
};

struct ExternalFileWriteResult {
  std::optional<std::string> content_hash;
  std::optional<std::uint64_t> modified_at_ms;
};

inline constexpr std::string_view CONFLICT_TEXT =
    "File changed since it was loaded. Reload the file and re-apply your changes.";

// BLAKE3 of the bytes as 64 lower-case hexadecimal digits.
std::string file_content_hash(std::string_view bytes);

// The largest file read whole: the content goes to the page or a model in one
// piece, and a disk image or a log of gigabytes picked by mistake must not take
// the process's memory with it.
inline constexpr std::uint64_t EXTERNAL_FILE_READ_LIMIT = 64ull << 20;

TextResult<ExternalFileContent> read_external_file(const std::string& path);
bool external_file_exists(const std::string& path);
// Replaces an existing regular file; never creates one.
TextResult<void> overwrite_external_file(const std::string& path, std::string_view content);
// Creates or replaces, refusing when `expected_hash` no longer matches.
TextResult<ExternalFileWriteResult> write_file_with_conflict_check(const std::string& path, std::string_view content,
                                                                   const std::optional<std::string>& expected_hash);

// For the agent's tools: nothing inside the application data folder (its
// settings hold keys), and writes only against the hash of a prior read.
inline constexpr std::string_view AGENT_APP_DATA_DENIED =
    "Access denied: the application data folder is not reachable by path";
TextResult<ExternalFileContent> agent_read_external_file(const TextResult<std::filesystem::path>& app_data,
                                                         const std::string& path);
TextResult<ExternalFileWriteResult> agent_write_external_file(const TextResult<std::filesystem::path>& app_data,
                                                              const std::string& path, std::string_view content,
                                                              const std::string& expected_hash);

}  // namespace zarvo::commands::files

template <>
struct zarvo::json::Record<zarvo::commands::files::ExternalFileContent> {
  using R = zarvo::commands::files::ExternalFileContent;
  static constexpr auto layout = record<R>(
      "ExternalFileContent", field("content", &R::content), field("encoding", &R::encoding), field("size", &R::size),
      field("modifiedAtMs", &R::modified_at_ms).omit_none(), field("contentHash", &R::content_hash).omit_none(),
      field("isLossy", &R::is_lossy));
};

template <>
struct zarvo::json::Record<zarvo::commands::files::ExternalFileWriteResult> {
  using R = zarvo::commands::files::ExternalFileWriteResult;
  static constexpr auto layout =
      record<R>("ExternalFileWriteResult", field("contentHash", &R::content_hash).omit_none(),
                field("modifiedAtMs", &R::modified_at_ms).omit_none());
};
