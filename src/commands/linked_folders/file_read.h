#pragma once
// The guarded read of one linked-folder file: numbered lines, the content
// hash, and the process-wide cache of hashes that reads hand to later writes.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/linked_folders/folder_records.h"
#include "commands/linked_folders/path_guards.h"

namespace zarvo::commands::linked_folders {

struct ReadOptions {
  std::optional<std::uint64_t> start_line{};
  std::optional<std::uint64_t> end_line{};
  bool include_raw = false;
  bool cache_checksum = false;
  // A scan that wants only the raw text (with `include_raw`): the hash,
  // numbered lines and hint are left empty.
  bool text_only = false;
  // With `include_raw` and a line range: the raw text is that of the range
  // (its lines with their line ends), so a range of a large file can be read.
  bool raw_of_range = false;
  // The most bytes a text-only scan reads.
  std::uint64_t raw_limit = RAW_READ_LIMIT;
  // The folder's maximum file size. A larger file is read only as far as the
  // answer needs: its lines are counted only that far and it gets no hash
  // (it cannot be edited either). Set from the folder when absent.
  std::optional<std::uint64_t> whole_limit{};
};

struct LinkedFolderReadResult {
  std::string folder_id{};
  std::string relative_path{};
  std::string content{};
  std::optional<std::string> raw_content{};
  std::uint64_t total_lines = 0;
  std::uint64_t returned_lines = 0;
  std::uint64_t start_line = 1;
  std::uint64_t end_line = 0;
  std::string content_hash{};
  bool truncated = false;
  std::string hint{};
  // Not sent to the page: whether the bytes were valid UTF-8, so an edit
  // never works on the replaced text of a file that is not.
  bool valid_utf8 = true;
};

// Reads `relative_path` below `root_path` (already the folder's root).
TextResult<LinkedFolderReadResult> read_linked_file(const std::string& root_path, const std::string& folder_id,
                                                    const std::string& relative_path, const ReadOptions& options);
// Loads the folder first ("Linked folder not found: {id}").
TextResult<LinkedFolderReadResult> linked_folder_read_file(const std::string& folder_id,
                                                           const std::string& relative_path,
                                                           const ReadOptions& options);

// Numbered as "{n:>width}|{line}".
std::vector<std::string> number_lines(const std::vector<std::string_view>& lines, std::uint64_t start_index,
                                      std::size_t width);

void remember_read_hash(const std::string& canonical_path, const std::string& hash);
std::optional<std::string> cached_read_hash(const std::string& canonical_path);

}  // namespace zarvo::commands::linked_folders

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderReadResult> {
  using R = zarvo::commands::linked_folders::LinkedFolderReadResult;
  static constexpr auto layout = record<R>(
      "LinkedFolderReadResult", field("folderId", &R::folder_id), field("relativePath", &R::relative_path),
      field("content", &R::content), field("rawContent", &R::raw_content), field("totalLines", &R::total_lines),
      field("returnedLines", &R::returned_lines), field("startLine", &R::start_line), field("endLine", &R::end_line),
      field("contentHash", &R::content_hash), field("truncated", &R::truncated), field("hint", &R::hint));
};
