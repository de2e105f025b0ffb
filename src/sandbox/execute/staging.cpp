/*
 * Prepares what a sandboxed run gets to see: single input files written into one folder, and
 * linked folders copied whole below the layout's mounts folder. An input goes through name choice,
 * name check, duplicate check, loading and writing, and a path input must also resolve to a place
 * below app/ or artifacts/. A mount goes through folder lookup, the choice of its effective mode
 * and a tree walk that copies file by file. When that mode is read-write, the walk also records
 * the hashes that write-back detection later compares with. Failures come back as text and end the
 * staging, except for entries the copy may leave out.
 */
#include "sandbox/execute/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "api/runtime_assembly/sandbox_policy.h"
#include "commands/linked_folders/app_folders.h"
#include "sandbox/execute/node/tree_walk.h"
#include "util/base64.h"
#include "util/blake3.h"
#include "util/file_access.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::sandbox {

namespace fs = std::filesystem;

namespace {

// The first 16 hexadecimal digits of the BLAKE3 digest, as linked folders hash.
std::string short_hash_of(util::Blake3& hasher) { return hasher.hex_digest().substr(0, 16); }

// Compares component by component, not as text, so with root /data/app the path /data/app/x is
// inside while /data/application is not. Neither path is resolved here: the caller must pass
// canonical paths, or a link or ".." could make the answer wrong.
bool is_inside_or_same(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Why a file was not copied: `unreadable` when the linked folder's file could
// not be opened as a regular file (it is then left out, as a link is).
struct CopyFailure {
  bool unreadable = false;
  std::string text;
};

// Copies one regular file, opened without following a link, hashing as it goes.
std::expected<void, CopyFailure> copy_one(int parent_fd, const std::string& name, const fs::path& target,
                                          util::Blake3* hasher) {
  // Failures built here leave `unreadable` false, which ends the whole mount's staging. The two
  // returns that set it to true make the caller skip just this file.
  auto fail = [](std::string text) { return std::unexpected(CopyFailure{false, std::move(text)}); };
  // The entry may have changed since the walk looked at it. O_NOFOLLOW makes the open fail on a
  // link, and O_NONBLOCK keeps a pipe put in its place from blocking the open until a writer
  // appears.
  util::Fd in(::openat(parent_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(CopyFailure{true, std::strerror(errno)});
  struct stat info {};
  // The type is asked of the open descriptor, not of the name, so the answer holds for the very
  // object that is read below.
  if (::fstat(in.get(), &info) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(CopyFailure{true, std::string(util::NOT_REGULAR_FILE_TEXT)});
  // The copy gets mode 0644, less the umask, whatever the source had, so executable bits are not
  // carried over.
  util::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return fail(std::strerror(errno));
  std::string buffer(1 << 18, '\0');
  while (true) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    // The hash takes the same bytes that are written, in the same pass. If the linked file is
    // edited during the copy, the baseline still describes the copy and not some other state of
    // the source.
    if (hasher) hasher->update(buffer.data(), static_cast<std::size_t>(n));
    if (!util::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return fail(std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> validate_input_file_name(std::string_view name) {
  auto trimmed = util::trim_unicode(name);
  // The length 3 is given because the set itself holds a NUL, at which a plain string literal
  // would end. With separators and the two dot names refused, the result is always a single
  // component directly inside the input folder.
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.find_first_of(std::string_view("/\\\0", 3)) !=
                                                                   std::string_view::npos) {
    return std::unexpected(fmt::format("Invalid sandbox input file name: {}", name));
  }
  // Callers must go on with this trimmed name and not the one they passed in: " a.txt " becomes
  // "a.txt".
  return std::string(trimmed);
}

std::expected<fs::path, std::string> resolve_sandbox_input_path(const fs::path& data_dir, std::string_view path) {
  const std::string relative_error = "Sandbox input paths must be app-data-relative paths";
  if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find('\0') != std::string_view::npos) {
    return std::unexpected(relative_error);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Uses <= so that a path ending in a separator gives one last empty piece, which is dropped. For
  // example, "app//x/./y" yields app, x and y.
  while (start <= path.size()) {
    auto end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    auto piece = path.substr(start, end - start);
    // ".." is refused even where it would stay inside the data folder. The drive check covers only
    // the first kept piece, so "C:/x" is refused but "app/a:b" passes.
    if (piece == ".." || (parts.empty() && piece.size() >= 2 && piece[1] == ':')) return std::unexpected(relative_error);
    if (!piece.empty() && piece != ".") parts.emplace_back(piece);
    start = end + 1;
  }
  if (parts.empty()) return std::unexpected(relative_error);
  std::error_code ec;
  // Both sides are made canonical before they are compared; otherwise a data folder reached
  // through a link would never match its own files. This also means that the named file must
  // already exist.
  const fs::path canonical_data = fs::canonical(data_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to resolve app data dir: {}", ec.message()));
  fs::path joined = data_dir;
  for (const auto& p : parts) joined /= p;
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::unexpected(fmt::format("Failed to resolve sandbox input path: {}", ec.message()));
  if (!is_inside_or_same(canonical_data, canonical)) {
    return std::unexpected(std::string("Sandbox input path escapes app data"));
  }
  // Only the user's files: what a link resolves to must stay there too.
  const bool allowed = util::lies_inside(canonical_data / "app", canonical) ||
                       util::lies_inside(canonical_data / "artifacts", canonical);
  if (!allowed) return std::unexpected(std::string("Sandbox input paths are limited to app/ and artifacts/ in app data"));
  return canonical;
}

std::expected<void, std::string> stage_input_files(const fs::path& data_dir, const fs::path& input_dir,
                                                   const std::vector<SandboxInputFile>& inputs) {
  std::set<std::string> staged;
  // The first error returns at once, and files written for earlier inputs are not removed here.
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    const auto& input = inputs[index];
    std::string chosen;
    if (input.name) {
      chosen = *input.name;
    } else if (input.path && !fs::path(*input.path).filename().empty() &&
               util::is_valid_utf8(fs::path(*input.path).filename().string())) {
      chosen = fs::path(*input.path).filename().string();
    } else {
      // The number is the position in the whole list, not a count of unnamed inputs: an unnamed
      // third input becomes "input_2". A path ending in a slash has an empty file name and ends up
      // here too.
      chosen = index == 0 ? std::string("input") : fmt::format("input_{}", index);
    }
    auto name = validate_input_file_name(chosen);
    if (!name) return std::unexpected(name.error());
    // Checked after trimming, so "a" and "a " count as duplicates. Without this, the later input
    // would be written to the same name as the earlier one.
    if (!staged.insert(*name).second) return std::unexpected(fmt::format("Duplicate sandbox input file name: {}", *name));
    std::string bytes;
    // The first source present wins, in the order content, bytesBase64, path; the others are
    // ignored without an error. Content that is present but empty still counts and stages an empty
    // file.
    if (input.content) {
      bytes = *input.content;
    } else if (input.bytes_base64) {
      auto decoded = util::base64_decode(*input.bytes_base64);
      if (!decoded) return std::unexpected(fmt::format("Failed to decode sandbox input `{}`: {}", *name, decoded.error()));
      bytes = std::move(*decoded);
    } else if (input.path) {
      auto resolved = resolve_sandbox_input_path(data_dir, *input.path);
      if (!resolved) return std::unexpected(resolved.error());
      std::error_code ec;
      const fs::path canonical_data = fs::canonical(data_dir, ec);
      // Read from the data folder's root without following any link, so a
      // link swapped in after the check cannot redirect the read.
      auto read = util::read_regular_file_beneath(canonical_data, resolved->lexically_relative(canonical_data),
                                                  MAX_INPUT_PATH_BYTES);
      if (!read) return std::unexpected(fmt::format("Failed to read sandbox input `{}`: {}", *name, read.error().text));
      bytes = std::move(*read);
    } else {
      return std::unexpected(fmt::format("Sandbox input `{}` must provide content, bytesBase64, or path", *name));
    }
    auto written = util::write_file_beneath(input_dir, *name, bytes, {.create_dirs = false, .sync = false});
    if (!written) return std::unexpected(fmt::format("Failed to stage sandbox input `{}`: {}", *name, written.error().text));
  }
  return {};
}

std::vector<SandboxMountInfo> public_mount_infos(const std::vector<StagedMount>& mounts) {
  std::vector<SandboxMountInfo> out;
  out.reserve(mounts.size());
  // Only `info` is copied out, so host paths, baseline hashes and the skipped list stay behind.
  for (const auto& m : mounts) out.push_back(m.info);
  return out;
}

std::expected<MountCopy, std::string> copy_mount_tree(const fs::path& source_root, const fs::path& staged_root,
                                                      bool record_baseline) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(source_root, ec);
  if (ec) return std::unexpected(fmt::format("Failed to resolve mount root `{}`: {}", source_root.string(), ec.message()));
  fs::create_directories(staged_root, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to create staged mount root `{}`: {}", staged_root.string(), ec.message()));
  }
  MountCopy copy;
  // The app's own folders (data, configuration, runtime) inside a linked
  // folder, such as a linked home folder, are never copied into a sandbox.
  const auto app = commands::linked_folders::AppFolders::current();
  // This still counts as success: the staged root exists by now, so the mount appears as an empty
  // folder with zero counts.
  if (app.hold(canonical)) return copy;
  std::vector<std::string> left_out;  // relative paths of such folders, each with a trailing "/"
  auto walked = walk_tree(canonical, "Failed to inspect mount tree: ", [&](const TreeEntry& e) -> std::expected<void, std::string> {
    // The visitor's result can only say go on or stop everything, not "stay out of this folder".
    // Entries below a left-out folder are therefore dropped here by prefix. The trailing "/" makes
    // "a/b/" match "a/b/c" but not "a/bc".
    for (const auto& prefix : left_out) {
      if (e.relative.starts_with(prefix)) return {};
    }
    // Compared by device and inode, so the folder is recognised under whatever path the walk
    // reaches it.
    if (e.kind == TreeEntryKind::Directory && app.is_one(e.info.st_dev, e.info.st_ino)) {
      left_out.push_back(e.relative + "/");
      return {};
    }
    const fs::path target = staged_root / e.relative;
    switch (e.kind) {
      case TreeEntryKind::Link:
        ++copy.skipped_symlinks;
        return {};
      case TreeEntryKind::Other:
        return {};  // a pipe or a device is never opened: it could stall the copy
      case TreeEntryKind::Unreadable:
        // Left out as a link is: the run sees the rest of the folder.
        copy.skipped.push_back(fmt::format("{}: {}", util::utf8_lossy(e.relative), e.problem));
        return {};
      case TreeEntryKind::Directory:
        // Creates one level only, which relies on the walk visiting a folder before its contents.
        if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
          return std::unexpected(fmt::format("Failed to create staged mount directory `{}`: {}", target.string(),
                                             std::strerror(errno)));
        }
        return {};
      case TreeEntryKind::File: {
        util::Blake3 hasher;
        if (auto done = copy_one(e.parent_fd, e.name, target, record_baseline ? &hasher : nullptr); !done) {
          if (done.error().unreadable) {
            copy.skipped.push_back(fmt::format("{}: {}", util::utf8_lossy(e.relative), done.error().text));
            return {};
          }
          return std::unexpected(fmt::format("Failed to stage mount file `{}`: {}", (canonical / e.relative).string(),
                                             done.error().text));
        }
        // Set only after a complete copy. A skipped file must not get an entry, because a baseline
        // path missing after the run is taken for a deletion.
        if (record_baseline) copy.baseline[e.relative] = short_hash_of(hasher);
        ++copy.file_count;
        return {};
      }
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return copy;
}

std::expected<std::vector<StagedMount>, std::string> stage_mounts(const api::SandboxFilesystemPolicy& filesystem,
                                                                  const SandboxExecutionLayout& layout,
                                                                  const MountFolderLookup& lookup) {
  std::vector<StagedMount> staged;
  const bool write_backs_disabled = filesystem.write_backs == SandboxWriteBackPolicy::Disabled;
  std::set<std::string> names;
  for (const auto& mount : filesystem.mounts) {
    const std::string& folder_id = mount.folder_id;
    const std::string& mount_name = mount.mount_name;
    const bool requested_rw = mount.mode == SandboxMountMode::ReadWrite;
    // The mount name becomes the folder name of the copy, so two equal names would mix two linked
    // folders in one tree.
    if (!names.insert(mount_name).second) return std::unexpected(fmt::format("Duplicate sandbox mount name: {}", mount_name));
    // The lookup has three outcomes: an error, success without a folder, and a folder. The first
    // two both end the staging, with different messages.
    auto folder = lookup(folder_id);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::unexpected(fmt::format("Sandbox mount folder not found: {}", folder_id));
    StagedMount m;
    m.info.folder_id = (*folder)->id;
    m.info.mount_name = mount_name;
    m.info.requested_mode = requested_rw ? SandboxMountMode::ReadWrite : SandboxMountMode::ReadOnly;
    // Read-write needs all three: the request, the folder's own permission and write-backs not
    // disabled. A read-write request on a folder with allow_write false is staged read-only, while
    // requested_mode still shows what was asked.
    m.info.effective_mode = requested_rw && (*folder)->allow_write && !write_backs_disabled ? SandboxMountMode::ReadWrite
                                                                                           : SandboxMountMode::ReadOnly;
    m.source_root = (*folder)->root_path;
    // Change detection takes the grandparent of this path as the run's folder, so the copy must
    // lie exactly one level below `layout.mounts`.
    m.staged_root = layout.mounts / mount_name;
    // Hashes are recorded just for read-write mounts, since change detection passes over the
    // others.
    auto copy = copy_mount_tree(m.source_root, m.staged_root, m.info.effective_mode == SandboxMountMode::ReadWrite);
    if (!copy) return std::unexpected(copy.error());
    m.info.file_count = copy->file_count;
    m.info.skipped_symlinks = copy->skipped_symlinks;
    m.baseline = std::move(copy->baseline);
    m.skipped = std::move(copy->skipped);
    staged.push_back(std::move(m));
  }
  return staged;
}

}  // namespace zarvo::sandbox
