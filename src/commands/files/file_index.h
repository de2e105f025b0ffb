#pragma once
// The searchable index of one directory's files: an ignore-aware parallel
// walk, the records it stores, fuzzy search over them and the one-level
// listing of a directory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/files/app_paths.h"
#include "json/record.h"

namespace zarvo::commands::files {

struct FileSearchOptions {
  std::uint64_t max_results = 50;
  bool include_hidden = false;
  bool include_directories = false;
  std::vector<std::string> extensions{};
  bool respect_gitignore = true;
  bool respect_cursorignore = true;
};

struct FileIndexEntry {
  std::string relative_path;
  std::string file_name;
  std::string relative_path_lower;
  std::string file_name_lower;
  std::string extension;
  bool is_directory = false;
  std::uint8_t depth = 0;
};

struct FileIndex {
  std::filesystem::path root;
  std::vector<FileIndexEntry> entries;
  std::size_t file_count = 0;
  std::chrono::steady_clock::time_point built_at;
};

struct FileSearchResult {
  std::string absolute_path;
  std::string relative_path;
  std::string file_name;
  std::string extension;
  bool is_directory = false;
  std::int64_t score = 0;
  std::vector<std::uint32_t> match_indices{};
};

struct FileIndexStatus {
  bool exists = false;
  std::uint64_t file_count = 0;
  std::uint64_t age_seconds = 0;
  bool is_stale = true;
};

// Names that never enter an index, whatever the ignore files say.
inline constexpr std::string_view FIXED_EXCLUSIONS[] = {
    "!.git/",  "!.agent-data/", "!node_modules/", "!target/", "!dist/",      "!.svelte-kit/",
    "!.next/", "!.nuxt/",       "!__pycache__/",  "!*.pyc",   "!.DS_Store", "!Thumbs.db"};

// The largest ignore file read; a larger one is skipped like an unreadable one.
inline constexpr std::uint64_t IGNORE_FILE_LIMIT = 4u << 20;

// The most entries one index holds: the folder is the user's, and a home
// folder's millions of cache files would otherwise cost gigabytes for each of
// the indexes kept. Past it the walk stops, its first entries kept (folders
// are walked in the order found, so the shallower ones).
inline constexpr std::size_t MAX_FILE_INDEX_ENTRIES = 500'000;

// Walks `root` (canonical) in parallel by the options' rules, recording at
// most `max_entries`.
FileIndex build_file_index(const std::filesystem::path& root, const FileSearchOptions& options,
                           std::size_t max_entries = MAX_FILE_INDEX_ENTRIES);

std::unordered_set<std::string> normalize_extension_filter(const std::vector<std::string>& extensions);
std::uint32_t extension_weight(std::string_view extension);

// At most `max_results` hits, best first.
std::vector<FileSearchResult> search_file_index(const FileIndex& index, std::string_view query,
                                                const FileSearchOptions& options);

// One level of `directory`, directories first, then by lower-case name.
TextResult<std::vector<FileSearchResult>> list_directory_entries(const std::string& directory, bool include_hidden);

}  // namespace zarvo::commands::files

template <>
struct zarvo::json::Record<zarvo::commands::files::FileSearchOptions> {
  using R = zarvo::commands::files::FileSearchOptions;
  static constexpr auto layout =
      record<R>("FileSearchOptions", field("max_results", &R::max_results).defaulted(),
                field("include_hidden", &R::include_hidden).defaulted(),
                field("include_directories", &R::include_directories).defaulted(),
                field("extensions", &R::extensions).defaulted(),
                field("respect_gitignore", &R::respect_gitignore).defaulted(),
                field("respect_cursorignore", &R::respect_cursorignore).defaulted());
};

template <>
struct zarvo::json::Record<zarvo::commands::files::FileSearchResult> {
  using R = zarvo::commands::files::FileSearchResult;
  static constexpr auto layout = record<R>(
      "FileSearchResult", field("absolutePath", &R::absolute_path), field("relativePath", &R::relative_path),
      field("fileName", &R::file_name), field("extension", &R::extension), field("isDirectory", &R::is_directory),
      field("score", &R::score), field("matchIndices", &R::match_indices));
};

template <>
struct zarvo::json::Record<zarvo::commands::files::FileIndexStatus> {
  using R = zarvo::commands::files::FileIndexStatus;
  static constexpr auto layout =
      record<R>("FileIndexStatus", field("exists", &R::exists), field("fileCount", &R::file_count),
                field("ageSeconds", &R::age_seconds), field("isStale", &R::is_stale));
};
