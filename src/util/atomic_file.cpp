/*
 * Writes a file by filling a uniquely named sibling and renaming it into place, and reads a
 * regular file whole. Failures up to and including the rename remove the sibling and leave the
 * target as it was.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file_access.h"
#include "util/ids.h"

namespace zarvo::util {

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       unsigned mode, bool sync) {
  auto temp = path;
  // Appending to the full path keeps the temporary file in the same folder, as rename cannot cross
  // file systems. The random part keeps concurrent writers apart.
  temp += ".tmp-" + new_uuid_v4();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t put = ::write(fd, content.data() + done, content.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
    // write may take fewer bytes than offered, so the loop goes on from here.
    done += static_cast<std::size_t>(put);
  }
  bool synced = !sync || ::fsync(fd) == 0;
  // Saved now because the close below may overwrite errno.
  int sync_errno = errno;
  // After a failed fsync the short-circuit skips close, so the next line does it; a failed close
  // is not repeated.
  if (!synced || ::close(fd) != 0) {
    if (!synced) ::close(fd);
    std::string error = std::strerror(synced ? errno : sync_errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  if (sync) {
    // The rename itself lives in the folder: flush it too (best effort, a
    // folder that cannot be opened still holds the renamed file).
    int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, bool* missing) {
  auto bytes = read_regular_file(path);
  // Set on success too, to false, so the caller need not initialize it.
  if (missing) *missing = !bytes && bytes.error().missing();
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

}  // namespace zarvo::util
