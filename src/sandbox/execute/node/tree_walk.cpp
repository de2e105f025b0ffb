#include "sandbox/execute/node/tree_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/file_access.h"

namespace zarvo::sandbox {

namespace {

std::expected<void, std::string> walk_dir(int dir_fd, const std::vector<std::string>& names, const std::string& prefix,
                                          int depth, const TreeVisitor& visit) {
  for (const auto& name : names) {
    TreeEntry entry;
    entry.parent_fd = dir_fd;
    entry.name = name;
    entry.relative = prefix.empty() ? name : prefix + "/" + name;
    if (::fstatat(dir_fd, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      entry.kind = TreeEntryKind::Unreadable;
      entry.problem = std::strerror(errno);
      if (auto done = visit(entry); !done) return done;
      continue;
    }
    const auto mode = entry.info.st_mode;
    entry.kind = S_ISDIR(mode)   ? TreeEntryKind::Directory
                 : S_ISREG(mode) ? TreeEntryKind::File
                 : S_ISLNK(mode) ? TreeEntryKind::Link
                                 : TreeEntryKind::Other;
    if (entry.kind != TreeEntryKind::Directory) {
      if (auto done = visit(entry); !done) return done;
      continue;
    }
    // A folder is reported once: as a folder the walk goes into, or as one
    // it could not.
    std::expected<std::vector<std::string>, int> inner_names = std::unexpected(0);
    int inner = -1;
    if (depth >= MAX_TREE_DEPTH) {
      entry.problem = fmt::format("folders nested deeper than {} levels are not read", MAX_TREE_DEPTH);
    } else if ((inner = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
      entry.problem = std::strerror(errno);
    } else if (!(inner_names = util::list_names(inner))) {
      entry.problem = std::strerror(inner_names.error());
    }
    if (!entry.problem.empty()) {
      if (inner >= 0) ::close(inner);
      entry.kind = TreeEntryKind::Unreadable;
      if (auto done = visit(entry); !done) return done;
      continue;
    }
    auto done = visit(entry);
    if (done) done = walk_dir(inner, *inner_names, entry.relative, depth + 1, visit);
    ::close(inner);
    if (!done) return done;
  }
  return {};
}

}  // namespace

namespace {

std::expected<void, std::string> walk_open(util::Fd root, const std::string& walk_prefix, const TreeVisitor& visit) {
  auto names = util::list_names(root.get());
  if (!names) return std::unexpected(walk_prefix + std::strerror(names.error()));
  return walk_dir(root.get(), *names, "", 0, visit);
}

}  // namespace

std::expected<void, std::string> walk_tree(const std::filesystem::path& root, const std::string& walk_prefix,
                                           const TreeVisitor& visit) {
  util::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(walk_prefix + std::strerror(errno));
  return walk_open(std::move(fd), walk_prefix, visit);
}

std::expected<void, std::string> walk_tree_beneath(const std::filesystem::path& base,
                                                   const std::filesystem::path& relative,
                                                   const std::string& walk_prefix, const TreeVisitor& visit) {
  auto top = util::open_directory(base);
  if (!top) return std::unexpected(walk_prefix + top.error().text);
  auto root = util::open_dirs_beneath(std::move(*top), util::path_components(relative), false);
  if (!root) return std::unexpected(walk_prefix + std::strerror(root.error().error));
  return walk_open(std::move(*root), walk_prefix, visit);
}

namespace {

// Folders held open by a count; deeper ones are left through "..".
constexpr std::size_t COUNT_OPEN_LEVELS = 64;

struct CountLevel {
  util::Fd fd;  // closed below the held levels once the count goes deeper
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<mode_t> restore;  // the mode it had before the count opened it up
  std::vector<std::string> names;
  std::size_t next = 0;
};

}  // namespace

TreeCount count_tree(const std::filesystem::path& root, std::uint64_t stop_entries, std::uint64_t stop_bytes) {
  TreeCount count;
  auto over = [&] { return count.entries > stop_entries || count.bytes > stop_bytes; };
  std::vector<CountLevel> levels;
  auto enter = [&](util::Fd fd, std::optional<mode_t> restore) {
    struct stat info {};
    auto names = ::fstat(fd.get(), &info) == 0 ? util::list_names(fd.get()) : std::unexpected(errno);
    if (!names) {
      if (restore) ::fchmod(fd.get(), *restore);
      return false;
    }
    CountLevel level;
    level.dev = info.st_dev;
    level.ino = info.st_ino;
    level.restore = restore;
    level.names = std::move(*names);
    level.fd = std::move(fd);
    levels.push_back(std::move(level));
    return true;
  };
  if (!enter(util::Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), std::nullopt)) return count;
  int here = levels.back().fd.get();  // the folder whose names are being counted
  util::Fd unheld;                    // `here`, when it is deeper than the held levels
  // Back from `here` to the folder it is in, its mode put back once it is
  // left (the way up goes through it); false when that folder is no longer
  // the one the count came down from.
  auto leave = [&] {
    const std::optional<mode_t> restore = levels.back().restore;
    const int left = here;
    util::Fd left_held = std::move(levels.back().fd);  // open until its mode is back
    util::Fd left_unheld;
    levels.pop_back();
    bool back = true;
    if (levels.size() > COUNT_OPEN_LEVELS) {
      util::Fd up(::openat(left, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat info {};
      back = up && ::fstat(up.get(), &info) == 0 && info.st_dev == levels.back().dev &&
             info.st_ino == levels.back().ino;
      if (back) {
        left_unheld = std::exchange(unheld, std::move(up));
        here = unheld.get();
      }
    } else if (!levels.empty()) {
      left_unheld = std::move(unheld);
      here = levels.back().fd.get();
    }
    if (restore) ::fchmod(left, *restore);
    return back;
  };
  const uid_t self = ::geteuid();
  while (!levels.empty() && !over()) {
    CountLevel& level = levels.back();
    if (level.next == level.names.size()) {
      if (!leave()) {
        count.changed = true;
        return count;
      }
      continue;
    }
    const std::string& name = level.names[level.next++];
    struct stat info {};
    if (::fstatat(here, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since the listing
    ++count.entries;
    count.bytes += std::max<std::uint64_t>(static_cast<std::uint64_t>(info.st_size),
                                           static_cast<std::uint64_t>(info.st_blocks) * 512);
    if (!S_ISDIR(info.st_mode)) continue;
    // A folder the code made unreadable would hide what it holds: it is
    // ours, so it is opened up while it is counted and then put back.
    std::optional<mode_t> restore;
    constexpr mode_t needed = S_IRUSR | S_IXUSR;
    if ((info.st_mode & needed) != needed && info.st_uid == self &&
        ::fchmodat(here, name.c_str(), (info.st_mode & 07777) | needed, AT_SYMLINK_NOFOLLOW) == 0) {
      restore = info.st_mode & 07777;
    }
    util::Fd inner(::openat(here, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) {
      if (restore) ::fchmodat(here, name.c_str(), *restore, AT_SYMLINK_NOFOLLOW);
      continue;
    }
    const int opened = inner.get();
    if (!enter(std::move(inner), restore)) continue;
    if (levels.size() > COUNT_OPEN_LEVELS) {
      // Only the held levels keep their folder: this one is `here` alone.
      unheld = std::move(levels.back().fd);
    }
    here = opened;
  }
  // Stopped past a bound: the folders still open are left as they were.
  while (!levels.empty() && leave()) {
  }
  return count;
}

}  // namespace zarvo::sandbox
