/*
 * Writes and deletes single files below a linked folder, after checking that the file is still the
 * one the caller last saw. The entry points that take a folder id look the folder up, require its
 * write permission and pass its size maximum on; write_linked_file and delete_linked_file then do
 * the work under one process-wide lock, from resolving the path to the change on disk. A dry run
 * passes the path and hash checks and returns before the disk is touched. Writes consult the hash
 * cache filled by reads and renew its entry afterwards. verify_line_match works on lines in memory
 * and takes no lock.
 */
#include "commands/linked_folders/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/path_guards.h"
#include "util/file_access.h"
#include "util/text.h"
#include "util/unified_diff.h"
#include "util/utf8.h"

namespace zarvo::commands::linked_folders {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view POISONED_TEXT = "Linked-folder mutation lock is poisoned";

// The mutation lock: one at a time, process-wide. A holder that ends by an
// exception marks it poisoned for good, as its half-done change cannot be
// trusted.
struct MutationLock {
  std::mutex mutex;
  bool poisoned = false;
};

MutationLock& mutation_lock() {
  static MutationLock lock;
  return lock;
}

// Runs body with the lock held and passes its result on. The result type must be constructible
// from an unexpected string, because the poisoned case returns one. The mutex is not recursive, so
// body must not start another write or delete through this function.
template <class F>
auto under_mutation_lock(F&& body) -> decltype(body()) {
  auto& lock = mutation_lock();
  std::unique_lock guard(lock.mutex);
  if (lock.poisoned) return std::unexpected(std::string(POISONED_TEXT));
  try {
    return body();
  } catch (...) {
    // Errors returned as values do not poison the lock, just exceptions. The guard is still held
    // here, so the next holder sees the flag.
    lock.poisoned = true;
    throw;
  }
}

std::string errno_text(int error) { return std::string(std::strerror(error)); }

using util::Fd;
using util::open_dirs_beneath;

std::vector<std::string> components_of(const fs::path& relative) { return util::path_components(relative); }

// Where the new bytes go: a directory below the canonical root (existing
// levels, then levels still to create) and the file name in it.
struct Placement {
  // Both lists run from the root downwards; existing, missing and name in that order give the path
  // below the root.
  std::vector<std::string> existing;
  std::vector<std::string> missing;
  std::string name;
};

std::size_t count_lines(std::string_view text) { return split_text_lines(text).size(); }

}  // namespace

// An existing target is checked against hashes and located by its canonical path; a new one is
// placed below its nearest existing ancestor. Both ways fill place, and from there the diff, the
// dry run and the write are common code.
TextResult<LinkedFolderWriteResult> write_linked_file(const std::string& root_path, const WriteRequest& request) {
  return under_mutation_lock([&]() -> TextResult<LinkedFolderWriteResult> {
    const std::string& relative = request.relative_path;
    // A std::string can hold a zero byte, but the system calls end the name there, so the name
    // checked and the name opened would differ.
    if (relative.find('\0') != std::string::npos) return std::unexpected("Invalid path: null byte detected");
    fs::path joined = disk_path(root_path, relative);
    auto root = canonicalize(root_path, "Failed to canonicalize folder root: ");
    if (!root) return std::unexpected(std::move(root.error()));

    Placement place;
    // Holds a value whenever the file exists, even if it was not read; create is derived from that
    // further down.
    std::optional<std::string> old_text;
    std::optional<std::uint64_t> unread_size;  // an old text above the maximum, replaced unread
    std::error_code ec;
    bool exists = fs::exists(joined, ec) && !ec;
    TextResult<fs::path> target = fs::path();
    if (exists) {
      target = canonicalize(joined, "Failed to canonicalize file path: ");
      if (!target) return std::unexpected(std::move(target.error()));
      // Compared after links are resolved, so a link inside the folder that leads outside it is
      // refused.
      if (!starts_with_components(*target, *root)) return std::unexpected(std::string(PATH_ESCAPE_TARGET));
      // Protection comes before the hash checks, so a refused path never
      // reveals its current hash.
      if (is_protected_target(relative, *target, *root)) return std::unexpected(std::string(ACCESS_DENIED_WRITE));
      // "absent" stands for the expectation that there is no file yet, so an existing one is a
      // conflict.
      if (request.expected_hash && *request.expected_hash == "absent") {
        return std::unexpected(std::string(CONFLICT_EXISTS));
      }
      // A whole replacement with no hash to check against needs nothing of
      // the old text, so a file above the folder's maximum can still be
      // replaced; any hash given or remembered has to be checked, which
      // takes the read.
      struct stat existing {};
      const bool unchecked = !request.expected_hash && !request.base_hash && !cached_read_hash(path_text(*target));
      if (unchecked && ::stat(target->c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
          static_cast<std::uint64_t>(existing.st_size) > request.max_existing_size) {
        unread_size = static_cast<std::uint64_t>(existing.st_size);
        // Empty but set, so the write is still reported as a replacement and not as a new file.
        old_text.emplace();
      }
    }
    if (exists && !unread_size) {
      auto bytes = read_file_bytes(*target, request.max_existing_size);
      if (!bytes) return std::unexpected("Failed to read file for conflict check: " + bytes.error());
      // Taken from the raw bytes, before invalid UTF-8 is replaced; the replaced text could have
      // another hash than the file.
      std::string current = linked_file_content_hash(*bytes);
      // A hash given by the caller decides alone. Without one, the hash remembered from a read and
      // the base_hash of an edit must each match where they are present, so a change made since
      // then is refused even if the caller named no hash.
      if (request.expected_hash) {
        if (*request.expected_hash != current) {
          return std::unexpected(stale_conflict_text("provided", *request.expected_hash, current));
        }
      } else {
        if (auto cached = cached_read_hash(path_text(*target)); cached && *cached != current) {
          return std::unexpected(stale_conflict_text("cached from last read", *cached, current));
        }
        if (request.base_hash && *request.base_hash != current) {
          return std::unexpected(stale_conflict_text("read for this edit", *request.base_hash, current));
        }
      }
      old_text = util::utf8_lossy(*bytes);
    }
    if (exists) {
      // The write lands on the canonical target, so a link inside the root
      // stays a link and its target gets the new content.
      place.existing = components_of(target->parent_path().lexically_relative(*root));
      place.name = target->filename().string();
    } else {
      // The test is on the text, not on path components, so a new file called "a..b" is refused as
      // well.
      if (relative.find("..") != std::string::npos) return std::unexpected(std::string(PATH_ESCAPE_TRAVERSAL));
      if (!starts_with_components(normalize_lexically(joined), *root)) {
        return std::unexpected(std::string(PATH_ESCAPE_NEW_TARGET));
      }
      if (!joined.has_filename() || relative.empty()) return std::unexpected(std::string("Invalid file name"));
      // The nearest existing ancestor decides where the new levels would be
      // made; a link among the ancestors counts by its canonical target.
      fs::path ancestor = joined.parent_path();
      std::vector<std::string> missing;
      // Walks up to the first level that exists and puts each missing one in front, so the list
      // runs from top to bottom. For "a/b/c.txt" with just "a" present, ancestor ends at "a" and
      // missing holds "b". The break ends the walk at the file system's root, which is its own
      // parent.
      while (!fs::exists(ancestor, ec)) {
        if (!ancestor.has_relative_path() || ancestor == ancestor.parent_path()) break;
        missing.insert(missing.begin(), ancestor.filename().string());
        ancestor = ancestor.parent_path();
      }
      auto canonical_ancestor = canonicalize(ancestor, "Failed to canonicalize parent: ");
      if (!canonical_ancestor) return std::unexpected(std::move(canonical_ancestor.error()));
      if (!starts_with_components(*canonical_ancestor, *root)) return std::unexpected(std::string(PATH_ESCAPE_PARENT));
      // The place the file would really get: the resolved ancestor, then the missing levels and
      // the name. Protection is judged on this path, so a link among the ancestors does not hide a
      // protected place.
      fs::path canonical_target = *canonical_ancestor;
      for (const auto& level : missing) canonical_target /= level;
      canonical_target /= joined.filename();
      if (is_protected_target(relative, canonical_target, *root)) {
        return std::unexpected(std::string(ACCESS_DENIED_WRITE));
      }
      // There is no file here, so a hash other than "absent" refers to one that has gone since it
      // was read.
      if (request.expected_hash && *request.expected_hash != "absent") {
        return std::unexpected(std::string(CONFLICT_REMOVED));
      }
      place.existing = components_of(canonical_ancestor->lexically_relative(*root));
      place.missing = std::move(missing);
      place.name = joined.filename().string();
    }

    std::string old_or_empty = old_text.value_or("");
    LinkedFolderWriteResult result;
    // No diff against a text that was not read.
    if (!unread_size) result.diff = util::render_unified_diff(old_or_empty, request.content, relative);
    result.content_hash = linked_file_content_hash(request.content);
    if (!unread_size) result.base_content = old_or_empty;
    result.proposed_content = request.content;
    std::size_t lines = count_lines(request.content);
    bool create = !old_text.has_value();
    // The preview returns before a directory is opened or made, and also before the create_dirs
    // test, so it can show a file whose parent folders do not exist yet.
    if (request.dry_run) {
      result.applied = false;
      result.hint = create ? fmt::format("DRY RUN: Would create new file with {} lines. Review diff above. Run with "
                                         "dryRun=false to apply.",
                                         lines)
                           : fmt::format("DRY RUN: Would update file ({} lines). Review diff above. Run with "
                                         "dryRun=false to apply.",
                                         lines);
      return result;
    }
    if (!place.missing.empty() && !request.create_dirs) return std::unexpected(std::string(MISSING_PARENT_TEXT));

    // From here on the path is walked by directory descriptors instead of being looked up again as
    // a whole. O_NOFOLLOW makes the open fail if the root's last component has become a link since
    // it was resolved, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    Fd root_fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_fd.get() < 0) return std::unexpected("Failed to canonicalize folder root: " + errno_text(errno));
    // The two lists are opened in separate passes. Levels that existed during the checks are
    // opened without creating, so one that has vanished since is an error; just the missing ones
    // may be made.
    auto parent = open_dirs_beneath(std::move(root_fd), place.existing, false);
    if (!parent) return std::unexpected("Failed to create directories: " + errno_text(parent.error().error));
    if (!place.missing.empty()) {
      parent = open_dirs_beneath(std::move(*parent), place.missing, true);
      if (!parent) return std::unexpected("Failed to create directories: " + errno_text(parent.error().error));
    }
    // Borrowed from parent, which has to stay alive until the last use of dir below.
    int dir = parent->get();

    // The two messages follow the steps of the write, a temporary file and then a rename;
    // at_rename tells which of them failed.
    if (auto written = util::write_file_in(dir, place.name, request.content); !written) {
      return std::unexpected((written.error().at_rename ? "Failed to rename temp file: " : "Failed to write temp file: ") +
                             written.error().text);
    }
    struct stat written_info {};
    // The new content is in place by now, so a failed stat does not fail the write: the time is
    // reported as 0.
    result.mtime_ms = ::fstatat(dir, place.name.c_str(), &written_info, 0) == 0 ? mtime_ms_of(written_info) : 0;
    result.applied = true;
    // A hash remembered from an earlier read now names the old text: the
    // writer's own change must not read as someone else's on the next edit.
    fs::path written_path = *root;
    for (const auto& level : place.existing) written_path /= level;
    for (const auto& level : place.missing) written_path /= level;
    written_path /= place.name;
    // Renews an entry that is already there and adds none. The path is built from the canonical
    // root and resolved levels, to match the canonical path under which a read stores its hash.
    if (cached_read_hash(path_text(written_path))) remember_read_hash(path_text(written_path), result.content_hash);
    result.hint = create ? fmt::format("Created new file ({} lines). New hash: {}. Use this hash as expectedHash for "
                                       "future edits.",
                                       lines, result.content_hash)
                         : fmt::format("Updated file ({} lines). New hash: {}. The diff above shows what changed.",
                                       lines, result.content_hash);
    // Replaces the update hint set above, which refers to a diff this case does not have.
    if (unread_size) {
      result.hint = fmt::format("Replaced the whole file ({} lines). New hash: {}. The old content ({} bytes, above "
                                "the folder's maximum file size) was not read, so there is no diff.",
                                lines, result.content_hash, *unread_size);
    }
    return result;
  });
}

// Removes one file and returns its old text with a diff against an empty text. A missing or empty
// expected_hash skips the comparison here; linked_folder_delete_file is what demands a hash for a
// real deletion.
TextResult<LinkedFolderDeleteResult> delete_linked_file(const std::string& root_path, const std::string& relative_path,
                                                        const std::optional<std::string>& expected_hash, bool dry_run,
                                                        std::uint64_t max_size) {
  return under_mutation_lock([&]() -> TextResult<LinkedFolderDeleteResult> {
    fs::path canonical_root;
    auto target = resolve_linked_file_path(root_path, relative_path, &canonical_root);
    if (!target) return std::unexpected(std::move(target.error()));
    const fs::path* root = &canonical_root;
    // Comes before the file is read, so a refused path does not reveal its current hash through
    // the stale message.
    if (is_protected_target(relative_path, *target, *root)) return std::unexpected(std::string(ACCESS_DENIED_DELETE));
    struct stat info {};
    if (::stat(target->c_str(), &info) != 0) return std::unexpected("File does not exist: " + errno_text(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(std::string(INVALID_TARGET_DIRECTORY));
    // Unlike a write, a delete has no way round reading the old content, because the result
    // carries it.
    auto bytes = read_file_bytes(*target, max_size);
    if (!bytes) return std::unexpected("Failed to read file before delete: " + bytes.error());
    std::string current = linked_file_content_hash(*bytes);
    if (expected_hash && !expected_hash->empty() && *expected_hash != current) {
      return std::unexpected(
          fmt::format("stale delete: expected hash {}, current hash {}. Reread required.", *expected_hash, current));
    }
    LinkedFolderDeleteResult result;
    std::string old_text = util::utf8_lossy(*bytes);
    result.diff = util::render_unified_diff(old_text, "", relative_path);
    result.base_content = old_text;
    // Placed after the hash comparison, so a stale hash is reported in a dry run as well.
    if (dry_run) {
      result.hint = "DRY RUN: File would be deleted. Run with dryRun=false to apply.";
      return result;
    }
    // The name the caller gave goes, not what it leads to: deleting a link
    // removes the link and leaves its target alone.
    fs::path named = disk_path(root_path, relative_path);
    // The target passed its check above, but with a link the name to remove may lie in another
    // directory than the target, so its parent is resolved and checked separately.
    auto named_parent = canonicalize(named.parent_path(), "Failed to delete file: ");
    if (!named_parent) return std::unexpected(std::move(named_parent.error()));
    if (!starts_with_components(*named_parent, *root)) return std::unexpected(std::string(PATH_ESCAPE_PARENT));
    Fd root_fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_fd.get() < 0) return std::unexpected("Failed to delete file: " + errno_text(errno));
    auto parent = open_dirs_beneath(std::move(root_fd), components_of(named_parent->lexically_relative(*root)), false);
    if (!parent) return std::unexpected("Failed to delete file: " + errno_text(parent.error().error));
    // With flags 0 unlinkat does not remove an empty directory as rmdir would, and it does not
    // follow a link in the last component.
    if (::unlinkat(parent->get(), named.filename().c_str(), 0) != 0) {
      return std::unexpected("Failed to delete file: " + errno_text(errno));
    }
    result.applied = true;
    result.hint = "File deleted successfully.";
    return result;
  });
}

TextResult<LinkedFolderWriteResult> linked_folder_write_file(const std::string& folder_id, const WriteRequest& request) {
  auto folder = require_linked_folder(folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!folder->allow_write) return std::unexpected(std::string(PERMISSION_DENIED_TEXT));
  WriteRequest bounded = request;
  // Overrides a value already in the request, unlike linked_folder_read_file, which keeps a
  // whole_limit set by its caller.
  bounded.max_existing_size = whole_read_limit(folder->max_file_size);
  return write_linked_file(folder->root_path, bounded);
}

TextResult<LinkedFolderDeleteResult> linked_folder_delete_file(const std::string& folder_id,
                                                               const std::string& relative_path,
                                                               const std::optional<std::string>& expected_hash,
                                                               bool dry_run) {
  // A real deletion needs a hash, and one of white space alone counts as missing. A dry run may go
  // without, so a caller can look at the diff first.
  if (!dry_run && (!expected_hash || util::trim_unicode(*expected_hash).empty())) {
    return std::unexpected("expectedHash is required for file deletion. Re-read the file and retry.");
  }
  auto folder = require_linked_folder(folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!folder->allow_write) return std::unexpected(std::string(PERMISSION_DENIED_TEXT));
  return delete_linked_file(folder->root_path, relative_path, expected_hash, dry_run,
                            whole_read_limit(folder->max_file_size));
}

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Returns a view of the caller's bytes with at most one leading mark skipped.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  return text;
}

}  // namespace

// Checks that the text a caller copied stands in the lines from start to end, counted from 1 with
// both ends included. White space at the outer edges is ignored. The caller must ensure 1 <= start
// <= end <= lines.size(), since the lines are indexed directly.
TextResult<void> verify_line_match(const std::vector<std::string_view>& lines, std::uint64_t start,
                                   std::uint64_t end, std::string_view line_match) {
  // A byte-order mark is no part of the first line as anyone sees it: it
  // counts on neither side.
  auto line = [&](std::uint64_t i) { return i == 1 ? without_bom(lines[0]) : lines[i - 1]; };
  // The inner trim brings a mark behind leading spaces to the front, and the outer one removes
  // spaces that stood behind the mark.
  std::string_view expected = util::trim_unicode(without_bom(util::trim_unicode(line_match)));
  if (expected.empty()) {
    return std::unexpected("lineMatch is required when using lines. Use exact line content from zarvo_fs_read.");
  }
  // A text of several lines must match the whole range. Trimming applies to the joined text, so
  // inner indentation counts: the lines "  a" and "  b" become "a\n  b", which "a\nb" does not
  // match.
  if (expected.find('\n') != std::string_view::npos) {
    std::string joined;
    for (std::uint64_t i = start; i <= end; ++i) {
      if (i > start) joined += '\n';
      joined += line(i);
    }
    if (util::trim_unicode(joined) == expected) return {};
    // Shows at most the first three lines, joined by a written-out "\n" so that they stay on one
    // line of the message.
    std::string preview;
    for (std::uint64_t i = start; i <= end && i < start + 3; ++i) {
      if (i > start) preview += "\\n";
      preview += line(i);
    }
    if (util::utf8_char_count(preview) > 180) preview = std::string(util::utf8_char_slice(preview, 0, 180)) + "...";
    return std::unexpected(fmt::format(
        "lineMatch failed for lines {}-{}. Expected selected range to match the provided multi-line lineMatch. "
        "Actual selected range starts with '{}'. Re-read the range and retry with the latest content.",
        start, end, preview));
  }
  // A text of one line is compared with the line at start; later lines of the range are not looked
  // at.
  std::string_view actual = util::trim_unicode(line(start));
  if (actual == expected) return {};
  return std::unexpected(fmt::format(
      "lineMatch failed at line {}. Expected to find '{}', actual line: '{}'. Re-read the file or range and retry "
      "with lineMatch copied from the latest zarvo_fs_read output.",
      start, expected, actual));
}

}  // namespace zarvo::commands::linked_folders
