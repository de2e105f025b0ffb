#pragma once
// Bringing a linked folder's rows and full-text rows in step with the disk:
// the full index (from scratch) and the syncs (whole folder, one file).
//
// Full-text rows carry their file row's rowid, so a file's text is found and
// removed by key rather than by scanning the table. Changes commit in
// batches of bounded time: no statement-per-commit cost, and no transaction
// long enough to make other writers wait out their busy timeout.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// An entry the full index's walk meets: its path (the root joined with the
// names on the way), its depth (0 for the root's own entries), what lstat
// said of it and, for a link, what it leads to (`target_ok` false when that
// cannot be read).
struct WalkEntry {
  std::filesystem::path path;
  int depth = 0;
  struct stat info {};
  bool link = false;
  struct stat target {};
  bool target_ok = false;
};

// Visits every entry below `root` in name order, entering folders (never a
// link to one) down to `max_depth` levels. An entry that vanishes or is
// swapped between the listing and its use is skipped, as is a folder the
// system refuses to open to us; any other failure to list a folder ends the
// walk with an error, since a listing cut short is no complete walk. `visit`
// returns false to stop early, which is no failure.
TextResult<void> walk_folder_tree(const std::filesystem::path& root, int max_depth,
                                  const std::function<bool(const WalkEntry&)>& visit);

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
