#include "commands/linked_folders/folder_indexing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/linked_folders/app_folders.h"
#include "commands/linked_folders/path_guards.h"
#include "util/blake3.h"
#include "util/file_access.h"
#include "util/glob.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zarvo::commands::linked_folders {

namespace fs = std::filesystem;
using database::DbResult;
using database::Statement;

namespace {

constexpr std::uint64_t PER_FILE_READ_CAP = 2'097'152;
constexpr std::uint64_t READ_BUDGET = 104'857'600;
constexpr std::size_t PREVIEW_CHARS = 500;
constexpr std::uint64_t MAX_ROWS = 5000;
constexpr int MAX_DEPTH = 10;
// Long enough that commits cost little, short enough that another writer
// waiting on its 5-second busy timeout gets in.
constexpr auto BATCH_TIME = std::chrono::milliseconds(1000);

// A write transaction that commits and reopens once it has run BATCH_TIME.
class Batches {
 public:
  explicit Batches(database::Connection& db) : db_(db) {}

  DbResult<void> begin() {
    auto tx = database::Transaction::begin(db_, database::TransactionMode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    tx_.emplace(std::move(*tx));
    started_ = std::chrono::steady_clock::now();
    return {};
  }
  DbResult<void> step() {
    if (std::chrono::steady_clock::now() - started_ < BATCH_TIME) return {};
    if (auto done = commit(); !done) return done;
    return begin();
  }
  DbResult<void> commit() {
    if (!tx_) return {};
    auto done = tx_->commit();
    tx_.reset();
    return done;
  }

 private:
  database::Connection& db_;
  std::optional<database::Transaction> tx_;
  std::chrono::steady_clock::time_point started_;
};

template <class... A>
DbResult<void> run(Statement& statement, const A&... values) {
  statement.reset();
  statement.clear_bindings();
  if (auto bound = statement.bind_all(values...); !bound) return bound;
  return statement.run();
}

// The statements one run reuses.
struct FileStatements {
  Statement insert_file;
  Statement update_file;
  Statement delete_file;
  Statement insert_text;
  Statement delete_text;
};

DbResult<FileStatements> prepare_statements(database::Connection& db) {
  auto insert_file = db.prepare(
      "INSERT INTO linked_folder_files (id, folder_id, relative_path, file_name, extension, size, mtime_ms, "
      "content_hash, content_preview, is_indexed, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, ?11, ?11)");
  if (!insert_file) return std::unexpected(insert_file.error());
  auto update_file = db.prepare(
      "UPDATE linked_folder_files SET size = ?1, mtime_ms = ?2, content_hash = ?3, content_preview = ?4, "
      "is_indexed = ?7, updated_at = ?5 WHERE rowid = ?6");
  if (!update_file) return std::unexpected(update_file.error());
  auto delete_file = db.prepare("DELETE FROM linked_folder_files WHERE rowid = ?1");
  if (!delete_file) return std::unexpected(delete_file.error());
  auto insert_text = db.prepare(
      "INSERT INTO linked_folder_files_fts (rowid, folder_id, relative_path, file_name, content) VALUES (?1, ?2, "
      "?3, ?4, ?5)");
  if (!insert_text) return std::unexpected(insert_text.error());
  auto delete_text = db.prepare("DELETE FROM linked_folder_files_fts WHERE rowid = ?1");
  if (!delete_text) return std::unexpected(delete_text.error());
  return FileStatements{std::move(*insert_file), std::move(*update_file), std::move(*delete_file),
                        std::move(*insert_text), std::move(*delete_text)};
}

// The full-text row of file row `rowid`; any earlier text under that key is
// replaced. Failures are ignored: the file row stands without its text.
void put_text(FileStatements& s, std::int64_t rowid, const std::string& folder_id, const std::string& relative_path,
              const std::string& file_name, std::string_view text) {
  (void)run(s.delete_text, rowid);
  (void)run(s.insert_text, rowid, folder_id, relative_path, file_name, text);
}

std::string first_chars(std::string_view text) { return char_prefix(text, PREVIEW_CHARS); }

struct StoredFile {
  std::int64_t rowid = 0;
  std::int64_t mtime_ms = 0;
  bool indexed = true;
};

struct DiskFile {
  std::int64_t mtime_ms = 0;
  std::uint64_t size = 0;
  fs::path path;  // as on disk: the key may have been made valid text
  // Above the folder's limit: listed, never read, as the full index lists it,
  // so that a search still knows it is there and left out.
  bool over_size = false;
};

// The one ignore test of the index and the sync: the folder's globs against
// the path below the root, "/" as separator, so where the root lies never
// matters.
bool ignored_below_root(const util::GlobSet& ignore, std::string_view relative) {
  return !ignore.empty() && ignore.matches(relative);
}

// A name that is not valid UTF-8 is stored with its odd bytes escaped, so it
// can meet a name that holds the same escape as text: the later one is left
// out.
bool first_with_key(std::unordered_set<std::string>& seen, const std::string& relative, const fs::path& path) {
  if (seen.insert(relative).second) return true;
  fmt::print(stderr, "[LinkedFolders] Skipping {}: its name reads the same as another file's once made valid text\n",
             path_text(path));
  return false;
}

std::string list_failure(const fs::path& folder, int error) {
  return fmt::format("Failed to list folder {}: {}", path_text(folder), std::strerror(error));
}

// A folder gone, swapped for a file or a link, or closed to us is no part of
// the tree to walk.
bool skipped_open_error(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES || error == EPERM;
}

struct ScanContext {
  fs::path root;
  fs::path canonical_root;
  std::unordered_set<std::string> extensions;  // dots stripped, lower-cased
  util::GlobSet ignore;
  std::uint64_t max_file_size = 0;
  std::unordered_map<std::string, DiskFile> disk;
  std::unordered_set<std::string> seen;
  AppFolders app = AppFolders::current();
  // A folder that could not be listed in full: its files are not known to be
  // gone, so the sync must not drop their rows.
  std::optional<std::string> failure;
};

void scan_linked_folder_files(ScanContext& ctx, const fs::path& directory, int depth) {
  if (depth > MAX_DEPTH || ctx.failure) return;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    if (depth == 0 || !skipped_open_error(ec.value())) ctx.failure = list_failure(directory, ec.value());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ctx.failure = list_failure(directory, ec.value());
      return;
    }
    const fs::path& path = it->path();
    std::string relative = path_text(path.lexically_relative(ctx.root).generic_string());
    if (relative.empty() || relative == ".") continue;
    if (ignored_below_root(ctx.ignore, relative)) continue;
    // Protected places are never indexed, and a link counts by where it leads.
    if (is_protected_location(relative)) continue;
    std::error_code link_ec;
    bool link = it->is_symlink(link_ec);
    if (link && !admitted_target(path, relative, ctx.canonical_root)) continue;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // A link to a folder is never entered: a link to "." or an ancestor
      // would repeat the tree without end.
      if (link || path.filename().string().starts_with('.')) continue;
      if (ctx.app.is_one(info.st_dev, info.st_ino)) continue;
      scan_linked_folder_files(ctx, path, depth + 1);
    } else if (S_ISREG(info.st_mode)) {
      std::string extension = util::to_lower_unicode(extension_of(path_text(path.filename())));
      if (!ctx.extensions.empty() && !ctx.extensions.contains(extension)) continue;
      // Of two names alike once escaped, the one that holds the escape as
      // text is the one the name leads back to; the listing here is in no
      // set order, so it replaces the other whichever came first.
      const bool as_named = path.lexically_relative(ctx.root).generic_string() == relative;
      if (!first_with_key(ctx.seen, relative, path) && !as_named) continue;
      const auto size = static_cast<std::uint64_t>(info.st_size);
      ctx.disk[relative] = DiskFile{mtime_ms_of(info), size, path, size > ctx.max_file_size};
    }
  }
}

struct SyncText {
  std::string text;  // empty when unreadable or not UTF-8
  std::string digest;
  std::string preview;
};

SyncText read_sync_text(const fs::path& path, std::uint64_t max_bytes) {
  SyncText out;
  auto bytes = read_file_bytes(path, max_bytes);
  if (bytes && util::is_valid_utf8(*bytes)) out.text = std::move(*bytes);
  out.digest = util::blake3_hex(out.text);
  out.preview = first_chars(out.text);
  return out;
}

// A row that cannot be written because its folder was unlinked meanwhile
// says so, rather than the constraint's own words.
std::string folder_gone_or(const std::string& folder_id, database::Connection& db, std::string error) {
  auto still = linked_folder_get(db, folder_id);
  if (still && !*still) return linked_folder_not_found_text(folder_id);
  return error;
}

}  // namespace

namespace {

// The names in the open folder `dir`, sorted; the descriptor stays open.
TextResult<std::vector<std::string>> list_names(int dir, const fs::path& folder) {
  int own = ::dup(dir);
  if (own < 0) return std::unexpected(list_failure(folder, errno));
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    int error = errno;
    ::close(own);
    return std::unexpected(list_failure(folder, error));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int error = errno;
  ::closedir(listing);
  if (error != 0) return std::unexpected(list_failure(folder, error));
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the open folder `dir`; false in `*go_on` once `visit` asked to stop.
TextResult<void> walk_open_folder(int dir, const fs::path& folder, int depth, int max_depth, const AppFolders& app,
                                  const std::function<bool(const WalkEntry&)>& visit, bool* go_on) {
  auto names = list_names(dir, folder);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    WalkEntry entry;
    entry.path = folder / name;
    entry.depth = depth;
    // Gone since the listing: skipped.
    if (::fstatat(dir, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.link = S_ISLNK(entry.info.st_mode);
    // The app's own folders are neither shown nor entered.
    if (S_ISDIR(entry.info.st_mode) && app.is_one(entry.info.st_dev, entry.info.st_ino)) continue;
    if (entry.link) entry.target_ok = ::fstatat(dir, name.c_str(), &entry.target, 0) == 0;
    if (!visit(entry)) {
      *go_on = false;
      return {};
    }
    if (entry.link || !S_ISDIR(entry.info.st_mode) || depth + 1 >= max_depth) continue;
    util::Fd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) {
      if (skipped_open_error(errno)) continue;
      return std::unexpected(list_failure(entry.path, errno));
    }
    auto walked = walk_open_folder(inner.get(), entry.path, depth + 1, max_depth, app, visit, go_on);
    if (!walked || !*go_on) return walked;
  }
  return {};
}

// A file the walk found for the index, with what stat said of it.
struct IndexCandidate {
  fs::path path;
  std::string relative;
  std::string file_name;
  std::string extension;
  struct stat info {};
};

}  // namespace

TextResult<void> walk_folder_tree(const fs::path& root, int max_depth,
                                  const std::function<bool(const WalkEntry&)>& visit) {
  util::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(list_failure(root, errno));
  const auto app = AppFolders::current();
  std::error_code ec;
  if (auto resolved = fs::canonical(root, ec); !ec && app.hold(resolved)) return {};  // nothing in it is the user's
  bool go_on = true;
  return walk_open_folder(dir.get(), root, 0, max_depth, app, visit, &go_on);
}

TextResult<LinkedFolderIndexProgress> run_linked_folder_index(const std::string& root_path,
                                                              const std::vector<std::string>& ignore_globs,
                                                              const std::vector<std::string>& extensions,
                                                              const std::string& folder_id,
                                                              std::int64_t max_file_size) {
  struct stat root_info {};
  auto root_gone = [&] {
    return ::stat(root_path.c_str(), &root_info) != 0 || !S_ISDIR(root_info.st_mode);
  };
  if (root_gone()) return std::unexpected("Folder root no longer exists: " + root_path);
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root_path, ec);
  if (ec) return std::unexpected("Folder root no longer exists: " + root_path);
  util::GlobSet ignore(ignore_globs);
  std::unordered_set<std::string> wanted;
  for (const auto& e : extensions) wanted.insert(util::to_lower_unicode(e));

  // The walk runs before anything is written: one that cannot finish leaves
  // the old index as it was.
  std::vector<IndexCandidate> found;
  std::unordered_set<std::string> seen;
  const fs::path root(root_path);
  auto walked = walk_folder_tree(root, MAX_DEPTH, [&](const WalkEntry& entry) {
    const struct stat& info = entry.link ? entry.target : entry.info;
    if ((entry.link && !entry.target_ok) || !S_ISREG(info.st_mode)) return true;
    std::string relative = path_text(entry.path.lexically_relative(root));
    if (ignored_below_root(ignore, relative)) return true;
    std::string file_name = path_text(entry.path.filename());
    std::string extension = util::to_lower_unicode(extension_of(file_name));
    if (!wanted.empty() && !wanted.contains(extension)) return true;
    if (is_protected_location(relative)) return true;
    if (entry.link && !admitted_target(entry.path, relative, canonical_root)) return true;
    // In name order a name that holds an escape as text comes first (a
    // backslash sorts below every byte it stands for), and it is the one its
    // key leads back to.
    if (!first_with_key(seen, relative, entry.path)) return true;
    found.push_back(IndexCandidate{entry.path, std::move(relative), std::move(file_name), std::move(extension), info});
    return found.size() < MAX_ROWS;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // A root moved away while the walk ran was listed under its old name: that
  // is no index of the folder.
  if (root_gone()) return std::unexpected("Folder root no longer exists: " + root_path);

  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  // The run commits every second for other writers' sake; copying the log
  // into the database after each commit would add a sync to each, so the
  // log is copied once, when the run has ended.
  (void)db->exec("PRAGMA wal_autocheckpoint = 0");
  std::string now = util::now_rfc3339();
  auto statements = prepare_statements(*db);
  if (!statements) return std::unexpected(statements.error().text());

  Batches batches(*db);
  if (auto b = batches.begin(); !b) return std::unexpected(b.error().text());
  // The old index goes first, texts by their file rows' keys.
  if (auto r = db->execute(
          "DELETE FROM linked_folder_files_fts WHERE rowid IN (SELECT rowid FROM linked_folder_files WHERE "
          "folder_id = ?1)",
          folder_id);
      !r) {
    return std::unexpected(r.error().text());
  }
  if (auto r = db->execute("DELETE FROM linked_folder_files WHERE folder_id = ?1", folder_id); !r) {
    return std::unexpected(r.error().text());
  }

  std::uint64_t rows = 0;
  std::uint64_t total_size = 0;
  std::uint64_t files_read = 0;
  std::uint64_t bytes_read = 0;
  for (const auto& file : found) {
    std::uint64_t size = static_cast<std::uint64_t>(file.info.st_size);
    std::optional<std::string> hash;
    std::optional<std::string> preview;
    std::optional<std::string> bytes;
    bool readable = size <= PER_FILE_READ_CAP && static_cast<std::int64_t>(size) <= max_file_size &&
                    bytes_read + size <= READ_BUDGET;
    if (readable) {
      auto read = util::read_regular_file(file.path, PER_FILE_READ_CAP);
      // Deleted since the walk: no row for a file that is not there.
      if (!read && read.error().missing()) continue;
      if (read) {
        hash = linked_file_content_hash(*read);
        preview = first_chars(util::utf8_lossy(std::string_view(*read).substr(0, PREVIEW_CHARS * 4)));
        ++files_read;
        bytes_read += size;
        bytes = std::move(*read);
      }
    }
    ++rows;
    total_size += size;
    auto inserted = run(statements->insert_file, util::new_uuid_v4(), folder_id, file.relative, file.file_name,
                        file.extension, static_cast<std::int64_t>(size), mtime_ms_of(file.info), hash, preview,
                        hash ? 1 : 0, now);
    if (!inserted) return std::unexpected(folder_gone_or(folder_id, *db, inserted.error().text()));
    if (bytes && util::is_valid_utf8(*bytes)) {
      // A fresh row has no text under its key yet: no delete to run first.
      // A failure is ignored: the file row stands without its text.
      (void)run(statements->insert_text, db->last_insert_rowid(), folder_id, file.relative, file.file_name, *bytes);
    }
    if (auto b = batches.step(); !b) return std::unexpected(b.error().text());
  }
  if (root_gone()) return std::unexpected("Folder root no longer exists: " + root_path);
  auto counted = db->execute(
      "UPDATE linked_folders SET file_count = ?1, total_size = ?2, indexed_count = ?3, last_indexed_at = ?4, "
      "updated_at = ?4 WHERE id = ?5",
      static_cast<std::int64_t>(rows), static_cast<std::int64_t>(total_size), static_cast<std::int64_t>(files_read),
      now, folder_id);
  if (!counted) return std::unexpected(counted.error().text());
  // The folder was unlinked while the walk ran: nothing was indexed for it.
  if (*counted == 0) return std::unexpected(linked_folder_not_found_text(folder_id));
  if (auto c = batches.commit(); !c) return std::unexpected(c.error().text());
  (void)db->exec("PRAGMA wal_checkpoint(PASSIVE)");
  LinkedFolderIndexProgress progress;
  progress.folder_id = folder_id;
  progress.current = rows;
  progress.total = rows;
  return progress;
}

TextResult<LinkedFolderIndexProgress> linked_folder_index(const std::string& folder_id) {
  auto folder = require_linked_folder(folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return run_linked_folder_index(folder->root_path, parse_string_list(folder->ignore_globs),
                                 parse_string_list(folder->extensions), folder_id, folder->max_file_size);
}

TextResult<LinkedFolderSyncResult> run_linked_folder_sync(const std::string& folder_id,
                                                          std::chrono::steady_clock::time_point started) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  auto found = linked_folder_get(*db, folder_id);
  if (!found) return std::unexpected("Folder not found: " + found.error());
  if (!*found) {
    return std::unexpected(
        "Folder not found: " +
        database::DbError::local(database::DbError::Kind::QueryReturnedNoRows, "").text());
  }
  const LinkedFolderRecord& folder = **found;
  struct stat root_info {};
  if (::stat(folder.root_path.c_str(), &root_info) != 0) {
    return std::unexpected("Folder path no longer exists: " + folder.root_path);
  }
  ScanContext ctx;
  ctx.root = folder.root_path;
  std::error_code ec;
  ctx.canonical_root = fs::canonical(ctx.root, ec);
  if (ec) return std::unexpected("Folder path no longer exists: " + folder.root_path);
  for (auto extension : parse_string_list(folder.extensions)) {
    std::string_view e = extension;
    while (e.starts_with('.')) e.remove_prefix(1);
    ctx.extensions.insert(util::to_lower_unicode(e));
  }
  ctx.ignore = util::GlobSet(parse_string_list(folder.ignore_globs));
  ctx.max_file_size = whole_read_limit(static_cast<std::uint64_t>(folder.max_file_size));

  std::unordered_map<std::string, StoredFile> stored;
  {
    auto rows = db->prepare(
        "SELECT rowid, relative_path, mtime_ms, is_indexed FROM linked_folder_files WHERE folder_id = ?1");
    if (!rows) return std::unexpected(rows.error().text());
    if (auto b = rows->bind_all(folder_id); !b) return std::unexpected(b.error().text());
    for (;;) {
      auto step = rows->step();
      if (!step) return std::unexpected(step.error().text());
      if (*step == database::StepResult::Done) break;
      auto rowid = rows->get<std::int64_t>(0);
      auto path = rows->get<std::string>(1);
      auto mtime = rows->get<std::int64_t>(2);
      auto indexed = rows->get<std::int64_t>(3);
      if (!rowid || !path || !mtime || !indexed) {
        return std::unexpected(
            (!rowid ? rowid.error() : !path ? path.error() : !mtime ? mtime.error() : indexed.error()).text());
      }
      stored[*path] = StoredFile{*rowid, *mtime, *indexed != 0};
    }
  }
  // A root inside the app's own folders holds nothing of the user's.
  if (!ctx.app.hold(ctx.canonical_root)) scan_linked_folder_files(ctx, ctx.root, 0);
  // A root moved away while the scan ran was listed only in part: rows for
  // the rest must not be dropped as if their files were gone.
  if (::stat(folder.root_path.c_str(), &root_info) != 0 || !S_ISDIR(root_info.st_mode)) {
    return std::unexpected("Folder path no longer exists: " + folder.root_path);
  }
  if (ctx.failure) return std::unexpected(std::move(*ctx.failure));

  auto statements = prepare_statements(*db);
  if (!statements) return std::unexpected(statements.error().text());
  LinkedFolderSyncResult result;
  result.folder_id = folder_id;
  Batches batches(*db);
  if (auto b = batches.begin(); !b) return std::unexpected(b.error().text());
  for (const auto& [relative, file] : stored) {
    if (ctx.disk.contains(relative)) continue;
    (void)run(statements->delete_text, file.rowid);
    if (auto r = run(statements->delete_file, file.rowid); !r) return std::unexpected(r.error().text());
    ++result.files_removed;
    if (auto b = batches.step(); !b) return std::unexpected(b.error().text());
  }
  std::string now = util::now_rfc3339();
  std::uint64_t total_size = 0;
  for (const auto& [relative, file] : ctx.disk) {
    total_size += file.size;
    auto known = stored.find(relative);
    // A row the full index left unread (its read budget ran out) is read now,
    // or it would stay without content for good.
    const bool unchanged = known != stored.end() && known->second.mtime_ms == file.mtime_ms;
    if (unchanged && (known->second.indexed || file.over_size)) continue;
    const fs::path& path = file.path;
    std::optional<SyncText> text;
    if (!file.over_size) text = read_sync_text(path, ctx.max_file_size);
    std::optional<std::string> digest, preview;
    if (text) {
      digest = text->digest;
      preview = text->preview;
    }
    const std::int64_t indexed = text ? 1 : 0;
    std::string file_name = path_text(path.filename());
    std::int64_t rowid = 0;
    if (known != stored.end()) {
      rowid = known->second.rowid;
      auto r = run(statements->update_file, static_cast<std::int64_t>(file.size), file.mtime_ms, digest, preview,
                   now, rowid, indexed);
      if (!r) return std::unexpected(r.error().text());
      ++result.files_updated;
    } else {
      auto r = run(statements->insert_file, util::new_uuid_v4(), folder_id, relative, file_name,
                   extension_of(file_name), static_cast<std::int64_t>(file.size), file.mtime_ms, digest, preview,
                   indexed, now);
      if (!r) return std::unexpected(r.error().text());
      rowid = db->last_insert_rowid();
      ++result.files_added;
    }
    if (text) {
      put_text(*statements, rowid, folder_id, relative, file_name, text->text);
    } else {
      (void)run(statements->delete_text, rowid);
    }
    if (auto b = batches.step(); !b) return std::unexpected(b.error().text());
  }
  result.total_files = ctx.disk.size();
  const auto within_limit =
      std::count_if(ctx.disk.begin(), ctx.disk.end(), [](const auto& entry) { return !entry.second.over_size; });
  if (auto r = db->execute(
          "UPDATE linked_folders SET file_count = ?1, total_size = ?2, indexed_count = ?5, last_indexed_at = ?3, "
          "updated_at = ?3 WHERE id = ?4",
          static_cast<std::int64_t>(result.total_files), static_cast<std::int64_t>(total_size), now, folder_id,
          static_cast<std::int64_t>(within_limit));
      !r) {
    return std::unexpected(r.error().text());
  }
  if (auto c = batches.commit(); !c) return std::unexpected(c.error().text());
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return result;
}

TextResult<bool> run_linked_folder_sync_file(const std::string& folder_id, const std::string& relative_path) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  struct RootAndLimit {
    std::string root;
    std::int64_t max_file_size = 0;
  };
  auto folder_row = db->query_row(
      "SELECT root_path, max_file_size FROM linked_folders WHERE id = ?1",
      [](const Statement& row) -> DbResult<RootAndLimit> {
        auto root = row.get<std::string>(0);
        if (!root) return std::unexpected(root.error());
        auto limit = row.get<std::int64_t>(1);
        if (!limit) return std::unexpected(limit.error());
        return RootAndLimit{std::move(*root), *limit};
      },
      folder_id);
  if (!folder_row) return std::unexpected("Folder not found: " + folder_row.error().text());
  const std::string* root_path = &folder_row->root;
  fs::path joined = disk_path(*root_path, relative_path);
  std::string now = util::now_rfc3339();
  auto statements = prepare_statements(*db);
  if (!statements) return std::unexpected(statements.error().text());
  auto lookup = [&]() -> std::optional<std::int64_t> {
    auto row = db->query_row("SELECT rowid FROM linked_folder_files WHERE folder_id = ?1 AND relative_path = ?2",
                             [](const Statement& r) { return r.get<std::int64_t>(0); }, folder_id, relative_path);
    if (!row) return std::nullopt;
    return *row;
  };

  struct stat info {};
  if (::stat(joined.c_str(), &info) != 0) {
    auto tx = database::Transaction::begin(*db, database::TransactionMode::Immediate);
    if (!tx) return std::unexpected(tx.error().text());
    if (auto rowid = lookup()) (void)run(statements->delete_text, *rowid);
    if (auto r = db->execute("DELETE FROM linked_folder_files WHERE folder_id = ?1 AND relative_path = ?2", folder_id,
                             relative_path);
        !r) {
      return std::unexpected(r.error().text());
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().text());
    return false;
  }
  auto target = resolve_linked_file_path(*root_path, relative_path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto canonical_root = canonicalize(*root_path, "Failed to canonicalize folder root: ");
  if (!canonical_root) return std::unexpected(std::move(canonical_root.error()));
  if (is_protected_target(relative_path, *target, *canonical_root)) {
    return std::unexpected(std::string(READ_PROTECTED_TEXT));
  }
  std::string file_name = path_text(joined.filename());
  // The folder's maximum size holds here too: one huge file must not be
  // read whole into memory and the full-text table.
  auto bytes = read_file_bytes(*target, whole_read_limit(folder_row->max_file_size));
  if (!bytes) return std::unexpected("Failed to read file: " + bytes.error());
  if (!util::is_valid_utf8(*bytes)) return std::unexpected("Failed to read file: stream did not contain valid UTF-8");
  if (::stat(target->c_str(), &info) != 0) {
    return std::unexpected("Failed to get metadata: " + std::string(std::strerror(errno)));
  }
  std::string digest = util::blake3_hex(*bytes);
  std::string preview = first_chars(*bytes);

  auto tx = database::Transaction::begin(*db, database::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error().text());
  std::int64_t rowid = 0;
  if (auto existing = lookup()) {
    rowid = *existing;
    auto r = run(statements->update_file, static_cast<std::int64_t>(info.st_size), mtime_ms_of(info), digest, preview,
                 now, rowid, std::int64_t{1});
    if (!r) return std::unexpected(r.error().text());
    put_text(*statements, rowid, folder_id, relative_path, file_name, *bytes);
  } else {
    auto r = run(statements->insert_file, util::new_uuid_v4(), folder_id, relative_path, file_name,
                 extension_of(file_name), static_cast<std::int64_t>(info.st_size), mtime_ms_of(info), digest, preview,
                 1, now);
    if (!r) return std::unexpected(r.error().text());
    rowid = db->last_insert_rowid();
    put_text(*statements, rowid, folder_id, relative_path, file_name, *bytes);
    (void)db->execute(
        "UPDATE linked_folders SET file_count = file_count + 1, indexed_count = indexed_count + 1, updated_at = ?1 "
        "WHERE id = ?2",
        now, folder_id);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error().text());
  return true;
}

}  // namespace zarvo::commands::linked_folders
