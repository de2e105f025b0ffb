#include "util/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>

#include "util/ids.h"

namespace zarvo::util {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_TREE_DEPTH = 64;

FileError not_regular() { return FileError{0, std::string(NOT_REGULAR_FILE_TEXT)}; }

// Opens after a look at what the name is: a device is refused before its
// open could have an effect, and the non-blocking open keeps a pipe swapped
// in between the two from stalling us; fstat then decides on what was opened.
std::expected<RegularFile, FileError> open_checked(int dir, const char* name, bool follow) {
  struct stat before {};
  if (::fstatat(dir, name, &before, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(file_error(errno));
  if (S_ISLNK(before.st_mode)) return std::unexpected(file_error(ELOOP));
  if (S_ISDIR(before.st_mode)) return std::unexpected(file_error(EISDIR));
  if (!S_ISREG(before.st_mode)) return std::unexpected(not_regular());
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  RegularFile file;
  file.fd = Fd(::openat(dir, name, flags));
  if (!file.fd) return std::unexpected(file_error(errno));
  if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(file_error(errno));
  if (!S_ISREG(file.info.st_mode)) return std::unexpected(not_regular());
  // Regular files ignore the flag; cleared so later readers see plain reads.
  ::fcntl(file.fd.get(), F_SETFL, O_RDONLY);
  return file;
}

// The parent folder of `relative` below `root`, opened without links, and the
// final name.
std::expected<std::pair<Fd, std::string>, FileError> open_parent_beneath(const fs::path& root,
                                                                         const fs::path& relative, bool create) {
  auto parts = path_components(relative);
  if (parts.empty()) return std::unexpected(file_error(EINVAL));
  for (const auto& part : parts) {
    if (part == "..") return std::unexpected(file_error(EINVAL));
  }
  std::string name = std::move(parts.back());
  parts.pop_back();
  auto base = open_directory(root);
  if (!base) return std::unexpected(std::move(base.error()));
  auto parent = open_dirs_beneath(std::move(*base), parts, create);
  if (!parent) return std::unexpected(file_error(parent.error().error));
  return std::pair{std::move(*parent), std::move(name)};
}

// `top` is the folder at the top of the removal (-1 for the top itself): a
// folder met deeper than MAX_TREE_DEPTH is moved up into it, rather than
// holding a descriptor for every level of a tree nested without end, and the
// top's next round removes it.
std::expected<void, FileError> remove_entry(int dir, const std::string& name, int depth, std::uint64_t* entries,
                                            int top) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(file_error(errno));
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(file_error(errno));
    return {};
  }
  // A folder its owner made unreadable or unwritable (sandboxed code can)
  // is opened up first: it is ours, and it goes. Before a move too: a folder
  // is moved to another parent only when it may be written.
  if ((info.st_mode & S_IRWXU) != S_IRWXU && info.st_uid == ::geteuid()) {
    ::fchmodat(dir, name.c_str(), (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  }
  if (depth > MAX_TREE_DEPTH && top >= 0) {
    const std::string moved = ".zarvo-deep-" + new_uuid_v4().substr(0, 18);
    if (::renameat(dir, name.c_str(), top, moved.c_str()) != 0) return std::unexpected(file_error(errno));
    return {};
  }
  int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return std::unexpected(file_error(errno));
  DIR* listing = ::fdopendir(inner);
  if (!listing) {
    int saved = errno;
    ::close(inner);
    return std::unexpected(file_error(saved));
  }
  std::expected<void, FileError> outcome;
  for (bool first = true;; first = false) {
    std::vector<std::string> names;
    ::rewinddir(listing);
    while (dirent* entry = ::readdir(listing)) {
      std::string_view n = entry->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    if (entries && first) *entries += names.size();
    for (const auto& child : names) {
      auto removed = remove_entry(::dirfd(listing), child, depth + 1, nullptr, top >= 0 ? top : ::dirfd(listing));
      if (!removed && outcome) outcome = std::move(removed);
    }
    // Only the top gets folders moved into it while its own are removed.
    if (top >= 0 || names.empty() || !outcome) break;
  }
  ::closedir(listing);
  if (!outcome) return outcome;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(file_error(errno));
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, int> list_names(int dir) {
  const int own = ::dup(dir);
  if (own < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(own);
  if (listing) ::rewinddir(listing);
  if (!listing) {
    const int e = errno;
    ::close(own);
    return std::unexpected(e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return std::unexpected(read_error);
  return names;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool copy_contents(int in, int out) {
  while (true) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  std::string buffer(1 << 18, '\0');
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
}

bool write_all(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> vectors;
  vectors.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  std::size_t next = 0;  // the first piece not yet in `vectors`
  std::size_t first = 0;  // the first vector not yet written whole
  while (first < vectors.size() || next < pieces.size()) {
    if (first == vectors.size()) {
      vectors.clear();
      first = 0;
      for (; next < pieces.size() && vectors.size() < IOV_MAX; ++next) {
        if (pieces[next].empty()) continue;
        vectors.push_back({const_cast<char*>(pieces[next].data()), pieces[next].size()});
      }
      if (vectors.empty()) break;
    }
    ssize_t n = ::writev(fd, vectors.data() + first, static_cast<int>(vectors.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < vectors.size() && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
    if (left > 0) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return true;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileError file_error(int error) { return FileError{error, std::string(std::strerror(error))}; }

std::expected<RegularFile, FileError> open_regular_file(const fs::path& path, bool follow_final_link) {
  return open_checked(AT_FDCWD, path.c_str(), follow_final_link);
}

std::expected<RegularFile, FileError> open_regular_file_at(int dir, const std::string& name, bool follow_final_link) {
  return open_checked(dir, name.c_str(), follow_final_link);
}

std::expected<std::string, FileError> read_up_to(int fd, std::uint64_t max_bytes, bool* truncated,
                                                std::uint64_t size_hint) {
  if (truncated) *truncated = false;
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, max_bytes)));
  char buffer[1 << 16];
  for (;;) {
    std::uint64_t room = max_bytes - out.size();
    // With room left, at most that much; with none, one byte more tells a
    // file of exactly the limit from a longer one.
    std::size_t want = room == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(errno));
    }
    if (n == 0) break;
    if (room == 0) {
      if (truncated) *truncated = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, FileError> read_chunk(int fd, std::uint64_t max_bytes) {
  std::string out(static_cast<std::size_t>(max_bytes), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

namespace {

std::expected<std::string, FileError> read_opened(std::expected<RegularFile, FileError> file, std::uint64_t max_bytes) {
  if (!file) return std::unexpected(std::move(file.error()));
  if (static_cast<std::uint64_t>(file->info.st_size) > max_bytes) return std::unexpected(file_error(EFBIG));
  bool truncated = false;
  auto bytes = read_up_to(file->fd.get(), max_bytes, &truncated, static_cast<std::uint64_t>(file->info.st_size));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A file that grew past the limit after fstat is refused all the same.
  if (truncated) return std::unexpected(file_error(EFBIG));
  return bytes;
}

}  // namespace

std::expected<std::string, FileError> read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                                                        bool follow_final_link) {
  return read_opened(open_regular_file(path, follow_final_link), max_bytes);
}

std::expected<std::string, FileError> read_regular_file_beneath(const fs::path& root, const fs::path& relative,
                                                                std::uint64_t max_bytes) {
  return read_opened(open_regular_file_beneath(root, relative), max_bytes);
}

std::expected<Fd, FileError> open_directory(const fs::path& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(file_error(errno));
  return dir;
}

std::expected<Fd, DirError> open_dirs_beneath(Fd dir, const std::vector<std::string>& components, bool create) {
  for (const auto& name : components) {
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (!create) return std::unexpected(DirError{true, ENOENT});
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(DirError{false, errno});
      }
      next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int error = errno;
      // The system answers "not a directory" for a link met here: said as
      // the link it is.
      struct stat info {};
      if (error == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        error = ELOOP;
      }
      return std::unexpected(DirError{false, error});
    }
    dir = Fd(next);
  }
  return dir;
}

std::vector<std::string> path_components(const fs::path& relative) {
  std::vector<std::string> out;
  for (const auto& part : relative.relative_path()) {
    if (part.empty() || part == ".") continue;
    out.push_back(part.string());
  }
  return out;
}

std::expected<RegularFile, FileError> open_regular_file_beneath(const fs::path& root, const fs::path& relative) {
  auto parent = open_parent_beneath(root, relative, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return open_checked(parent->first.get(), parent->second.c_str(), false);
}

std::expected<void, FileError> write_file_in(int dir, const std::string& name, std::string_view bytes,
                                             const BeneathWrite& options) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::unexpected(file_error(EINVAL));
  }
  struct stat old {};
  bool existed = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(old.st_mode)) return std::unexpected(file_error(EISDIR));
  if (existed && S_ISLNK(old.st_mode)) return std::unexpected(file_error(ELOOP));
  if (existed && !S_ISREG(old.st_mode)) return std::unexpected(not_regular());
  // A short name of our own: a long target name must not make it too long.
  std::string temp = ".zarvo-" + new_uuid_v4().substr(0, 18) + ".tmp";
  Fd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(options.new_mode)));
  if (!out) return std::unexpected(file_error(errno));
  auto fail = [&](int code) -> std::expected<void, FileError> {
    out.reset();
    ::unlinkat(dir, temp.c_str(), 0);  // best effort: the target is untouched either way
    return std::unexpected(file_error(code));
  };
  if (existed && ::fchmod(out.get(), old.st_mode & 07777) != 0) return fail(errno);
  if (!write_all(out.get(), bytes)) return fail(errno);
  if (options.sync && ::fsync(out.get()) != 0) return fail(errno);
  out.reset();
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    auto failed = fail(errno);
    failed.error().at_rename = true;
    return failed;
  }
  if (options.sync) ::fsync(dir);  // the rename itself survives a crash once the folder is synced
  return {};
}

std::expected<void, FileError> write_file_beneath(const fs::path& root, const fs::path& relative,
                                                  std::string_view bytes, const BeneathWrite& options) {
  auto parent = open_parent_beneath(root, relative, options.create_dirs);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return write_file_in(parent->first.get(), parent->second, bytes, options);
}

std::expected<void, FileError> remove_tree_beneath(const fs::path& root, const fs::path& relative,
                                                   std::uint64_t* entries) {
  auto parent = open_parent_beneath(root, relative, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return remove_entry(parent->first.get(), parent->second, 0, entries, -1);
}

}  // namespace zarvo::util
