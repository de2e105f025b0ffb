/*
 * Holds what the artifact operations share: input checks, file access beneath the app data folder,
 * reading rows into records, and the update and delete events. A source read goes from id to row
 * to file; source_kind picks the linked folder or the workspace, and the hash is computed from the
 * text just read, not taken from the row. The event outbox and the write mutex are function-local
 * statics shared by the whole process. A writer takes the mutex, makes its change, queues the
 * event, unlocks and only then sends.
 */
#include "commands/artifacts/artifact_workspace.h"

#include <fmt/format.h>

#include "commands/linked_folders/file_read.h"
#include "database/sqlite.h"
#include "framework/app_handle.h"
#include "framework/event_outbox.h"
#include "json/json.h"
#include "util/file_access.h"
#include "util/ids.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::commands::artifacts {

namespace {

// read_record picks the columns by number, so both must change together: id is 0, size_bytes 12,
// deleted_at 16. The text ends without a space, so whatever is appended has to begin with one.
constexpr const char* RECORD_COLUMNS =
    "SELECT id, assistant_id, thread_id, message_id, tool_call_id, title, type, source_kind, source_path, folder_id, "
    "relative_path, content_hash, size_bytes, thumbnail_path, created_at, updated_at, deleted_at FROM artifacts";

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Relies on trim_unicode returning a view into the same buffer, so that the pointer difference is
// the number of leading bytes cut. With two spaces before the text and one after it, the result
// starts at offset 2 and keeps the last space.
std::string_view trim_start(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  // trim_unicode cuts both ends; keep the tail as it was.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

constexpr const char* ARTIFACTS_DIR = "artifacts";

}  // namespace

// An id serves as a folder name beneath the artifacts folder. Allowing only ASCII letters, digits,
// hyphen and underscore keeps out separators and dots, and an empty id would stand for the
// artifacts folder itself.
TextResult<void> validate_artifact_id(std::string_view id) {
  bool ok = !id.empty();
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      ok = false;
    }
  }
  if (!ok) return std::unexpected(std::string("invalid artifact id"));
  return {};
}

TextResult<std::string> parse_artifact_type(std::string_view type) {
  if (type == "html" || type == "svg" || type == "markdown") return std::string(type);
  return std::unexpected("unsupported artifact type: " + std::string(type));
}

// Expects a type that parse_artifact_type has accepted; an unknown one would get html as well.
std::string artifact_file_extension(std::string_view type) {
  if (type == "svg") return "svg";
  if (type == "markdown") return "md";
  return "html";
}

// The prefix is part of the value. Hashes are compared as whole strings, so a bare hex digest does
// not match.
std::string artifact_content_hash(std::string_view bytes) { return "sha256:" + util::sha256_hex(bytes); }

// Counts bytes, not characters, and a source of exactly the maximum size passes.
TextResult<void> check_artifact_size(std::string_view content) {
  if (content.size() > MAX_ARTIFACT_SOURCE_BYTES) {
    return std::unexpected(fmt::format("artifact source exceeds maximum size of 10MB ({} bytes)", content.size()));
  }
  return {};
}

// Runs for each artifact type; only the last block is about svg. A source that arrives wrapped in
// CDATA, a fence or a JSON string is refused, not unwrapped, so the caller learns of it and the
// stored text stays what was sent. Blanks around the source are ignored by the tests, but not
// removed from what is stored.
TextResult<void> validate_svg_artifact_source(std::string_view type, std::string_view source) {
  std::string_view s = util::trim_unicode(source);
  if (s.empty()) return std::unexpected(std::string("artifact source cannot be empty"));
  if (s.size() >= 9 && starts_with(s, "<![CDATA[") && ends_with(s, "]]>")) {
    return std::unexpected(fmt::format(
        "invalid {} artifact source: code must be raw runnable source, not wrapped in <![CDATA[...]]>. Remove the "
        "CDATA wrapper and retry.",
        type));
  }
  // Markdown is exempt, because a document may rightly begin and end with a fenced block.
  if (type != "markdown" && s.size() >= 3 &&
      ((starts_with(s, "```") && ends_with(s, "```")) || (starts_with(s, "~~~") && ends_with(s, "~~~")))) {
    return std::unexpected(fmt::format(
        "invalid {} artifact source: code must be raw runnable source, not wrapped in markdown fences. Remove the "
        "``` fence and retry.",
        type));
  }
  // The quotes are a cheap test before the parse. Only a string whose decoded text looks like
  // markup or a heading is refused: "# Title" with its quotes fails, while "Hello" with its quotes
  // is taken as ordinary text.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    auto parsed = json::parse(s);
    if (parsed && parsed->is_string()) {
      std::string_view decoded = trim_start(parsed->get_ref<const std::string&>());
      if (!decoded.empty() && (starts_with(decoded, "<") || starts_with(decoded, "# ") || starts_with(decoded, "## "))) {
        return std::unexpected(fmt::format(
            "invalid {} artifact source: code must be raw runnable source, not a JSON-stringified payload. Pass the "
            "unescaped source directly.",
            type));
      }
    }
  }
  if (type == "svg") {
    auto is_svg = [](std::string_view t) { return t.size() > 3 && starts_with(t, "<svg"); };
    bool ok = is_svg(s);
    // Steps over one XML declaration: end is where its closing mark starts, and adding 2 passes
    // that mark. After blanks the svg element must follow at once, so a comment or doctype in
    // between is refused.
    if (!ok && starts_with(s, "<?xml")) {
      auto end = s.find("?>");
      if (end != std::string_view::npos) ok = is_svg(trim_start(s.substr(end + 2)));
    }
    if (!ok) {
      return std::unexpected(std::string(
          "invalid svg artifact source: code must be an <svg> document, optionally preceded by an XML declaration."));
    }
  }
  return {};
}

// Returns the app data folder itself, so callers still add the artifacts folder. An existing
// folder is no error for create_directories, which lets this run before each write.
TextResult<std::filesystem::path> artifacts_data_root(const framework::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected("failed to resolve app data dir: " + data.error());
  std::error_code ec;
  std::filesystem::create_directories(*data, ec);
  if (ec) return std::unexpected("failed to create artifacts directory: " + ec.message());
  return *data;
}

// Gives a path counted from the app data folder. It tests only the text of the path and does not
// look at the disk, so the file may still be missing.
TextResult<std::filesystem::path> resolve_artifact_workspace_path(const ArtifactRecord& record) {
  if (record.source_kind != SOURCE_KIND_WORKSPACE) {
    return std::unexpected(std::string("artifact is not stored in the app-managed workspace"));
  }
  std::string_view rel = record.relative_path;
  // An absolute path has to be refused before the join below, because joining a path with an
  // absolute one drops the left side: artifacts joined with /tmp/x is just /tmp/x.
  bool bad = rel.empty() || rel.front() == '/' || rel.front() == '\\' ||
             (rel.size() >= 2 && rel[1] == ':');  // a drive prefix
  std::size_t start = 0;
  // Tests each part between separators of either kind, so a1/../b is refused while a name like
  // a..b passes. At the last part end equals the size, and start then steps past it and ends the
  // loop.
  while (!bad && start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") bad = true;
    start = end + 1;
  }
  if (bad) return std::unexpected(std::string("invalid artifact path"));
  return std::filesystem::path(ARTIFACTS_DIR) / std::filesystem::path(std::string(rel));
}

// The relative path counts from the artifacts folder, and missing folders on the way are created.
TextResult<void> write_artifact_file_atomic(const framework::AppHandle& app, const std::filesystem::path& relative,
                                            std::span<const char> bytes) {
  auto root = artifacts_data_root(app);
  if (!root) return std::unexpected(root.error());
  // The temporary file has a name of its own per write: two creations of one
  // id at once must not write into each other's.
  util::BeneathWrite options{.create_dirs = true, .new_mode = 0644, .sync = true};
  auto written = util::write_file_beneath(*root, std::filesystem::path(ARTIFACTS_DIR) / relative,
                                          std::string_view(bytes.data(), bytes.size()), options);
  if (!written) {
    // Tells a failure at the final rename from one before it, when the temporary file was still
    // being made.
    return std::unexpected(
        fmt::format("{}: {}", written.error().at_rename ? "failed to commit artifact file" : "failed to write artifact temp file",
                    written.error().text));
  }
  return {};
}

TextResult<void> remove_artifact_folder(const framework::AppHandle& app, const std::string& id) {
  // Checked here again although delete_artifact has done so: the call below removes a whole tree,
  // and an empty id would name the artifacts folder with every artifact in it.
  if (auto valid = validate_artifact_id(id); !valid) return std::unexpected(valid.error());
  auto data = app.app_data_dir();
  if (!data) return std::unexpected("failed to resolve app data dir: " + data.error());
  auto removed = util::remove_tree_beneath(*data, std::filesystem::path(ARTIFACTS_DIR) / id);
  // A folder that is already gone counts as removed, so a repeated delete succeeds.
  if (!removed && !removed.error().missing()) {
    return std::unexpected("failed to remove artifact files: " + removed.error().text);
  }
  return {};
}

namespace {

// The two helpers put a column into its field, or keep the error and return false. The chain of &&
// stops at the first failure, so error is that of the first column that could not be read.
database::DbResult<ArtifactRecord> read_record(const database::Statement& row) {
  ArtifactRecord r;
  database::DbError error;
  auto text = [&](int i, std::string& out) {
    auto v = row.get<std::string>(i);
    if (!v) error = v.error();
    else out = std::move(*v);
    return v.has_value();
  };
  auto opt = [&](int i, std::optional<std::string>& out) {
    auto v = row.get<std::optional<std::string>>(i);
    if (!v) error = v.error();
    else out = std::move(*v);
    return v.has_value();
  };
  auto size = row.get<std::int64_t>(12);
  if (!size) return std::unexpected(size.error());
  bool ok = text(0, r.id) && opt(1, r.assistant_id) && opt(2, r.thread_id) && opt(3, r.message_id) &&
            opt(4, r.tool_call_id) && text(5, r.title) && text(6, r.type) && text(7, r.source_kind) &&
            text(8, r.source_path) && opt(9, r.folder_id) && text(10, r.relative_path) && text(11, r.content_hash) &&
            opt(13, r.thumbnail_path) && text(14, r.created_at) && text(15, r.updated_at) && opt(16, r.deleted_at);
  if (!ok) return std::unexpected(error);
  // SQLite integers are signed. A stored -1 becomes 0 here; cast directly, it would turn into the
  // largest 64-bit size.
  r.size_bytes = *size < 0 ? 0 : static_cast<std::uint64_t>(*size);
  // Filled by position, so the order must follow the members of ArtifactSourceRef. Most of them
  // are strings, and two swapped ones would still compile. It comes last because it copies fields
  // set above.
  r.source_ref = ArtifactSourceRef{r.source_kind, r.id,           r.source_path, r.folder_id,
                                   r.relative_path, r.content_hash, r.size_bytes};
  return r;
}

}  // namespace

// An unset filter is bound as NULL and its IS NULL test then lets the rows through, so one
// statement serves every mix of filters. filter.query is not used here; list_artifacts applies it.
TextResult<std::vector<ArtifactRecord>> query_artifacts(database::Connection& db, const ArtifactListRequest& filter) {
  // A row without an owner belongs to the assistant of the conversation it
  // was made in; both tests run on the indexes, not on every row.
  auto statement = db.prepare(std::string(RECORD_COLUMNS) +
                              " a WHERE (?1 OR a.deleted_at IS NULL)"
                              " AND (?2 IS NULL OR a.assistant_id = ?2 OR (a.assistant_id IS NULL AND EXISTS ("
                              "SELECT 1 FROM conversations c WHERE c.uuid = a.thread_id AND c.assistant_uuid = ?2)))"
                              " AND (?3 IS NULL OR a.thread_id = ?3)"
                              " ORDER BY a.updated_at DESC");
  if (!statement) return std::unexpected("failed to prepare artifact list query: " + statement.error().text());
  if (auto bound = statement->bind_all(filter.include_deleted.value_or(false), filter.assistant_id, filter.thread_id);
      !bound) {
    return std::unexpected("failed to prepare artifact list query: " + bound.error().text());
  }
  std::vector<ArtifactRecord> out;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected("failed to query artifacts: " + step.error().text());
    if (*step == database::StepResult::Done) return out;
    // The values are copied out before the next step, which moves the statement on to another row.
    auto record = read_record(*statement);
    if (!record) return std::unexpected("failed to read artifact row: " + record.error().text());
    out.push_back(std::move(*record));
  }
}

// Has three outcomes: a record, an empty optional for an unknown id, or an error for a failing
// database. Deleted rows are returned too, so a caller that needs a live artifact must test
// deleted_at.
TextResult<std::optional<ArtifactRecord>> get_artifact_record(const std::string& id) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  auto record = db->query_row(std::string(RECORD_COLUMNS) + " WHERE id = ?1", read_record, id);
  if (record) return std::optional(std::move(*record));
  if (record.error().kind == database::DbError::Kind::QueryReturnedNoRows) return std::optional<ArtifactRecord>();
  return std::unexpected(fmt::format("failed to load artifact {}: {}", id, record.error().text()));
}

// For callers that cannot go on without the record: an unknown id becomes an error.
TextResult<ArtifactRecord> require_artifact_record(const std::string& id) {
  auto record = get_artifact_record(id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected("artifact not found: " + id);
  return std::move(**record);
}

// Does not take the write lock, because write_artifact_source and delete_artifact call it while
// holding that mutex, which cannot be locked twice by one thread.
TextResult<SourceRead> read_artifact_source(const framework::AppHandle& app, const std::string& id) {
  auto record = require_artifact_record(id);
  if (!record) return std::unexpected(record.error());
  if (record->deleted_at) return std::unexpected(std::string("artifact has been deleted"));
  SourceRead read;
  if (record->source_kind == SOURCE_KIND_LINKED_FOLDER) {
    if (!record->folder_id) return std::unexpected(std::string("linked-folder artifact is missing folder id"));
    linked_folders::ReadOptions options;
    options.include_raw = true;
    options.cache_checksum = false;
    auto file = linked_folders::linked_folder_read_file(*record->folder_id, record->relative_path, options);
    if (!file) return std::unexpected(file.error());
    // The raw text comes first, as the hash, the size and the diff are to describe the text of the
    // file; content is used only when no raw text came back.
    read.text = file->raw_content ? std::move(*file->raw_content) : std::move(file->content);
    // Kept apart from content_hash below: store_artifact_source hands this one back to the linked
    // folder as the expected hash.
    read.linked_checksum = file->content_hash;
  } else {
    auto path = resolve_artifact_workspace_path(*record);
    if (!path) return std::unexpected(path.error());
    auto data = app.app_data_dir();
    if (!data) return std::unexpected("failed to resolve app data dir: " + data.error());
    // The workspace is ours: opened level by level from the data folder
    // without following a link, read only when regular (a pipe would hold the
    // caller forever) and no larger than a source may be written.
    auto bytes = util::read_regular_file_beneath(*data, *path, MAX_ARTIFACT_SOURCE_BYTES);
    if (!bytes) return std::unexpected("failed to read artifact source: " + bytes.error().text);
    read.text = std::move(*bytes);
    // The text is later sent as JSON, which is UTF-8, so other bytes are refused here.
    if (!util::is_valid_utf8(read.text)) {
      return std::unexpected(std::string("failed to read artifact source: stream did not contain valid UTF-8"));
    }
  }
  // Taken from the text just read, because a linked file can change without its row being updated.
  // This is the value a later write must name as expected_hash.
  read.content_hash = artifact_content_hash(read.text);
  read.size_bytes = read.text.size();
  read.record = std::move(*record);
  return read;
}

namespace {

// Created on first use, which C++ makes safe when several threads arrive at once. One outbox
// serves both kinds of event, so updates and deletes share a queue.
framework::EventOutbox& artifact_events() {
  static framework::EventOutbox outbox;
  return outbox;
}

}  // namespace

// The record is turned into JSON now, so later changes to it do not alter the event. The returned
// ticket is meant for send_artifact_events.
std::uint64_t queue_artifact_updated(const framework::AppHandle& app, const ArtifactRecord& record) {
  return artifact_events().queue(app, "artifact-updated", json::write_text(record));
}

std::uint64_t queue_artifact_deleted(const framework::AppHandle& app, const std::string& id) {
  return artifact_events().queue(app, "artifact-deleted", json::dump(json::Json{{"id", id}}));
}

// The second half of sending an event: takes a ticket from one of the queue functions, and belongs
// after the unlock when the caller held the write lock.
void send_artifact_events(std::uint64_t ticket) { artifact_events().send_until(ticket); }

// Queues and sends in one go, for callers that do not hold the write lock, such as create_artifact
// and move_artifact.
void emit_artifact_updated(const framework::AppHandle& app, const ArtifactRecord& record) {
  send_artifact_events(queue_artifact_updated(app, record));
}

void emit_artifact_deleted(const framework::AppHandle& app, const std::string& id) {
  send_artifact_events(queue_artifact_deleted(app, id));
}

// One mutex covers the writes of all artifacts, so writes to different ids also wait for each
// other. The returned object owns the lock until it is unlocked or destroyed, so the caller must
// keep it; a dropped result unlocks at once. A holder must not call write_artifact_source or
// delete_artifact, which lock the same mutex.
std::unique_lock<std::mutex> artifact_write_lock() {
  static std::mutex lock;
  return std::unique_lock(lock);
}

}  // namespace zarvo::commands::artifacts
