#pragma once
// The linked-folder and linked-file rows as the page sees them, the two reads
// of `linked_folders`, and the helpers every file operation shares: the
// content hash, modification times, line splitting and whole-file reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "json/record.h"

struct stat;

namespace zarvo::commands::linked_folders {

template <class T>
using TextResult = std::expected<T, std::string>;

struct LinkedFolderRecord {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string root_path;
  std::string folder_type;
  bool allow_write = false;
  std::string extensions;    // stored JSON text, unparsed
  std::string ignore_globs;  // stored JSON text, unparsed
  std::int64_t max_file_size = 0;
  std::int64_t file_count = 0;
  std::int64_t total_size = 0;
  std::int64_t indexed_count = 0;
  std::optional<std::string> last_indexed_at;
  std::string assigned_to;  // stored JSON text, unparsed
  std::string created_at;
  std::string updated_at;
};

struct LinkedFolderFileRecord {
  std::string id;
  std::string folder_id;
  std::string relative_path;
  std::string file_name;
  std::string extension;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::string> content_hash;
  std::optional<std::string> content_preview;
  bool is_indexed = false;
  std::string created_at;
  std::string updated_at;
};

// The sixteen folder columns in record order, for every statement that reads a folder.
inline constexpr std::string_view FOLDER_COLUMNS =
    "id, name, description, root_path, folder_type, allow_write, extensions, ignore_globs, max_file_size, "
    "file_count, total_size, indexed_count, last_indexed_at, assigned_to, created_at, updated_at";
inline constexpr std::string_view FILE_COLUMNS =
    "id, folder_id, relative_path, file_name, extension, size, mtime_ms, content_hash, content_preview, "
    "is_indexed, created_at, updated_at";

database::DbResult<LinkedFolderRecord> folder_from_row(const database::Statement& row);
database::DbResult<LinkedFolderFileRecord> file_from_row(const database::Statement& row);

// One folder by id (none when no row has it), and all folders newest first.
TextResult<std::optional<LinkedFolderRecord>> linked_folder_get(database::Connection& db, const std::string& id);
TextResult<std::vector<LinkedFolderRecord>> linked_folder_list(database::Connection& db);
// The same on a connection of their own.
TextResult<std::optional<LinkedFolderRecord>> linked_folder_get(const std::string& id);
TextResult<std::vector<LinkedFolderRecord>> linked_folder_list();
// linked_folder_get, with "Linked folder not found: {id}" for no row.
TextResult<LinkedFolderRecord> require_linked_folder(const std::string& id);
std::string linked_folder_not_found_text(const std::string& id);

// The first 16 hexadecimal digits of the BLAKE3 digest of the exact bytes.
std::string linked_file_content_hash(std::string_view bytes);

// Last-write time of `path` (links followed) in milliseconds since the epoch;
// 0 when it cannot be read or lies before 1970.
std::int64_t file_mtime_ms(const std::filesystem::path& path);
std::int64_t mtime_ms_of(const struct stat& info);

// A stored JSON array of strings; anything else is an empty list.
std::vector<std::string> parse_string_list(std::string_view json_text);
std::string to_json_string_list(const std::vector<std::string>& items);

// Lines split at "\n", a "\r" before it dropped, no empty last line after a
// final line break; the empty text has no lines.
std::vector<std::string_view> split_text_lines(std::string_view text);

// Text after the last "." of a file name; empty when there is none or the
// only "." is the first character.
std::string extension_of(std::string_view file_name);

// The path as text: each byte that is not part of valid UTF-8 is written as
// "\xHH" (upper-case hex), so the name shows what is there and leads back to
// the file through `disk_path`.
std::string path_text(const std::filesystem::path& path);
// The byte that the "\xHH" escape of `path_text` at `at` in `text` stands
// for, or nothing when there is none there.
std::optional<char> escaped_byte_at(std::string_view text, std::size_t at);
// `root` joined with `relative` as the file system names it: a relative path
// that names nothing as written has the "\xHH" escapes of `path_text` turned
// back into their bytes.
std::filesystem::path disk_path(const std::filesystem::path& root, std::string_view relative);

// A folder's maximum file size comes from the page unchecked. However much a
// folder allows, no operation holds more of one file than this in memory:
// a write to a 5 GB file in a folder allowing 10 GB took 20 GB and the
// process with it.
inline constexpr std::uint64_t WHOLE_FILE_CEILING = 64ull << 20;
// The size up to which a file of a folder whose maximum is `folder_limit` is
// read whole: that maximum, never above the ceiling.
constexpr std::uint64_t whole_read_limit(std::uint64_t folder_limit) {
  return folder_limit < WHOLE_FILE_CEILING ? folder_limit : WHOLE_FILE_CEILING;
}
constexpr std::uint64_t whole_read_limit(std::int64_t folder_limit) {
  return whole_read_limit(static_cast<std::uint64_t>(folder_limit < 0 ? 0 : folder_limit));
}

// The whole regular file's bytes; the error is the system's text ("No such
// file or directory", "Not a regular file", "File too large" past `max_bytes`).
TextResult<std::string> read_file_bytes(const std::filesystem::path& path,
                                        std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// The first `count` characters of `text`.
std::string char_prefix(std::string_view text, std::size_t count);

}  // namespace zarvo::commands::linked_folders

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderRecord> {
  using R = zarvo::commands::linked_folders::LinkedFolderRecord;
  static constexpr auto layout = record<R>(
      "LinkedFolderRecord", field("id", &R::id), field("name", &R::name), field("description", &R::description),
      field("rootPath", &R::root_path), field("folderType", &R::folder_type), field("allowWrite", &R::allow_write),
      field("extensions", &R::extensions), field("ignoreGlobs", &R::ignore_globs),
      field("maxFileSize", &R::max_file_size), field("fileCount", &R::file_count),
      field("totalSize", &R::total_size), field("indexedCount", &R::indexed_count),
      field("lastIndexedAt", &R::last_indexed_at), field("assignedTo", &R::assigned_to),
      field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
};

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::LinkedFolderFileRecord> {
  using R = zarvo::commands::linked_folders::LinkedFolderFileRecord;
  static constexpr auto layout = record<R>(
      "LinkedFolderFileRecord", field("id", &R::id), field("folderId", &R::folder_id),
      field("relativePath", &R::relative_path), field("fileName", &R::file_name), field("extension", &R::extension),
      field("size", &R::size), field("mtimeMs", &R::mtime_ms), field("contentHash", &R::content_hash),
      field("contentPreview", &R::content_preview), field("isIndexed", &R::is_indexed),
      field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
};
