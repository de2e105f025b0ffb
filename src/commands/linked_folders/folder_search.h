#pragma once
// Searching one linked folder: full-text search over the indexed texts, or a
// preset expression over every indexed file; matching lines are always read
// from disk, through the path guards.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/linked_folders/folder_records.h"
#include "util/regex.h"

namespace zarvo::commands::linked_folders {

struct LinkedFolderSearchMatch {
  std::uint64_t line_number = 0;
  std::string line_content{};
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
  std::vector<std::string> context_before;
  std::vector<std::string> context_after;
};

struct LinkedFolderSearchFileResult {
  std::string file_id{};
  std::string folder_id{};
  std::string relative_path{};
  std::string file_name{};
  std::vector<LinkedFolderSearchMatch> matches;
  double rank = 1.0;
};

struct LinkedFolderSearchResult {
  std::vector<LinkedFolderSearchFileResult> results;
  std::uint64_t total_matches = 0;
  std::uint64_t files_searched = 0;
  std::string hint{};
};

std::optional<std::string> linked_folder_preset_pattern(std::string_view preset);
std::string unknown_search_preset_text(std::string_view preset);

// The first match of `pattern` in `text`, compiled once per process; a
// match limit reached is the error.
std::expected<std::optional<util::MatchRange>, std::string> find_with_cached_regex(std::string_view text,
                                                                                 const std::string& pattern);

// The FTS5 expression for a user's query.
std::string build_match_expression(std::string_view query);

struct SearchRequest {
  std::string root_path{};
  std::string folder_id{};
  std::string query{};
  std::optional<std::string> preset{};
  std::uint64_t max_results = 20;
  std::uint64_t context_lines = 2;
  // Hit files larger than this are not read for their lines.
  std::uint64_t max_file_size = std::numeric_limits<std::uint64_t>::max();
};

TextResult<LinkedFolderSearchResult> run_linked_folder_search(const SearchRequest& request);

}  // namespace zarvo::commands::linked_folders

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderSearchMatch> {
  using R = zarvo::commands::linked_folders::LinkedFolderSearchMatch;
  static constexpr auto layout = record<R>(
      "LinkedFolderSearchMatch", field("lineNumber", &R::line_number), field("lineContent", &R::line_content),
      field("matchStart", &R::match_start), field("matchEnd", &R::match_end),
      field("contextBefore", &R::context_before), field("contextAfter", &R::context_after));
};

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderSearchFileResult> {
  using R = zarvo::commands::linked_folders::LinkedFolderSearchFileResult;
  static constexpr auto layout = record<R>(
      "LinkedFolderSearchFileResult", field("fileId", &R::file_id), field("folderId", &R::folder_id),
      field("relativePath", &R::relative_path), field("fileName", &R::file_name), field("matches", &R::matches),
      field("rank", &R::rank));
};

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderSearchResult> {
  using R = zarvo::commands::linked_folders::LinkedFolderSearchResult;
  static constexpr auto layout =
      record<R>("LinkedFolderSearchResult", field("results", &R::results), field("totalMatches", &R::total_matches),
                field("filesSearched", &R::files_searched), field("hint", &R::hint));
};
