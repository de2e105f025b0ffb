/*
 * Walks a folder depth first and hands each entry to a visitor before going into it, so a visitor
 * can create a folder before its contents arrive. Everything below the root is opened relative to
 * its parent's descriptor without following links. The first error, from the visitor or the
 * system, ends the walk.
 */
#include "sandbox/execute/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zarvo::sandbox {

namespace {

std::expected<void, std::string> walk_dir(int dir_fd, const std::string& prefix, int depth,
                                          const std::string& walk_prefix, const TreeVisitor& visit) {
  auto fail = [&](int error) { return std::unexpected(walk_prefix + std::strerror(error)); };
  // The root has depth 0, so folders at MAX_TREE_DEPTH are still listed and one level deeper
  // fails.
  if (depth > MAX_TREE_DEPTH) return fail(ELOOP);
  // closedir also closes the descriptor it was given; the duplicate keeps `dir_fd` usable for the
  // lookups below.
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return fail(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    int e = errno;
    ::close(listing_fd);
    return fail(e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure, so errno must be zero before each call
    // to tell them apart.
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return fail(read_error);
  for (const auto& name : names) {
    TreeEntry entry;
    entry.parent_fd = dir_fd;
    entry.name = name;
    entry.relative = prefix.empty() ? name : prefix + "/" + name;
    if (::fstatat(dir_fd, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return fail(errno);
    }
    const auto mode = entry.info.st_mode;
    entry.kind = S_ISDIR(mode)   ? TreeEntryKind::Directory
                 : S_ISREG(mode) ? TreeEntryKind::File
                 : S_ISLNK(mode) ? TreeEntryKind::Link
                                 : TreeEntryKind::Other;
    if (auto done = visit(entry); !done) return done;
    if (entry.kind != TreeEntryKind::Directory) continue;
    // If the folder was swapped for a link after the visit, this open fails and ends the walk.
    int inner = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return fail(errno);
    auto nested = walk_dir(inner, entry.relative, depth + 1, walk_prefix, visit);
    ::close(inner);
    if (!nested) return nested;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> walk_tree(const std::filesystem::path& root, const std::string& walk_prefix,
                                           const TreeVisitor& visit) {
  // Unlike the entries below it, the root may itself be a link, which is followed.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(walk_prefix + std::strerror(errno));
  auto outcome = walk_dir(fd, "", 0, walk_prefix, visit);
  ::close(fd);
  return outcome;
}

}  // namespace zarvo::sandbox
