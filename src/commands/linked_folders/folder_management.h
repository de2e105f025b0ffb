/*
 * Declares the calls that take a directory from a trial scan to a linked row, and those that later
 * list its files or change its settings. The scan reports through a plain struct, while the other
 * calls return a value or an error text as TextResult. Management calls work on the caller's
 * connection, and file listing also has a form that needs none. The Record specialisations at the
 * end give the returned structs their JSON names, so a struct and its layout must change together.
 */
#pragma once
// Linking a folder, the checks before it, and the commands that change or
// browse a linked folder's rows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/linked_folders/folder_records.h"

namespace zarvo::commands::linked_folders {

// ---- preflight ----

struct LinkedFolderPreflightResult {
  // The defaults describe a folder not yet accepted: a result that nobody fills in reads as
  // invalid, of unknown type and with zero counts.
  bool is_valid = false;
  std::string folder_type = "unknown";
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  std::uint64_t indexable_count = 0;
  std::uint64_t indexable_size = 0;
  std::vector<std::string> warnings;
  // The scan's return type has no error side of its own, so the reasons against a folder can
  // travel only inside the result, as text.
  std::vector<std::string> errors;
  std::vector<std::string> sample_files;
};

// An absent list and an empty one are different arguments: std::nullopt says the caller gave none,
// {} says it gave one without entries.
LinkedFolderPreflightResult scan_folder_for_preflight(const std::string& directory_path,
                                                      const std::optional<std::vector<std::string>>& extensions,
                                                      const std::optional<std::vector<std::string>>& ignore_globs);

// ---- linking ----

struct NewLinkedFolder {
  std::string id;
  std::string name;
  std::string root_path;
  std::string folder_type;
  // Writing stays off unless the caller turns it on.
  bool allow_write = false;
  // Lists here, while the LinkedFolderRecord members of the same names are JSON text;
  // to_json_string_list and parse_string_list convert between the two forms.
  std::vector<std::string> extensions;
  std::vector<std::string> ignore_globs;
  // Signed, so a negative value can arrive; whole_read_limit counts such a value as 0.
  std::int64_t max_file_size = 0;
};

// Checks and canonicalises the root, then inserts the row.
TextResult<LinkedFolderRecord> linked_folder_create(const NewLinkedFolder& folder);

// ---- management ----

// The folder's file rows, full-text rows and its own row, in one transaction.
TextResult<void> linked_folder_delete(database::Connection& db, const std::string& folder_id);
TextResult<void> linked_folder_update_write_permission(database::Connection& db, const std::string& folder_id,
                                                       bool allow_write);
TextResult<void> linked_folder_update_assignment(database::Connection& db, const std::string& folder_id,
                                                 const std::vector<std::string>& assigned_to);
// Either optional can be left as std::nullopt, so a caller that renames a folder need not know its
// description.
TextResult<void> linked_folder_update_info(database::Connection& db, const std::string& folder_id,
                                           const std::optional<std::string>& name,
                                           const std::optional<std::string>& description);

// One slice of a listing with what a pager needs for the next: after offset 200 with 100 files
// returned, the following request starts at 300.
struct LinkedFolderFilePage {
  std::vector<LinkedFolderFileRecord> files;
  std::int64_t total_count = 0;
  bool has_more = false;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

struct LinkedFolderFolderList {
  std::vector<std::string> folders;
  std::int64_t total_files = 0;
};

// Both limits have the type of the `limit` argument, so comparing them with it needs no cast.
inline constexpr std::uint64_t LIST_FILES_DEFAULT_LIMIT = 100;
inline constexpr std::uint64_t LIST_FILES_MAX_LIMIT = 1500;

TextResult<LinkedFolderFilePage> linked_folder_list_files(database::Connection& db, const std::string& folder_id,
                                                          const std::optional<std::string>& path_prefix,
                                                          std::optional<std::uint64_t> limit,
                                                          std::optional<std::uint64_t> offset);
// On a connection of its own.
TextResult<LinkedFolderFilePage> linked_folder_list_files(const std::string& folder_id,
                                                          const std::optional<std::string>& path_prefix,
                                                          std::optional<std::uint64_t> limit,
                                                          std::optional<std::uint64_t> offset);
TextResult<LinkedFolderFolderList> linked_folder_list_folders(database::Connection& db, const std::string& folder_id);

}  // namespace zarvo::commands::linked_folders

// Specialised after the namespace closes, because a template can be specialised only from a
// namespace that encloses it. Code that uses this record must see the specialisation first.
template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderPreflightResult> {
  using R = zarvo::commands::linked_folders::LinkedFolderPreflightResult;
  // Each field ties a JSON key to a member. A member added to the struct stays out of the layout
  // until it is listed here, and renaming a key changes what the page receives.
  static constexpr auto layout = record<R>(
      "LinkedFolderPreflightResult", field("isValid", &R::is_valid), field("folderType", &R::folder_type),
      field("fileCount", &R::file_count), field("totalSize", &R::total_size),
      field("indexableCount", &R::indexable_count), field("indexableSize", &R::indexable_size),
      field("warnings", &R::warnings), field("errors", &R::errors), field("sampleFiles", &R::sample_files));
};

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderFilePage> {
  using R = zarvo::commands::linked_folders::LinkedFolderFilePage;
  static constexpr auto layout =
      record<R>("LinkedFolderFilePage", field("files", &R::files), field("totalCount", &R::total_count),
                field("hasMore", &R::has_more), field("offset", &R::offset), field("limit", &R::limit));
};

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderFolderList> {
  using R = zarvo::commands::linked_folders::LinkedFolderFolderList;
  static constexpr auto layout = record<R>("LinkedFolderFolderList", field("folders", &R::folders),
                                           field("totalFiles", &R::total_files));
};
