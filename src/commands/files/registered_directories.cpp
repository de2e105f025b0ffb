/*
 * Two separate jobs: keeping the rows of registered folders, and listing the files of one folder.
 * Each row function runs a single SQL statement on the connection it is given and passes a
 * database failure on as text. The scan checks its root, walks it with an explicit stack of open
 * folders and hands files to scan_entry, which filters them and builds the entries. The scan does
 * not touch the database; storing its totals takes a separate call of update_directory_scan_stats.
 */
#include "commands/files/registered_directories.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "commands/files/external_files.h"
#include "commands/files/mime_types.h"
#include "database/sqlite.h"
#include "util/glob.h"
#include "util/text.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

TextResult<DirectoryRecord> insert_directory(database::Connection& db, const NewDirectory& d) {
  // Filled by position, so the values must follow the order of DirectoryRecord's fields. The same
  // record is returned after the insert, not read back from the table.
  DirectoryRecord record{d.id, d.directory_path, d.recursive, d.extensions, d.ignore_globs, util::now_rfc3339(),
                         std::nullopt, 0};
  auto inserted = db.execute(
      "INSERT INTO directories (id, directory_path, recursive, extensions, ignore_globs, created_at, last_scan_at, "
      "file_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      record.id, record.directory_path, std::int64_t{record.recursive ? 1 : 0}, record.extensions, record.ignore_globs,
      record.created_at, record.last_scan_at, record.file_count);
  if (!inserted) return std::unexpected(inserted.error().text());
  return record;
}

// One unreadable row fails the whole list. Rows sort by the text of created_at, so newest first
// holds while the stamps share one format and offset.
TextResult<std::vector<DirectoryRecord>> list_directories(database::Connection& db) {
  auto statement = db.prepare(
      "SELECT id, directory_path, recursive, extensions, ignore_globs, created_at, last_scan_at, file_count "
      "FROM directories ORDER BY created_at DESC");
  if (!statement) return std::unexpected(statement.error().text());
  std::vector<DirectoryRecord> records;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) break;
    DirectoryRecord r;
    std::string error;
    // Keeps the first column error and lets the remaining reads go on, so one check after them
    // rejects the row. The column indices follow the SELECT list; change both together.
    auto take = [&]<class T>(database::DbResult<T> value, T& out) {
      if (!value) {
        if (error.empty()) error = value.error().text();
      } else {
        out = std::move(*value);
      }
    };
    std::int64_t recursive = 0;
    take(statement->get<std::string>(0), r.id);
    take(statement->get<std::string>(1), r.directory_path);
    take(statement->get<std::int64_t>(2), recursive);
    take(statement->get<std::string>(3), r.extensions);
    take(statement->get<std::optional<std::string>>(4), r.ignore_globs);
    take(statement->get<std::string>(5), r.created_at);
    take(statement->get<std::optional<std::string>>(6), r.last_scan_at);
    take(statement->get<std::int64_t>(7), r.file_count);
    if (!error.empty()) return std::unexpected(error);
    r.recursive = recursive != 0;
    records.push_back(std::move(r));
  }
  return records;
}

// The number of rows changed is not looked at, so an id without a row is not reported.
TextResult<void> update_directory_scan_stats(database::Connection& db, const std::string& id,
                                             const std::string& last_scan_at, std::int64_t file_count) {
  auto done = db.execute("UPDATE directories SET last_scan_at = ?1, file_count = ?2 WHERE id = ?3", last_scan_at,
                         file_count, id);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

TextResult<void> delete_directory_row(database::Connection& db, const std::string& id) {
  auto done = db.execute("DELETE FROM directories WHERE id = ?1", id);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

namespace {

// Whole seconds, no fraction; before 1970 (or unreadable) the current time.
std::string modified_text(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return util::now_rfc3339();
  return util::to_rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)));
}

std::string text_of(const fs::path& path) { return util::utf8_lossy(path.native()); }

// One file of the walk turned into its entry, or nothing when it is dropped.
std::optional<DirectoryScanEntry> scan_entry(const fs::path& walked, const ScanOptions& options,
                                             const util::GlobSet* ignore, const std::set<std::string>& extensions) {
  struct stat st {};
  // stat follows links: a link to a regular file is kept with its target's size and time, whatever
  // follow_symlinks says, while broken links and devices drop out.
  if (::stat(walked.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string walked_text = text_of(walked);
  // Patterns are matched against the whole walked path, root included. Folders are not tested, so
  // the walk still enters an ignored folder and drops its files one by one.
  if (ignore && ignore->matches(walked_text)) return std::nullopt;
  std::string name = walked.filename().native();
  std::string extension = path_extension(name).value_or("");
  // With a filter set, files without an extension are dropped too. The extension has no dot, so
  // the filter "PDF" takes report.Pdf but ".pdf" matches nothing.
  if (!extensions.empty() && (extension.empty() || !extensions.contains(util::to_lower_unicode(extension))))
    return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (options.max_file_size && size > *options.max_file_size) return std::nullopt;

  DirectoryScanEntry entry;
  std::error_code ec;
  fs::path canonical = fs::canonical(walked, ec);
  entry.absolute_path = ec ? walked_text : text_of(canonical);
  fs::path relative = walked.lexically_relative(options.directory_path);
  entry.relative_path = relative.empty() ? walked_text : text_of(relative);
  entry.file_name = util::utf8_lossy(name);
  entry.extension = util::utf8_lossy(extension);
  entry.size = size;
  entry.modified_at = modified_text(st);
  auto mime = util::is_valid_utf8(extension) && !extension.empty() ? mime_type_for_extension(extension) : std::nullopt;
  entry.mime_type = mime ? std::string(*mime) : std::string("application/octet-stream");
  // A file of exactly 10,000,000 bytes is not hashed. A failed read leaves the hash unset but
  // keeps the entry.
  if (size < SCAN_HASH_LIMIT) {
    if (auto bytes = read_whole_file(walked)) entry.content_hash = file_content_hash(*bytes);
  }
  return entry;
}

// Both numbers are the limit, because the walk stops there and the true total is unknown.
std::string limit_text() {
  return fmt::format(
      "Scan limit reached: Found {} files (maximum: {}). Please select a smaller directory or use ignore patterns to "
      "exclude more files.",
      SCAN_FILE_LIMIT, SCAN_FILE_LIMIT);
}

}  // namespace

TextResult<std::vector<DirectoryScanEntry>> scan_directory_files(const ScanOptions& options) {
  const std::string& root = options.directory_path;
  struct stat root_stat {};
  // c_str() ends at the first NUL, so a path holding one would be checked as a different, shorter
  // path.
  if (root.find('\0') != std::string::npos || ::stat(root.c_str(), &root_stat) != 0)
    return std::unexpected("Directory does not exist: " + root);
  if (!S_ISDIR(root_stat.st_mode)) return std::unexpected("Path is not a directory: " + root);

  std::optional<util::GlobSet> ignore;
  if (options.ignore_globs) ignore.emplace(*options.ignore_globs);  // patterns that do not compile drop out
  std::set<std::string> extensions;
  for (const auto& e : options.extensions) extensions.insert(util::to_lower_unicode(e));

  // Entries directly in the root have depth 1, so a non-recursive scan is a walk of depth 1
  // whatever max_depth says. A recursive scan with max_depth 0 never opens the root and returns an
  // empty list.
  std::uint64_t max_depth = !options.recursive ? 1 : options.max_depth.value_or(UINT32_MAX);
  std::vector<DirectoryScanEntry> taken;
  // Depth first, each folder before its contents, in the order the system
  // lists them. The folders on the current path guard against link loops,
  // and a link is not followed into a folder already walked: links that
  // fan out to the same folders (two links in each folder to the next) would
  // otherwise walk it once for every path leading there, which doubles with
  // each level and never ends.
  struct Level {
    fs::directory_iterator it;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Level> stack;
  std::set<std::pair<dev_t, ino_t>> walked_folders;
  auto enter = [&](const fs::path& dir, const struct stat& st, bool through_link) {
    for (const auto& level : stack)
      if (level.dev == st.st_dev && level.ino == st.st_ino) return;
    // The insert runs for real folders too, so a later link finds them recorded. A real folder is
    // entered even if a link got there first; its files are then listed under both relative paths.
    if (!walked_folders.insert({st.st_dev, st.st_ino}).second && through_link) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened, even the root, is passed over without an error.
    if (!ec) stack.push_back({std::move(it), st.st_dev, st.st_ino});
  };
  if (max_depth >= 1) enter(root, root_stat, false);
  while (!stack.empty()) {
    auto& level = stack.back();
    if (level.it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // Copy the path and advance the iterator before enter can run: increment changes the entry,
    // and a push onto the stack may move its elements and leave level dangling.
    fs::path walked = level.it->path();
    std::error_code ec;
    level.it.increment(ec);
    if (ec) level.it = fs::directory_iterator();  // an unreadable rest of a folder is skipped
    struct stat lst {};
    if (::lstat(walked.c_str(), &lst) != 0) continue;  // vanished: skipped
    // Checked on the next entry of any kind: a walk that ends on the last
    // file allowed succeeds.
    if (taken.size() >= SCAN_FILE_LIMIT) return std::unexpected(limit_text());
    // The stack height is the depth of this entry. With max_depth 2, a folder in the root (depth
    // 1) is entered and its files are listed, but its subfolders (depth 2) are not entered.
    std::size_t depth = stack.size();
    if (S_ISDIR(lst.st_mode) || (S_ISLNK(lst.st_mode) && options.follow_symlinks)) {
      struct stat st {};
      if (::stat(walked.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (depth < max_depth) enter(walked, st, S_ISLNK(lst.st_mode));
        continue;
      }
    }
    if (auto entry = scan_entry(walked, options, ignore ? &*ignore : nullptr, extensions))
      taken.push_back(std::move(*entry));
  }
  return taken;
}

}  // namespace zarvo::commands::files
