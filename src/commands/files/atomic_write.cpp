/*
 * Writes the new content to a temporary file and renames it over the final target once the bytes
 * are on disk. Links are resolved first, because a rename onto a link would replace the link
 * itself. A failure before or at the rename removes the temporary file and returns the system's
 * text.
 */
#include "commands/files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file_access.h"
#include "util/ids.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::strerror(code); }

// The file a write lands on: links followed to their final target, even a
// dangling one (which is then created).
fs::path final_target(const fs::path& target) {
  fs::path at = target;
  // The bound ends a cycle of links; the path reached by then is returned as it is.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) return at;
    // A relative link counts from its own folder: "/data/cur" pointing to "v2/x" leads to
    // "/data/v2/x".
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes) {
  fs::path dest = final_target(target);
  fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  struct stat old {};
  bool existed = ::stat(dest.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) return std::unexpected(errno_text(EISDIR));

  // Made in the target's folder because a rename cannot cross file systems.
  fs::path temp = dir / ("." + dest.filename().string() + "." + util::new_uuid_v4().substr(0, 8) + ".tmp");
  // A new file gets the usual 0666 less the umask; an existing one its own bits.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The code is passed by value, so close and unlink cannot overwrite the errno being reported.
  auto fail = [&](int code) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(code));
  };
  if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  if (!util::write_all(fd, bytes)) return fail(errno);
  // Flushed before the rename; otherwise a crash could leave the final name on incomplete content.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(code));
  }
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(code));
  }
  // Syncing the folder makes the rename itself durable. Its failure is not reported, since the new
  // content is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zarvo::commands::files
