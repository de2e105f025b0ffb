#pragma once
// Guarded write and delete of one linked-folder file, serialised by one
// process-wide lock, refused in protected locations and on stale hashes, and
// applied through a temporary file renamed over the target.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/linked_folders/folder_records.h"

namespace zarvo::commands::linked_folders {

struct WriteRequest {
  std::string relative_path{};
  std::string content{};
  std::optional<std::string> expected_hash;  // "absent": the file must not exist
  bool dry_run = false;
  bool create_dirs = true;
  // The hash of the text an edit was computed from: checked, after the read
  // cache, when no expected hash is given, so a change since that read is
  // not overwritten.
  std::optional<std::string> base_hash{};
  // The folder's maximum file size: an existing file larger than this is not
  // read whole for the conflict check and the diff.
  std::uint64_t max_existing_size = std::numeric_limits<std::uint64_t>::max();
};

struct LinkedFolderWriteResult {
  bool success = true;
  bool applied = false;
  std::string content_hash{};
  std::int64_t mtime_ms = 0;
  std::optional<std::string> diff{};
  std::optional<std::string> base_content{};
  std::optional<std::string> proposed_content{};
  std::string hint{};
};

struct LinkedFolderDeleteResult {
  bool success = true;
  bool applied = false;
  std::optional<std::string> diff{};
  std::optional<std::string> base_content{};
  std::string proposed_content{};
  std::string hint{};
};

TextResult<LinkedFolderWriteResult> write_linked_file(const std::string& root_path, const WriteRequest& request);
// A file larger than `max_size` (the folder's maximum) is not read whole for
// its hash and diff: refused.
TextResult<LinkedFolderDeleteResult> delete_linked_file(
    const std::string& root_path, const std::string& relative_path, const std::optional<std::string>& expected_hash,
    bool dry_run, std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// With the folder loaded and its write permission checked.
TextResult<LinkedFolderWriteResult> linked_folder_write_file(const std::string& folder_id, const WriteRequest& request);
// `expected_hash` is required (not blank) unless `dry_run`.
TextResult<LinkedFolderDeleteResult> linked_folder_delete_file(const std::string& folder_id,
                                                               const std::string& relative_path,
                                                               const std::optional<std::string>& expected_hash,
                                                               bool dry_run);

// Checks that lines [start, end] (1-based, validated) still read `line_match`.
TextResult<void> verify_line_match(const std::vector<std::string_view>& lines, std::uint64_t start,
                                   std::uint64_t end, std::string_view line_match);

}  // namespace zarvo::commands::linked_folders

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderWriteResult> {
  using R = zarvo::commands::linked_folders::LinkedFolderWriteResult;
  static constexpr auto layout = record<R>(
      "LinkedFolderWriteResult", field("success", &R::success), field("applied", &R::applied),
      field("contentHash", &R::content_hash), field("mtimeMs", &R::mtime_ms), field("diff", &R::diff),
      field("baseContent", &R::base_content).omit_none(), field("proposedContent", &R::proposed_content).omit_none(),
      field("hint", &R::hint));
};

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderDeleteResult> {
  using R = zarvo::commands::linked_folders::LinkedFolderDeleteResult;
  static constexpr auto layout = record<R>(
      "LinkedFolderDeleteResult", field("success", &R::success), field("applied", &R::applied),
      field("diff", &R::diff).omit_none(), field("baseContent", &R::base_content).omit_none(),
      field("proposedContent", &R::proposed_content), field("hint", &R::hint));
};
