#pragma once
// What every artifact operation shares: ids, types and file names, the
// content hash, the workspace folder and its paths, source validation, record
// loads, source reads, the write lock and the events.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/artifacts/artifact_records.h"

namespace zarvo::framework {
class AppHandle;
}
namespace zarvo::database {
class Connection;
}

namespace zarvo::commands::artifacts {

template <class T>
using TextResult = std::expected<T, std::string>;

inline constexpr std::size_t MAX_ARTIFACT_SOURCE_BYTES = 10'000'000;

TextResult<void> validate_artifact_id(std::string_view id);
TextResult<std::string> parse_artifact_type(std::string_view type);
std::string artifact_file_extension(std::string_view type);
std::string artifact_content_hash(std::string_view bytes);
// "artifact source exceeds maximum size of 10MB (...)" when over the limit.
TextResult<void> check_artifact_size(std::string_view content);
TextResult<void> validate_svg_artifact_source(std::string_view type, std::string_view source);

// The data folder, created when missing (the folder itself is ours to make;
// nothing below it is reached through a link).
TextResult<std::filesystem::path> artifacts_data_root(const framework::AppHandle& app);
// The checked place of a workspace artifact's file, relative to the data
// folder ("artifacts/<id>/index.html").
TextResult<std::filesystem::path> resolve_artifact_workspace_path(const ArtifactRecord& record);
// Writes `relative` below the workspace through a temporary file of a unique
// name beside it, flushed to disk before it is renamed over the target;
// folders are opened and created level by level from the data folder and a
// link anywhere on the way or in the final name is refused, never followed.
TextResult<void> write_artifact_file_atomic(const framework::AppHandle& app, const std::filesystem::path& relative,
                                            std::span<const char> bytes);
// Removes an artifact's workspace folder without following a link: a link in
// its place is removed itself, a link in place of the workspace stops it.
TextResult<void> remove_artifact_folder(const framework::AppHandle& app, const std::string& id);

TextResult<std::optional<ArtifactRecord>> get_artifact_record(const std::string& id);
TextResult<ArtifactRecord> require_artifact_record(const std::string& id);
// The rows that pass the filter's deletion, assistant and thread tests (the
// text query is the caller's), most recently updated first.
TextResult<std::vector<ArtifactRecord>> query_artifacts(database::Connection& db, const ArtifactListRequest& filter);

struct SourceRead {
  ArtifactRecord record;
  std::string text;
  std::string content_hash;
  std::uint64_t size_bytes = 0;
  // Of a linked-folder source: that folder's own checksum of the bytes read,
  // which its guarded write compares.
  std::optional<std::string> linked_checksum;
};
TextResult<SourceRead> read_artifact_source(const framework::AppHandle& app, const std::string& id);

void emit_artifact_updated(const framework::AppHandle& app, const ArtifactRecord& record);
void emit_artifact_deleted(const framework::AppHandle& app, const std::string& id);

// Held by every source write and deletion, from the first read of the record
// to the queuing of its event. Not re-entrant.
std::unique_lock<std::mutex> artifact_write_lock();

// The events of a write or deletion, queued under the write lock so that the
// page hears of the changes in their order, and sent with
// `send_artifact_events` once the lock is released: sending waits on a page
// that stops reading, which must not hold up every other artifact's writes.
std::uint64_t queue_artifact_updated(const framework::AppHandle& app, const ArtifactRecord& record);
std::uint64_t queue_artifact_deleted(const framework::AppHandle& app, const std::string& id);
void send_artifact_events(std::uint64_t ticket);

}  // namespace zarvo::commands::artifacts
