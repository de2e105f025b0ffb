#include "sandbox/execute/scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "logger/logger.h"
#include "sandbox/execute/node/tree_walk.h"

namespace zarvo::sandbox {

namespace fs = std::filesystem;

namespace {

util::Fd open_folder_at(int dir, const std::string& name) {
  return util::Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool is_empty_folder_at(int dir, const std::string& name) {
  util::Fd folder = open_folder_at(dir, name);
  if (!folder) return false;
  auto names = util::list_names(folder.get());
  return names && names->empty();
}

bool write_at(int fd, const char* bytes, std::size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// The bytes of `in` from `at` to `end`, written at the same place in `out`;
// in the kernel where it can.
bool copy_range(int in, int out, off_t at, off_t end) {
  bool in_kernel = true;
  std::string buffer;
  while (at < end) {
    const auto want = static_cast<std::size_t>(end - at);
    ssize_t n;
    if (in_kernel) {
      off_t from = at, to = at;
      n = ::copy_file_range(in, &from, out, &to, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 18);
      n = ::pread(in, buffer.data(), std::min(want, buffer.size()), at);
      if (n > 0 && !write_at(out, buffer.data(), static_cast<std::size_t>(n), at)) return false;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;  // the file is shorter than it was: what there is is copied
    at += n;
  }
  return true;
}

// The first `size` bytes of `in` into `out`, its holes left holes: code can
// make a file of any apparent size that takes no room, and a copy that wrote
// out its zeros would fill the data folder's disk.
bool copy_keeping_holes(int in, int out, off_t size) {
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole to the end
    if (data < 0) return false;
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || !copy_range(in, out, data, std::min(hole, size))) return false;
    at = hole;
  }
  return ::ftruncate(out, size) == 0;
}

// The files already copied that have further names: each is copied once,
// or a thousand names of one file would be a thousand copies of it.
using CopiedFiles = std::set<std::pair<dev_t, ino_t>>;

// A regular file or a link, copied from one open folder into another; false
// when it was left out.
bool copy_leaf(int from_dir, const std::string& name, const struct stat& info, int into_dir, CopiedFiles& copied) {
  if (S_ISLNK(info.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(from_dir, name.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return ::symlinkat(target, into_dir, name.c_str()) == 0;
  }
  if (!S_ISREG(info.st_mode)) return false;  // a pipe or a device carries nothing worth keeping
  auto source = util::open_regular_file_at(from_dir, name, false);
  if (!source) return false;
  if (source->info.st_nlink > 1 && !copied.emplace(source->info.st_dev, source->info.st_ino).second) return false;
  util::Fd target(::openat(into_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           (source->info.st_mode & 0777) | 0600));
  if (!target) return false;
  if (!copy_keeping_holes(source->fd.get(), target.get(), source->info.st_size)) {
    ::unlinkat(into_dir, name.c_str(), 0);
    return false;
  }
  return true;
}

// The folder `name` of `from` copied into `into_dir` (into an empty folder of
// that name there, or a new one), by a walk that follows no link.
void copy_folder(const fs::path& from, const std::string& name, int into_dir, CopiedFiles& copied) {
  if (::mkdirat(into_dir, name.c_str(), 0700) != 0 && !(errno == EEXIST && is_empty_folder_at(into_dir, name))) return;
  // The open copy of each folder on the way down: the copy of the walked
  // folder itself first.
  std::vector<util::Fd> copies;
  copies.push_back(open_folder_at(into_dir, name));
  if (!copies.back()) return;
  (void)walk_tree_beneath(from, name, "", [&](const TreeEntry& e) -> std::expected<void, std::string> {
    std::size_t depth = 1;
    for (char c : e.relative) depth += c == '/';
    copies.resize(depth);  // the walk has left the folders deeper than this entry's
    const int parent = copies.back().get();
    if (e.kind == TreeEntryKind::Directory) {
      util::Fd copy;
      if (parent >= 0 && ::mkdirat(parent, e.name.c_str(), 0700) == 0) copy = open_folder_at(parent, e.name);
      copies.push_back(std::move(copy));  // a folder not copied takes what is in it along
      return {};
    }
    if (parent >= 0 && (e.kind == TreeEntryKind::File || e.kind == TreeEntryKind::Link)) {
      (void)copy_leaf(e.parent_fd, e.name, e.info, parent, copied);
    }
    return {};
  });
}

}  // namespace

std::expected<void, std::string> carry_run_folder(const fs::path& from, const fs::path& into, bool may_move) {
  auto source = util::open_directory(from);
  if (!source) return std::unexpected(fmt::format("Failed to open the run's folder: {}", source.error().text));
  auto target = util::open_directory(into);
  if (!target) return std::unexpected(fmt::format("Failed to open the run directory: {}", target.error().text));
  auto names = util::list_names(source->get());
  if (!names) return std::unexpected(fmt::format("Failed to list the run's folder: {}", std::strerror(names.error())));
  CopiedFiles copied;
  for (const auto& name : *names) {
    if (name == ".active") continue;
    struct stat info {};
    if (::fstatat(source->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool folder = S_ISDIR(info.st_mode);
    if (may_move) {
      // A folder replaces an empty one of its name (the run directory's
      // own six); nothing else is replaced.
      const int moved = folder ? ::renameat(source->get(), name.c_str(), target->get(), name.c_str())
                               : ::renameat2(source->get(), name.c_str(), target->get(), name.c_str(), RENAME_NOREPLACE);
      if (moved == 0) continue;
      if (errno == EEXIST || errno == ENOTEMPTY || errno == EISDIR || errno == ENOTDIR) continue;
      // Another file system, or a folder the code made unwritable (moving a
      // folder rewrites its ".."): copied instead.
    }
    if (folder) {
      copy_folder(from, name, target->get(), copied);
    } else {
      (void)copy_leaf(source->get(), name, info, target->get(), copied);
    }
  }
  return {};
}

ScratchRun::ScratchRun(ScratchRun&& other) noexcept
    : layout_(std::move(other.layout_)),
      kept_(std::move(other.kept_)),
      lock_(std::move(other.lock_)),
      settled_(std::exchange(other.settled_, true)) {}

ScratchRun::~ScratchRun() {
  try {
    if (auto settled = settle(); !settled) {
      logger::log_warning(logger::LogType::System, fmt::format("Sandbox run folder not kept: {}", settled.error()));
    }
  } catch (...) {
    // A destructor never throws; the run's own outcome is already decided.
  }
}

std::expected<ScratchRun, std::string> ScratchRun::create(const std::vector<fs::path>& parents,
                                                         SandboxExecutionLayout kept) {
  std::string failure = "no folder to make it in";
  for (const auto& parent : parents) {
    std::string name = (parent / (std::string(SCRATCH_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(name.data())) {
      failure = fmt::format("{}: {}", parent.string(), std::strerror(errno));
      continue;
    }
    ScratchRun run;
    run.layout_ = execution_layout_at(name);
    run.kept_ = std::move(kept);
    run.lock_ = util::Fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run.lock_ || ::flock(run.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      failure = fmt::format("{}: {}", name, std::strerror(errno));
      (void)util::remove_tree_beneath(parent, run.layout_.root.filename());
      continue;
    }
    run.settled_ = false;  // from here the folder is the run's, to settle
    if (auto made = create_layout_folders(run.lock_.get()); !made) {
      return std::unexpected(fmt::format("failed to create sandbox directory `{}`: {}",
                                         (run.layout_.root / made.error().folder).string(),
                                         std::strerror(made.error().error)));
    }
    return run;
  }
  return std::unexpected(fmt::format("failed to create the run's folder: {}", failure));
}

std::expected<void, std::string> ScratchRun::settle() {
  if (settled_) return {};
  settled_ = true;
  auto carried = carry_run_folder(layout_.root, kept_.root);
  auto removed = util::remove_tree_beneath(layout_.root.parent_path(), layout_.root.filename());
  lock_.reset();
  if (!carried) return carried;
  if (!removed) {
    return std::unexpected(fmt::format("Failed to remove the run's folder `{}`: {}", layout_.root.string(),
                                       removed.error().text));
  }
  return {};
}

void ScratchRun::discard() {
  if (settled_) return;
  auto names = util::list_names(lock_.get());
  if (!names) return;
  for (const auto& name : *names) (void)util::remove_tree_beneath(layout_.root, name);
}

std::uint64_t sweep_stale_scratch_runs(const std::vector<fs::path>& parents, std::chrono::seconds min_age,
                                       std::chrono::system_clock::time_point now) {
  const auto cutoff = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() - min_age).count();
  std::uint64_t removed = 0;
  for (const auto& parent : parents) {
    auto dir = util::open_directory(parent);
    if (!dir) continue;
    auto names = util::list_names(dir->get());
    if (!names) continue;
    for (const auto& name : *names) {
      if (!name.starts_with(SCRATCH_PREFIX)) continue;
      struct stat info {};
      if (::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || info.st_mtim.tv_sec > cutoff) continue;
      // A run holds its folder locked from the moment it is made: one that
      // can be locked has nobody left to settle it.
      util::Fd lock = open_folder_at(dir->get(), name);
      if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
      if (util::remove_tree_beneath(parent, name)) ++removed;
    }
  }
  return removed;
}

}  // namespace zarvo::sandbox
