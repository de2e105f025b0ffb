/*
 * Measures a directory before it is linked, then stores, changes, lists and deletes the rows that
 * describe linked folders. The preflight scan reads only the disk and hands its findings back,
 * while creation writes a folder row whose file counts start at zero. The listings read file rows
 * that nothing here inserts, so they come back empty for a folder that was just created. Deletion
 * clears a folder's full-text rows, file rows and own row together. Database failures reach the
 * caller as plain text, and apart from creation and one listing overload the functions work on a
 * connection the caller supplies.
 */
#include "commands/linked_folders/folder_management.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/linked_folders/app_folders.h"
#include "util/glob.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::commands::linked_folders {

namespace fs = std::filesystem;

namespace {

// Counted in levels where the root's own entries are level 1, so a file in the tenth level is
// counted and anything deeper is not.
constexpr std::size_t PREFLIGHT_MAX_DEPTH = 10;
// 2 MiB for a single file; a file of exactly this size still counts as indexable.
constexpr std::uint64_t INDEXABLE_FILE_SIZE = 2'097'152;
// 100 MiB for the sum of the files counted as indexable.
constexpr std::uint64_t INDEXABLE_TOTAL = 104'857'600;
constexpr std::uint64_t PREFLIGHT_FILE_LIMIT = 5000;
constexpr std::size_t SAMPLE_FILES = 10;
// 500 MiB; the size warning needs a total above this, not equal to it.
constexpr std::uint64_t LARGE_FOLDER_BYTES = 524'288'000;

const std::vector<std::string> DEFAULT_CUSTOM_EXTENSIONS{"md", "txt", "json", "yaml"};
const std::vector<std::string> DEFAULT_OBSIDIAN_EXTENSIONS{"md", "txt", "canvas"};
const std::vector<std::string> DEFAULT_CUSTOM_IGNORE_GLOBS{"**/.git/**", "**/node_modules/**", "**/.DS_Store"};
const std::vector<std::string> DEFAULT_OBSIDIAN_IGNORE_GLOBS{
    "**/.git/**", "**/.obsidian/plugins/**", "**/.obsidian/themes/**", "**/node_modules/**",
    "**/.trash/**", "**/.DS_Store", "**/Thumbs.db"};

// Uses stat rather than lstat, so a link leading to a directory passes; a missing path or a
// dangling link gives false.
bool is_directory_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Problems with the path itself go into `errors` and leave the result at its defaults. Once the
// path is known to be a directory, whatever else is found only adds to `warnings`. An absent list
// of extensions or globs selects the defaults for the detected folder type, whereas a list that is
// present but empty is taken literally and filters nothing.
LinkedFolderPreflightResult scan_folder_for_preflight(const std::string& directory_path,
                                                      const std::optional<std::vector<std::string>>& extensions,
                                                      const std::optional<std::vector<std::string>>& ignore_globs) {
  LinkedFolderPreflightResult result;
  struct stat info {};
  if (::stat(directory_path.c_str(), &info) != 0) {
    result.errors.push_back("Directory does not exist: " + directory_path);
    return result;
  }
  if (!S_ISDIR(info.st_mode)) {
    result.errors.push_back("Path is not a directory: " + directory_path);
    return result;
  }
  result.is_valid = true;
  // Decided before the filters are built, because both default lists depend on it.
  bool obsidian = is_directory_followed(fs::path(directory_path) / ".obsidian");
  result.folder_type = obsidian ? "obsidian" : "custom";
  util::GlobSet ignore(ignore_globs ? *ignore_globs
                                    : (obsidian ? DEFAULT_OBSIDIAN_IGNORE_GLOBS : DEFAULT_CUSTOM_IGNORE_GLOBS));
  // Both this set and each file's extension are lower-cased, so "MD" in the list also finds
  // "notes.md".
  std::unordered_set<std::string> wanted;
  for (const auto& e : extensions ? *extensions : (obsidian ? DEFAULT_OBSIDIAN_EXTENSIONS : DEFAULT_CUSTOM_EXTENSIONS)) {
    wanted.insert(util::to_lower_unicode(e));
  }

  // Read once for the whole walk; folders are then compared by device and inode, so it doesn't
  // matter by which path one is reached.
  const auto app = AppFolders::current();
  std::error_code ec;
  // Without the option to follow directory links, the iterator doesn't descend into a linked
  // folder, which also keeps link cycles out of the walk.
  fs::recursive_directory_iterator it(directory_path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (static_cast<std::size_t>(it.depth()) + 1 > PREFLIGHT_MAX_DEPTH) {
      it.disable_recursion_pending();
      continue;
    }
    // Entries at depth() 9 are level 10: they are still examined below, but a folder among them is
    // not entered. This has to happen before the `continue`s further down, which would otherwise
    // let the walk go deeper.
    if (static_cast<std::size_t>(it.depth()) + 1 == PREFLIGHT_MAX_DEPTH) it.disable_recursion_pending();
    const fs::path& path = it->path();
    struct stat entry {};
    // The app's own folders are never indexed, so they count for nothing.
    if (::lstat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) && app.is_one(entry.st_dev, entry.st_ino)) {
      it.disable_recursion_pending();
      continue;
    }
    // The second call overwrites `entry` with what a link leads to, so a link to a regular file is
    // counted with its target's size. Folders drop out here as well, but the iterator still enters
    // them on the next increment.
    if (::stat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
    // Globs are tested against the file's path joined to the given directory, not its relative
    // path. Only files are tested: an ignored folder is still walked, and its files are dropped
    // one by one.
    if (!ignore.empty()) {
      std::string text = path_text(path);
      for (auto& c : text) {
        if (c == '\\') c = '/';
      }
      if (ignore.matches(text)) continue;
    }
    std::string extension = util::to_lower_unicode(extension_of(path_text(path.filename())));
    if (!wanted.empty() && !wanted.contains(extension)) continue;
    ++result.file_count;
    std::uint64_t size = static_cast<std::uint64_t>(entry.st_size);
    result.total_size += size;
    // A file that would overrun the total is passed over without closing the count, so a later,
    // smaller one can still fit. With 104,000,000 bytes taken, a file of 1,000,000 is left out,
    // yet a following one of 500,000 is accepted.
    if (size <= INDEXABLE_FILE_SIZE && result.indexable_size + size <= INDEXABLE_TOTAL) {
      ++result.indexable_count;
      result.indexable_size += size;
    }
    if (result.sample_files.size() < SAMPLE_FILES) {
      result.sample_files.push_back(path_text(path.lexically_relative(directory_path)));
    }
    // The test comes after counting, so the walk stops at file 5,001. In that case the count and
    // sizes in the result cover only the files met so far, not the whole folder.
    if (result.file_count > PREFLIGHT_FILE_LIMIT) {
      result.warnings.push_back(fmt::format(
          "Directory contains more than {} matching files. Only the first {} will be indexed.", PREFLIGHT_FILE_LIMIT,
          PREFLIGHT_FILE_LIMIT));
      break;
    }
  }
  if (result.total_size > LARGE_FOLDER_BYTES) {
    result.warnings.push_back(fmt::format("Total size is {:.1f} MB. Large folders may take longer to index.",
                                          static_cast<double>(result.total_size) / 1048576.0));
  }
  if (result.file_count == 0) {
    result.warnings.push_back("No matching files found. The folder will be linked but is currently empty.");
  }
  return result;
}

// Resolves the path, inserts the row and returns a record built from the same values, without
// reading the row back. The id is the caller's choice.
TextResult<LinkedFolderRecord> linked_folder_create(const NewLinkedFolder& folder) {
  if (!is_directory_followed(folder.root_path)) return std::unexpected("Invalid folder path: " + folder.root_path);
  std::error_code ec;
  // Links and ".." are resolved before storing, so the row holds the real location even if a link
  // in the given path is later pointed elsewhere.
  auto canonical = fs::canonical(folder.root_path, ec);
  if (ec) return std::unexpected("Failed to canonicalize folder path: " + ec.message());
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  LinkedFolderRecord record;
  record.id = folder.id;
  record.name = folder.name;
  record.root_path = path_text(canonical);
  record.folder_type = folder.folder_type;
  record.allow_write = folder.allow_write;
  record.extensions = to_json_string_list(folder.extensions);
  record.ignore_globs = to_json_string_list(folder.ignore_globs);
  record.max_file_size = folder.max_file_size;
  record.assigned_to = "[]";
  record.created_at = util::now_rfc3339();
  record.updated_at = record.created_at;
  // The zero counts, the NULL description and the empty assignment are literals in the statement;
  // ?9 fills both time columns, so a new row has equal creation and update times.
  auto inserted = db->execute(
      "INSERT INTO linked_folders (id, name, description, root_path, folder_type, allow_write, extensions, "
      "ignore_globs, max_file_size, file_count, total_size, indexed_count, last_indexed_at, assigned_to, "
      "created_at, updated_at) VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, 0, 0, 0, NULL, '[]', ?9, ?9)",
      record.id, record.name, record.root_path, record.folder_type, record.allow_write ? 1 : 0, record.extensions,
      record.ignore_globs, record.max_file_size, record.created_at);
  if (!inserted) return std::unexpected("Failed to create linked folder: " + inserted.error().text());
  return record;
}

// The lambda may run more than once, so each attempt opens its own transaction and keeps no state
// from the last. An id that matches no row deletes nothing and still succeeds.
TextResult<void> linked_folder_delete(database::Connection& db, const std::string& folder_id) {
  // One transaction: the folder never outlives its full-text rows, and a
  // failure leaves everything in place.
  auto done = database::retry_on_busy([&]() -> database::DbResult<void> {
    // Immediate mode takes the write lock up front, so contention with another writer shows at the
    // start rather than between the deletes.
    auto tx = database::Transaction::begin(db, database::TransactionMode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    // Must run before the file rows are deleted: the subquery takes its rowids from them, and
    // would find none afterwards.
    if (auto r = db.execute(
            "DELETE FROM linked_folder_files_fts WHERE rowid IN (SELECT rowid FROM linked_folder_files WHERE "
            "folder_id = ?1)",
            folder_id);
        !r) {
      return std::unexpected(r.error());
    }
    // Rows whose file row went missing are found by their folder column.
    if (auto r = db.execute("DELETE FROM linked_folder_files_fts WHERE folder_id = ?1", folder_id); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = db.execute("DELETE FROM linked_folder_files WHERE folder_id = ?1", folder_id); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = db.execute("DELETE FROM linked_folders WHERE id = ?1", folder_id); !r) {
      return std::unexpected(r.error());
    }
    return tx->commit();
  });
  if (!done) return std::unexpected(done.error().text());
  return {};
}

TextResult<void> linked_folder_update_write_permission(database::Connection& db, const std::string& folder_id,
                                                       bool allow_write) {
  auto r = db.execute("UPDATE linked_folders SET allow_write = ?1, updated_at = ?2 WHERE id = ?3",
                      allow_write ? 1 : 0, util::now_rfc3339(), folder_id);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

TextResult<void> linked_folder_update_assignment(database::Connection& db, const std::string& folder_id,
                                                 const std::vector<std::string>& assigned_to) {
  auto r = db.execute("UPDATE linked_folders SET assigned_to = ?1, updated_at = ?2 WHERE id = ?3",
                      to_json_string_list(assigned_to), util::now_rfc3339(), folder_id);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

// An absent field is left as it is. A blank name is refused, but a blank description clears the
// column to NULL. With neither field given, nothing is written and the update time stays
// unchanged.
TextResult<void> linked_folder_update_info(database::Connection& db, const std::string& folder_id,
                                           const std::optional<std::string>& name,
                                           const std::optional<std::string>& description) {
  if (name && util::trim_unicode(*name).empty()) return std::unexpected("Name cannot be empty");
  if (!name && !description) return {};
  std::string now = util::now_rfc3339();
  std::optional<std::string> stored_description;
  if (description && !util::trim_unicode(*description).empty()) stored_description = description;
  database::DbResult<int> r;
  // The placeholders here are unnumbered and bind in order, so the arguments must follow the order
  // of the columns in each statement.
  if (name && description) {
    r = db.execute("UPDATE linked_folders SET name = ?, description = ?, updated_at = ? WHERE id = ?", *name,
                   stored_description, now, folder_id);
  } else if (name) {
    r = db.execute("UPDATE linked_folders SET name = ?, updated_at = ? WHERE id = ?", *name, now, folder_id);
  } else {
    r = db.execute("UPDATE linked_folders SET description = ?, updated_at = ? WHERE id = ?", stored_description, now,
                   folder_id);
  }
  if (!r) return std::unexpected(r.error().text());
  return {};
}

// Returns one page ordered by relative path, together with the count of all rows matching the same
// filter.
TextResult<LinkedFolderFilePage> linked_folder_list_files(database::Connection& db, const std::string& folder_id,
                                                          const std::optional<std::string>& path_prefix,
                                                          std::optional<std::uint64_t> limit,
                                                          std::optional<std::uint64_t> offset) {
  LinkedFolderFilePage page;
  page.limit = static_cast<std::int64_t>(std::min(limit.value_or(LIST_FILES_DEFAULT_LIMIT), LIST_FILES_MAX_LIMIT));
  // Capped before the cast, since a larger unsigned value would turn negative as a signed one.
  page.offset = static_cast<std::int64_t>(
      std::min<std::uint64_t>(offset.value_or(0), static_cast<std::uint64_t>(INT64_MAX)));
  auto count = [](const database::Statement& row) { return row.get<std::int64_t>(0); };
  // The prefix is a LIKE pattern as given: "%" and "_" act as wildcards.
  std::optional<std::string> pattern;
  if (path_prefix) pattern = *path_prefix + "%";
  auto total = pattern ? db.query_row("SELECT COUNT(*) FROM linked_folder_files WHERE folder_id = ?1 AND "
                                      "relative_path LIKE ?2",
                                      count, folder_id, *pattern)
                       : db.query_row("SELECT COUNT(*) FROM linked_folder_files WHERE folder_id = ?1", count, folder_id);
  // The numbers shift with the filter: with a prefix it is ?2, and limit and offset are ?3 and ?4;
  // without one they are ?2 and ?3. The bind calls below must keep to the same order.
  auto rows = db.prepare(fmt::format("SELECT {} FROM linked_folder_files WHERE folder_id = ?1 {} ORDER BY "
                                     "relative_path LIMIT ?{} OFFSET ?{}",
                                     FILE_COLUMNS, pattern ? "AND relative_path LIKE ?2" : "", pattern ? 3 : 2,
                                     pattern ? 4 : 3));
  if (rows) {
    auto bound = pattern ? rows->bind_all(folder_id, *pattern, page.limit, page.offset)
                         : rows->bind_all(folder_id, page.limit, page.offset);
    if (!bound) return std::unexpected(bound.error().text());
  }
  if (!total) return std::unexpected(total.error().text());
  if (!rows) return std::unexpected(rows.error().text());
  for (;;) {
    auto step = rows->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) break;
    auto file = file_from_row(*rows);
    if (!file) return std::unexpected(file.error().text());
    page.files.push_back(std::move(*file));
  }
  page.total_count = *total;
  // With offset 100, 50 rows read and 180 in total, 150 < 180 means more remain. An offset past
  // the end reads no rows, so the sum stays at the offset and the answer is false.
  page.has_more = page.offset + static_cast<std::int64_t>(page.files.size()) < page.total_count;
  return page;
}

// Opens a connection for this one call and passes the work to the overload above.
TextResult<LinkedFolderFilePage> linked_folder_list_files(const std::string& folder_id,
                                                          const std::optional<std::string>& path_prefix,
                                                          std::optional<std::uint64_t> limit,
                                                          std::optional<std::uint64_t> offset) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  return linked_folder_list_files(*db, folder_id, path_prefix, limit, offset);
}

// Folders have no rows of their own; they are derived from the file paths, so a folder without
// listed files does not appear.
TextResult<LinkedFolderFolderList> linked_folder_list_folders(database::Connection& db, const std::string& folder_id) {
  auto rows = db.prepare("SELECT relative_path FROM linked_folder_files WHERE folder_id = ?1 ORDER BY relative_path");
  if (!rows) return std::unexpected(rows.error().text());
  if (auto b = rows->bind_all(folder_id); !b) return std::unexpected(b.error().text());
  // The set drops repeats, as many files share a parent, and keeps the result sorted.
  std::set<std::string> folders;
  bool root_files = false;
  LinkedFolderFolderList list;
  for (;;) {
    auto step = rows->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) break;
    auto path = rows->get<std::string>(0);
    if (!path) continue;
    ++list.total_files;
    auto last = path->rfind('/');
    if (last == std::string::npos) {
      root_files = true;
      continue;
    }
    std::string prefix;
    // Keeps the trailing slash and cuts off the file name. "a/b/c.md" leaves "a/b/", from which
    // the loop adds "a/" and then "a/b/", so parents holding no files directly are listed too.
    std::string_view dirs(path->data(), last + 1);
    std::size_t start = 0;
    while (start < dirs.size()) {
      auto slash = dirs.find('/', start);
      if (slash == std::string_view::npos) slash = dirs.size();
      // An empty segment, from a leading or doubled slash, adds no folder.
      if (slash > start) {
        prefix.append(dirs.substr(start, slash - start));
        prefix += '/';
        folders.insert(prefix);
      }
      start = slash + 1;
    }
  }
  list.folders.assign(folders.begin(), folders.end());
  // The marker goes in front of the sorted names, and only when there are real folders beside it;
  // if all files lie in the root, the list stays empty.
  if (root_files && !list.folders.empty()) list.folders.insert(list.folders.begin(), "(root files)");
  return list;
}

}  // namespace zarvo::commands::linked_folders
