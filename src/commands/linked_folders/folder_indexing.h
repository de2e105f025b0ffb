#pragma once
// Bringing a linked folder's rows and full-text rows in step with the disk:
// the full index (from scratch) and the syncs (whole folder, one file).
//
// Full-text rows carry their file row's rowid, so a file's text is found and
// removed by key rather than by scanning the table. Changes commit in
// batches of bounded time: no statement-per-commit cost, and no transaction
// long enough to make other writers wait out their busy timeout.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/linked_folders/folder_records.h"

namespace zarvo::commands::linked_folders {

struct LinkedFolderIndexProgress {
  std::string folder_id;
  std::string phase = "complete";
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::optional<std::string> current_file;
};

struct LinkedFolderSyncResult {
  std::string folder_id;
  std::uint64_t files_added = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t files_updated = 0;
  std::uint64_t total_files = 0;
  std::uint64_t duration_ms = 0;
};

TextResult<LinkedFolderIndexProgress> run_linked_folder_index(const std::string& root_path,
                                                              const std::vector<std::string>& ignore_globs,
                                                              const std::vector<std::string>& extensions,
                                                              const std::string& folder_id,
                                                              std::int64_t max_file_size);
// Loads the folder ("Linked folder not found: {id}") and indexes it.
TextResult<LinkedFolderIndexProgress> linked_folder_index(const std::string& folder_id);

TextResult<LinkedFolderSyncResult> run_linked_folder_sync(const std::string& folder_id,
                                                          std::chrono::steady_clock::time_point started);
TextResult<bool> run_linked_folder_sync_file(const std::string& folder_id, const std::string& relative_path);

}  // namespace zarvo::commands::linked_folders

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderIndexProgress> {
  using R = zarvo::commands::linked_folders::LinkedFolderIndexProgress;
  static constexpr auto layout =
      record<R>("LinkedFolderIndexProgress", field("folderId", &R::folder_id), field("phase", &R::phase),
                field("current", &R::current), field("total", &R::total), field("currentFile", &R::current_file));
};

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderSyncResult> {
  using R = zarvo::commands::linked_folders::LinkedFolderSyncResult;
  static constexpr auto layout = record<R>(
      "LinkedFolderSyncResult", field("folderId", &R::folder_id), field("filesAdded", &R::files_added),
      field("filesRemoved", &R::files_removed), field("filesUpdated", &R::files_updated),
      field("totalFiles", &R::total_files), field("durationMs", &R::duration_ms));
};
