/*
 * Defines the data of the artifact commands and how it maps to JSON. ArtifactRecord mirrors a row
 * of the artifacts table and is nested in the results of reading and writing a source; the request
 * types hold command inputs. The Record specializations at the end list each struct's members by
 * hand, so a new member needs an entry there as well to appear in the JSON.
 */
#pragma once
// The artifact records (camelCase keys) and the command inputs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace zarvo::commands::artifacts {

// These values are stored in the source_kind column, so a changed text would no longer match
// existing rows. create_artifact spells the workspace value out in its SQL and has to change with
// it.
inline constexpr const char* SOURCE_KIND_WORKSPACE = "artifact_workspace";
inline constexpr const char* SOURCE_KIND_LINKED_FOLDER = "linked_folder";

// Repeats the fields of a record that locate and identify its source. read_record fills it from
// the same row, so code that changes such a field in an ArtifactRecord has to change it here too.
struct ArtifactSourceRef {
  std::string kind;
  std::string artifact_id;
  std::string path;
  std::optional<std::string> folder_id;
  std::string relative_path;
  std::string content_hash;
  std::uint64_t size_bytes = 0;
};

// Filled by read_record, which assigns by column number; the order of the members does not matter
// to it.
struct ArtifactRecord {
  std::string id;
  std::optional<std::string> assistant_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
  std::optional<std::string> tool_call_id;
  std::string title;
  std::string type;
  std::string source_kind;
  std::string source_path;
  // Its meaning depends on source_kind: the linked folder that holds the file, or for a workspace
  // artifact the document folder it was moved to.
  std::optional<std::string> folder_id;
  // Counts from the artifacts folder for a workspace artifact and from the linked folder
  // otherwise.
  std::string relative_path;
  std::string content_hash;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> thumbnail_path;
  std::string created_at;
  std::string updated_at;
  // Set once the artifact is deleted; reading, writing or moving it is then refused.
  std::optional<std::string> deleted_at;
  ArtifactSourceRef source_ref;
};

// The outer content_hash and size_bytes belong to the text just read. Those inside artifact come
// from the row and can be older if a linked file was changed from outside.
struct ArtifactSourceResult {
  ArtifactRecord artifact;
  std::string content;
  std::string content_hash;
  std::uint64_t size_bytes = 0;
};

// After a dry run applied is false and artifact is the unchanged record, but hash, size and diff
// describe the proposed text.
struct ArtifactWriteResult {
  ArtifactRecord artifact;
  std::string content_hash;
  std::uint64_t size_bytes = 0;
  std::string diff;
  bool applied = false;
};

// A missing id is replaced by a new UUID and a missing type by html.
struct ArtifactCreateRequest {
  std::optional<std::string> id;
  std::optional<std::string> assistant_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
  std::optional<std::string> tool_call_id;
  std::string title;
  std::optional<std::string> type;
  std::string code;
};

// An unset filter does not restrict the list, and those that are set must all match. The query is
// looked for in title and source path.
struct ArtifactListRequest {
  std::optional<std::string> assistant_id{};
  std::optional<std::string> thread_id{};
  std::optional<std::string> query{};
  std::optional<bool> include_deleted{};
};

// The hash is optional only for the sake of dry runs; a real write without it is refused.
struct ArtifactWriteSourceRequest {
  std::string id;
  std::string content;
  std::optional<std::string> expected_hash;
  std::optional<bool> dry_run;
};

struct ArtifactMoveRequest {
  std::string id;
  std::optional<std::string> folder_id;
};

// The bytes are stored as they arrive; an empty vector is refused.
struct ArtifactSaveThumbnailRequest {
  std::string id;
  std::vector<std::uint8_t> bytes;
};

}  // namespace zarvo::commands::artifacts

namespace zarvo::json {

// The quoted keys are the names seen outside: a C++ member can be renamed freely, but a changed
// key breaks whoever reads or sends the JSON.
template <>
struct Record<commands::artifacts::ArtifactSourceRef> {
  using T = commands::artifacts::ArtifactSourceRef;
  static constexpr auto layout =
      record<T>("ArtifactSourceRef", field("kind", &T::kind), field("artifactId", &T::artifact_id),
                field("path", &T::path), field("folderId", &T::folder_id), field("relativePath", &T::relative_path),
                field("contentHash", &T::content_hash), field("sizeBytes", &T::size_bytes));
};

template <>
struct Record<commands::artifacts::ArtifactRecord> {
  using T = commands::artifacts::ArtifactRecord;
  // Also the payload of the artifact-updated event, so a change here reaches its listeners as well
  // as the command replies.
  static constexpr auto layout = record<T>(
      "ArtifactRecord", field("id", &T::id), field("assistantId", &T::assistant_id), field("threadId", &T::thread_id),
      field("messageId", &T::message_id), field("toolCallId", &T::tool_call_id), field("title", &T::title),
      field("type", &T::type), field("sourceKind", &T::source_kind), field("sourcePath", &T::source_path),
      field("folderId", &T::folder_id), field("relativePath", &T::relative_path),
      field("contentHash", &T::content_hash), field("sizeBytes", &T::size_bytes),
      field("thumbnailPath", &T::thumbnail_path), field("createdAt", &T::created_at),
      field("updatedAt", &T::updated_at), field("deletedAt", &T::deleted_at), field("sourceRef", &T::source_ref));
};

template <>
struct Record<commands::artifacts::ArtifactSourceResult> {
  using T = commands::artifacts::ArtifactSourceResult;
  static constexpr auto layout =
      record<T>("ArtifactSourceResult", field("artifact", &T::artifact), field("content", &T::content),
                field("contentHash", &T::content_hash), field("sizeBytes", &T::size_bytes));
};

template <>
struct Record<commands::artifacts::ArtifactWriteResult> {
  using T = commands::artifacts::ArtifactWriteResult;
  static constexpr auto layout =
      record<T>("ArtifactWriteResult", field("artifact", &T::artifact), field("contentHash", &T::content_hash),
                field("sizeBytes", &T::size_bytes), field("diff", &T::diff), field("applied", &T::applied));
};

template <>
struct Record<commands::artifacts::ArtifactCreateRequest> {
  using T = commands::artifacts::ArtifactCreateRequest;
  // The source text goes by the key code here, but by content in the write request and the read
  // result.
  static constexpr auto layout = record<T>(
      "ArtifactCreateRequest", field("id", &T::id), field("assistantId", &T::assistant_id),
      field("threadId", &T::thread_id), field("messageId", &T::message_id), field("toolCallId", &T::tool_call_id),
      field("title", &T::title), field("type", &T::type), field("code", &T::code));
};

template <>
struct Record<commands::artifacts::ArtifactListRequest> {
  using T = commands::artifacts::ArtifactListRequest;
  static constexpr auto layout =
      record<T>("ArtifactListRequest", field("assistantId", &T::assistant_id), field("threadId", &T::thread_id),
                field("query", &T::query), field("includeDeleted", &T::include_deleted));
};

template <>
struct Record<commands::artifacts::ArtifactWriteSourceRequest> {
  using T = commands::artifacts::ArtifactWriteSourceRequest;
  static constexpr auto layout =
      record<T>("ArtifactWriteSourceRequest", field("id", &T::id), field("content", &T::content),
                field("expectedHash", &T::expected_hash), field("dryRun", &T::dry_run));
};

template <>
struct Record<commands::artifacts::ArtifactMoveRequest> {
  using T = commands::artifacts::ArtifactMoveRequest;
  static constexpr auto layout =
      record<T>("ArtifactMoveRequest", field("id", &T::id), field("folderId", &T::folder_id));
};

template <>
struct Record<commands::artifacts::ArtifactSaveThumbnailRequest> {
  using T = commands::artifacts::ArtifactSaveThumbnailRequest;
  static constexpr auto layout =
      record<T>("ArtifactSaveThumbnailRequest", field("id", &T::id), field("bytes", &T::bytes));
};

}  // namespace zarvo::json
