/*
 * The row functions need an open connection, while scan_directory_files works from ScanOptions
 * alone, so a caller copies a stored folder's settings into the options itself. Failures come back
 * as text in the TextResult. The two Record specialisations at the end give the stored record and
 * the scan entry their JSON field names.
 */
#pragma once
// Folders the user registers for scanning (rows of `directories`), and the
// bounded scan that lists a folder's matching files with their hashes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/files/app_paths.h"
#include "json/record.h"

namespace zarvo::database {
class Connection;
}

namespace zarvo::commands::files {

// insert_directory fills this by position, so reordering the fields means changing it as well.
struct DirectoryRecord {
  std::string id;
  std::string directory_path;
  bool recursive = true;
  std::string extensions;
  std::optional<std::string> ignore_globs;
  std::string created_at;
  std::optional<std::string> last_scan_at;
  std::int64_t file_count = 0;
};

struct NewDirectory {
  std::string id;
  std::string directory_path;
  bool recursive = true;
  std::string extensions;
  std::optional<std::string> ignore_globs;
};

TextResult<DirectoryRecord> insert_directory(database::Connection& db, const NewDirectory& directory);
TextResult<std::vector<DirectoryRecord>> list_directories(database::Connection& db);
TextResult<void> update_directory_scan_stats(database::Connection& db, const std::string& id,
                                             const std::string& last_scan_at, std::int64_t file_count);
TextResult<void> delete_directory_row(database::Connection& db, const std::string& id);

struct DirectoryScanEntry {
  std::string absolute_path;
  std::string relative_path;
  std::string file_name;
  // Without the dot and in its original letter case; empty when the name has none.
  std::string extension;
  std::uint64_t size = 0;
  std::string modified_at;
  std::string mime_type;
  // None for files of SCAN_HASH_LIMIT bytes or more, and for files that could not be read.
  std::optional<std::string> content_hash;
};

struct ScanOptions {
  std::string directory_path;
  bool recursive = true;
  std::vector<std::string> extensions;
  std::optional<std::vector<std::string>> ignore_globs;
  // Counts the root's own entries as 1; unset means practically no bound. Ignored when recursive
  // is false.
  std::optional<std::uint32_t> max_depth;
  bool follow_symlinks = false;
  // Inclusive: a file of exactly this size is kept.
  std::optional<std::uint64_t> max_file_size;
};

// Counts only files that pass the filters. Going past it fails the scan; no partial list is
// returned.
inline constexpr std::size_t SCAN_FILE_LIMIT = 300;
inline constexpr std::uint64_t SCAN_HASH_LIMIT = 10'000'000;

TextResult<std::vector<DirectoryScanEntry>> scan_directory_files(const ScanOptions& options);

}  // namespace zarvo::commands::files

template <>
struct zarvo::json::Record<zarvo::commands::files::DirectoryRecord> {
  using R = zarvo::commands::files::DirectoryRecord;
  // The strings are the JSON names, so renaming one changes the format even if the member keeps
  // its name.
  static constexpr auto layout =
      record<R>("DirectoryRecord", field("id", &R::id), field("directory_path", &R::directory_path),
                field("recursive", &R::recursive), field("extensions", &R::extensions),
                field("ignore_globs", &R::ignore_globs), field("created_at", &R::created_at),
                field("last_scan_at", &R::last_scan_at), field("file_count", &R::file_count));
};

template <>
struct zarvo::json::Record<zarvo::commands::files::DirectoryScanEntry> {
  using R = zarvo::commands::files::DirectoryScanEntry;
  static constexpr auto layout =
      record<R>("DirectoryScanEntry", field("absolute_path", &R::absolute_path),
                field("relative_path", &R::relative_path), field("file_name", &R::file_name),
                field("extension", &R::extension), field("size", &R::size), field("modified_at", &R::modified_at),
                field("mime_type", &R::mime_type), field("content_hash", &R::content_hash).omit_none());
};
