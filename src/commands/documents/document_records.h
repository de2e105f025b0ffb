/*
 * Plain data types for library documents and their folders, each tied to its JSON form by a
 * compile-time `json::Record` layout. The Args types hold what creating a row takes, the record
 * types a stored row with its timestamps. A layout pairs each key with a member pointer, so a
 * member added to a type stays out of its JSON description until the layout names it too.
 */
#pragma once
// The records of the document library and its folders (snake_case keys, the
// column names).
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace zarvo::commands::documents {

// A member that may be missing is a std::optional, which keeps "no value" apart from an empty
// string or 0. The plain strings cannot express that difference.
struct DocumentRecord {
  std::string id;
  std::string name;
  std::string original_name;
  std::string mime_type;
  std::string path;
  std::int64_t size = 0;
  std::optional<std::int64_t> token_count;
  std::optional<std::int64_t> character_count;
  std::optional<std::string> content_preview;
  std::optional<std::string> ai_description;
  // An array of assistant ids held as one string. A lookup has to match a whole element: as bare
  // text, "a1" also occurs inside "a12".
  std::string assigned_to;
  std::optional<std::string> folder_id;
  std::string created_at;
  std::string updated_at;
  std::string source_type;
  std::optional<std::string> source_directory;
  std::optional<std::string> last_scanned_at;
  // An integer, not a bool, and optional, so absent stays distinct from 0.
  std::optional<std::int64_t> is_available;
  std::optional<std::string> content_hash;
  std::optional<std::string> source_mtime;
};

// Has no timestamps, source fields, description or availability; a new row needs those from
// elsewhere. The members with `{}` may be left out of a designated initialiser.
struct CreateDocumentArgs {
  std::string id;
  std::string name;
  std::string original_name;
  std::string mime_type;
  std::string path;
  std::int64_t size = 0;
  std::optional<std::int64_t> token_count{};
  std::optional<std::int64_t> character_count{};
  std::optional<std::string> content_preview{};
  std::string assigned_to{};
  std::optional<std::string> folder_id{};
};

// The parent is given by id and no children are listed, so a tree has to be assembled from the
// flat rows.
struct DocumentFolderRecord {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::string created_at;
  std::string updated_at;
};

struct CreateFolderArgs {
  std::string id;
  std::string name;
  std::optional<std::string> description{};
  std::optional<std::string> parent_id{};
  std::optional<std::string> color{};
};

}  // namespace zarvo::commands::documents

namespace zarvo::json {

// A specialisation must sit in the namespace of its primary template, hence the reopened `json`,
// and must be declared before anything uses the layout.
template <>
struct Record<commands::documents::DocumentRecord> {
  using T = commands::documents::DocumentRecord;
  static constexpr auto layout = record<T>(
      "DocumentRecord", field("id", &T::id), field("name", &T::name), field("original_name", &T::original_name),
      field("mime_type", &T::mime_type), field("path", &T::path), field("size", &T::size),
      field("token_count", &T::token_count), field("character_count", &T::character_count),
      field("content_preview", &T::content_preview), field("ai_description", &T::ai_description),
      field("assigned_to", &T::assigned_to), field("folder_id", &T::folder_id), field("created_at", &T::created_at),
      field("updated_at", &T::updated_at), field("source_type", &T::source_type),
      field("source_directory", &T::source_directory), field("last_scanned_at", &T::last_scanned_at),
      field("is_available", &T::is_available), field("content_hash", &T::content_hash),
      field("source_mtime", &T::source_mtime));
};

template <>
struct Record<commands::documents::CreateDocumentArgs> {
  using T = commands::documents::CreateDocumentArgs;
  static constexpr auto layout = record<T>(
      "CreateDocumentArgs", field("id", &T::id), field("name", &T::name), field("original_name", &T::original_name),
      field("mime_type", &T::mime_type), field("path", &T::path), field("size", &T::size),
      field("token_count", &T::token_count), field("character_count", &T::character_count),
      field("content_preview", &T::content_preview), field("assigned_to", &T::assigned_to),
      field("folder_id", &T::folder_id));
};

template <>
struct Record<commands::documents::DocumentFolderRecord> {
  using T = commands::documents::DocumentFolderRecord;
  static constexpr auto layout =
      record<T>("DocumentFolderRecord", field("id", &T::id), field("name", &T::name),
                field("description", &T::description), field("parent_id", &T::parent_id), field("color", &T::color),
                field("created_at", &T::created_at), field("updated_at", &T::updated_at));
};

template <>
struct Record<commands::documents::CreateFolderArgs> {
  using T = commands::documents::CreateFolderArgs;
  // The parent's key is "parentId" here but "parent_id" in DocumentFolderRecord. Making the two
  // alike would change the JSON one of them stands for.
  static constexpr auto layout =
      record<T>("CreateFolderArgs", field("id", &T::id), field("name", &T::name),
                field("description", &T::description), field("parentId", &T::parent_id), field("color", &T::color));
};

}  // namespace zarvo::json
