/*
 * Carries out the artifact commands by keeping two stores in step: the source files and the rows
 * of the artifacts table. Creating, rewriting and adding a thumbnail change the file first and the
 * row second, while deleting marks the row first and then removes the files. Operations that
 * return a changed record read it back from the database, so the reply and the event show what was
 * stored. Rewriting and deleting hold the artifact write lock from their checks until the event is
 * queued, and send the event after releasing it.
 */
#include "commands/artifacts/artifact_operations.h"

#include <fmt/format.h>

#include "commands/linked_folders/file_write.h"
#include "database/sqlite.h"
#include "framework/app_handle.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "util/unified_diff.h"

namespace zarvo::commands::artifacts {

namespace {

std::span<const char> as_chars(std::string_view text) { return {text.data(), text.size()}; }

// Opens a new connection for the calling operation and reduces the database error to text, the
// error type used throughout these operations.
TextResult<database::Connection> connect() {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  return std::move(*db);
}

}  // namespace

// Makes a workspace artifact, or replaces the one that already has this id. Id, type, size and
// source are checked before the first write, so a refused request leaves neither a file nor a row
// behind.
TextResult<ArtifactRecord> create_artifact(const framework::AppHandle& app, const ArtifactCreateRequest& request) {
  std::string id = request.id.value_or(util::new_uuid_v4());
  // The id becomes a folder name below, so it must pass before a path is built from it.
  if (auto valid = validate_artifact_id(id); !valid) return std::unexpected(valid.error());
  auto type = parse_artifact_type(request.type.value_or("html"));
  if (!type) return std::unexpected(type.error());
  if (auto size = check_artifact_size(request.code); !size) return std::unexpected(size.error());
  if (auto valid = validate_svg_artifact_source(*type, request.code); !valid) return std::unexpected(valid.error());
  // Two starting points: relative_path counts from the artifacts folder, source_path from the app
  // data folder. Id a1 of type markdown gives a1/index.md and artifacts/a1/index.md.
  std::string relative_path = id + "/index." + artifact_file_extension(*type);
  std::string source_path = "artifacts/" + relative_path;
  // The file comes first, so that a failed write returns before there is a row pointing at a file
  // that was not written.
  if (auto written = write_artifact_file_atomic(app, relative_path, as_chars(request.code)); !written) {
    return std::unexpected(written.error());
  }
  std::string hash = artifact_content_hash(request.code);
  std::string now = util::now_rfc3339();
  std::string title(util::trim_unicode(request.title));
  // A title of blanks alone is empty after the trim and gets the default too.
  if (title.empty()) title = "Untitled Artifact";
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // The parameter ?12 fills both created_at and updated_at. With OR REPLACE an existing row of
  // this id goes away as a whole, so its folder, thumbnail, creation time and deleted mark are not
  // carried over.
  auto stored = db->execute(
      "INSERT OR REPLACE INTO artifacts (id, assistant_id, thread_id, message_id, tool_call_id, title, type, "
      "source_kind, source_path, folder_id, relative_path, content_hash, size_bytes, thumbnail_path, created_at, "
      "updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'artifact_workspace', ?8, NULL, ?9, ?10, ?11, "
      "NULL, ?12, ?12, NULL)",
      id, request.assistant_id, request.thread_id, request.message_id, request.tool_call_id, title, *type,
      source_path, relative_path, hash, static_cast<std::int64_t>(request.code.size()), now);
  if (!stored) return std::unexpected("failed to persist artifact metadata: " + stored.error().text());
  auto record = require_artifact_record(id);
  if (!record) return std::unexpected(record.error());
  emit_artifact_updated(app, *record);
  return record;
}

// Owner, thread and deleted filters run in SQL; only the text query is applied here, to the rows
// that came back.
TextResult<std::vector<ArtifactRecord>> list_artifacts(const ArtifactListRequest& request) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto rows = query_artifacts(*db, request);
  if (!rows) return std::unexpected(rows.error());
  if (!request.query) return rows;
  // The title or path filter folds Unicode case, which SQL's lower() cannot.
  const std::string query = util::to_lower_unicode(*request.query);
  // A row goes only when neither its title nor its path contains the query as a plain substring,
  // so an empty query keeps the full list. The rows that stay keep their order, newest update
  // first.
  std::erase_if(*rows, [&](const ArtifactRecord& r) {
    return util::to_lower_unicode(r.title).find(query) == std::string::npos &&
           util::to_lower_unicode(r.source_path).find(query) == std::string::npos;
  });
  return rows;
}

// Changes the file alone: the hash, size and time in the row are left to the caller, as
// write_artifact_source does after this returns.
TextResult<void> store_artifact_source(const framework::AppHandle& app, const SourceRead& read,
                                       const std::string& content) {
  const ArtifactRecord& record = read.record;
  if (record.source_kind == SOURCE_KIND_LINKED_FOLDER) {
    if (!record.folder_id) return std::unexpected(std::string("linked-folder artifact is missing folder id"));
    linked_folders::WriteRequest write;
    write.relative_path = record.relative_path;
    write.content = content;
    // The folder's checksum of the text the caller's hash was compared with:
    // a change made to the file since that read fails the write instead of
    // being overwritten.
    write.expected_hash = read.linked_checksum;
    write.dry_run = false;
    write.create_dirs = true;
    auto written = linked_folders::linked_folder_write_file(*record.folder_id, write);
    if (!written) return std::unexpected(written.error());
    return {};
  }
  // Resolved only for its checks, which refuse a record of another source kind or a path with a
  // ".." part. The result is dropped because write_artifact_file_atomic puts the artifacts folder
  // in front itself; passing the resolved path on would add it twice.
  if (auto path = resolve_artifact_workspace_path(record); !path) return std::unexpected(path.error());
  return write_artifact_file_atomic(app, record.relative_path, as_chars(content));
}

// Works as a compare and swap: the caller names the hash it last read, and the write goes on only
// while the present source still has that hash. A dry run returns the diff, hash and size of the
// proposed text without touching file, row or events.
TextResult<ArtifactWriteResult> write_artifact_source(const framework::AppHandle& app, const std::string& id,
                                                      const std::string& content,
                                                      const std::optional<std::string>& expected_hash,
                                                      bool dry_run) {
  if (auto size = check_artifact_size(content); !size) return std::unexpected(size.error());
  // Taken before the source is read, so that no other holder of this lock can change it between
  // the hash comparison and the write.
  auto lock = artifact_write_lock();
  auto record = require_artifact_record(id);
  if (!record) return std::unexpected(record.error());
  if (record->deleted_at) return std::unexpected(std::string("artifact has been deleted"));
  if (auto valid = validate_svg_artifact_source(record->type, content); !valid) return std::unexpected(valid.error());
  auto current = read_artifact_source(app, id);
  if (!current) return std::unexpected(current.error());
  std::optional<std::string> expected = expected_hash;
  // An empty string counts as no hash, so a real write gets the message that a hash is required,
  // not the one about a stale source.
  if (expected && expected->empty()) expected.reset();
  if (!expected && !dry_run) {
    return std::unexpected(std::string(
        "expected_hash is required for artifact writes. Read the artifact source first and retry with the returned "
        "hash."));
  }
  // A dry run may leave the hash out, but one that gives it is held to it.
  if (expected && *expected != current->content_hash) {
    return std::unexpected(fmt::format("stale artifact source: expected hash {}, current hash {}. Reread required.",
                                       *expected, current->content_hash));
  }
  ArtifactWriteResult result;
  result.diff = util::render_unified_diff(current->text, content, record->source_path);
  result.content_hash = artifact_content_hash(content);
  result.size_bytes = content.size();
  if (dry_run) {
    // The record keeps its stored hash and size here, while content_hash and size_bytes of the
    // result already describe the proposed text.
    result.artifact = std::move(*record);
    result.applied = false;
    return result;
  }
  if (auto stored = store_artifact_source(app, *current, content); !stored) return std::unexpected(stored.error());
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto updated = db->execute("UPDATE artifacts SET content_hash = ?1, size_bytes = ?2, updated_at = ?3 WHERE id = ?4",
                             result.content_hash, static_cast<std::int64_t>(content.size()), util::now_rfc3339(), id);
  if (!updated) return std::unexpected("failed to update artifact metadata: " + updated.error().text());
  // Read again, since the record from the start still has the old hash, size and time.
  auto stored = require_artifact_record(id);
  if (!stored) return std::unexpected(stored.error());
  // Queued under the lock, so the events of two writes are queued in the order of the writes; sent
  // after the unlock, so that delivery does not hold up the next writer.
  const auto event = queue_artifact_updated(app, *stored);
  lock.unlock();
  send_artifact_events(event);
  result.artifact = std::move(*stored);
  result.applied = true;
  return result;
}

// Keeps the row and sets deleted_at, so the record can still be looked up while listings leave it
// out by default. Without a hash an artifact already deleted passes again and gets a new time;
// with a hash it fails, as read_artifact_source refuses deleted artifacts.
TextResult<void> delete_artifact(const framework::AppHandle& app, const std::string& id,
                                 const std::optional<std::string>& expected_hash) {
  if (auto valid = validate_artifact_id(id); !valid) return std::unexpected(valid.error());
  auto lock = artifact_write_lock();
  if (expected_hash && !expected_hash->empty()) {
    auto current = read_artifact_source(app, id);
    if (!current) return std::unexpected(current.error());
    if (current->content_hash != *expected_hash) {
      return std::unexpected(fmt::format("stale artifact delete: expected hash {}, current hash {}. Reread required.",
                                         *expected_hash, current->content_hash));
    }
  }
  // Needed for source_kind below, and to report an unknown id: an UPDATE that matches no row is
  // not an error in SQLite.
  auto record = require_artifact_record(id);
  if (!record) return std::unexpected(record.error());
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto deleted = db->execute("UPDATE artifacts SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2",
                             util::now_rfc3339(), id);
  if (!deleted) return std::unexpected("failed to delete artifact metadata: " + deleted.error().text());
  // Only workspace files are removed; the file of a linked-folder artifact stays where it is.
  if (record->source_kind == SOURCE_KIND_WORKSPACE) {
    // The row is deleted either way; a folder left behind is harmless.
    (void)remove_artifact_folder(app, id);
  }
  const auto event = queue_artifact_deleted(app, id);
  lock.unlock();
  send_artifact_events(event);
  return {};
}

// Changes only folder_id and updated_at in the row; the source file does not move. An empty
// folder_id is stored as NULL, which puts the artifact in no folder.
TextResult<ArtifactRecord> move_artifact(const framework::AppHandle& app, const std::string& id,
                                         const std::optional<std::string>& folder_id) {
  if (auto valid = validate_artifact_id(id); !valid) return std::unexpected(valid.error());
  auto record = require_artifact_record(id);
  if (!record) return std::unexpected(record.error());
  if (record->deleted_at) return std::unexpected(std::string("artifact has been deleted"));
  // A linked-folder artifact's folder id names the linked folder its file
  // lives in: a document folder written there would cut it from its source.
  if (record->source_kind == SOURCE_KIND_LINKED_FOLDER) {
    return std::unexpected(std::string("linked-folder artifacts cannot be moved to a document folder"));
  }
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  if (folder_id) {
    auto found = db->query_row("SELECT 1 FROM document_folders WHERE id = ?1",
                               [](const database::Statement& row) { return row.get<std::int64_t>(0); }, *folder_id);
    // No row means that the folder does not exist. Other database errors are kept apart, so that a
    // failing database is not reported as a missing folder.
    if (!found) {
      if (found.error().kind == database::DbError::Kind::QueryReturnedNoRows) {
        return std::unexpected("folder not found: " + *folder_id);
      }
      return std::unexpected("failed to verify artifact target folder: " + found.error().text());
    }
  }
  auto moved = db->execute("UPDATE artifacts SET folder_id = ?1, updated_at = ?2 WHERE id = ?3", folder_id,
                           util::now_rfc3339(), id);
  if (!moved) return std::unexpected("failed to move artifact: " + moved.error().text());
  auto stored = require_artifact_record(id);
  if (!stored) return std::unexpected(stored.error());
  emit_artifact_updated(app, *stored);
  return stored;
}

// The file name is fixed, so a new thumbnail takes the place of the last one. The row gets the
// path only after the file has been written.
TextResult<ArtifactRecord> save_artifact_thumbnail(const framework::AppHandle& app, const std::string& id,
                                                   const std::vector<std::uint8_t>& bytes) {
  if (auto valid = validate_artifact_id(id); !valid) return std::unexpected(valid.error());
  auto record = require_artifact_record(id);
  if (!record) return std::unexpected(record.error());
  if (record->source_kind != SOURCE_KIND_WORKSPACE) {
    return std::unexpected(std::string("thumbnail persistence for linked-folder artifacts is not supported yet"));
  }
  if (bytes.empty()) return std::unexpected(std::string("thumbnail bytes are required"));
  std::string relative = id + "/thumbnail.png";
  // Views the same bytes as char without a copy, so the span is good only while bytes lives, which
  // covers the write below.
  std::span<const char> data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = write_artifact_file_atomic(app, relative, data); !written) {
    return std::unexpected(written.error());
  }
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // The stored path counts from the app data folder: id a1 gives artifacts/a1/thumbnail.png.
  auto updated = db->execute("UPDATE artifacts SET thumbnail_path = ?1, updated_at = ?2 WHERE id = ?3",
                             "artifacts/" + relative, util::now_rfc3339(), id);
  if (!updated) return std::unexpected("failed to update artifact thumbnail: " + updated.error().text());
  auto stored = require_artifact_record(id);
  if (!stored) return std::unexpected(stored.error());
  emit_artifact_updated(app, *stored);
  return stored;
}

}  // namespace zarvo::commands::artifacts
