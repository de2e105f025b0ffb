#pragma once
// Opening files that come from outside without letting them stall or
// redirect us: a non-blocking open followed by fstat, so a named pipe or a
// device is refused before anything reads it, and a folder-by-folder walk
// from a root's descriptor that never follows a link, so a link planted in a
// folder we own cannot carry a read or a write elsewhere.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::util {

inline constexpr std::string_view NOT_REGULAR_FILE_TEXT = "Not a regular file";

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A regular file open for reading, with what fstat said of it.
struct RegularFile {
  Fd fd;
  struct stat info {};
};

struct FileError {
  int error = 0;             // errno, or 0 for "not a regular file"
  std::string text;          // the system's text, or NOT_REGULAR_FILE_TEXT
  bool at_rename = false;   // a write that failed only when renaming into place
  bool missing() const { return error == ENOENT; }
};

// Opens `path` for reading when it is a regular file. `follow_final_link`
// false refuses a link in the last component (ELOOP); folders on the way are
// resolved by the system as usual.
std::expected<RegularFile, FileError> open_regular_file(const std::filesystem::path& path,
                                                        bool follow_final_link = true);
// The same for `name` in the open folder `dir`.
std::expected<RegularFile, FileError> open_regular_file_at(int dir, const std::string& name,
                                                           bool follow_final_link = true);

// Up to `max_bytes` from the descriptor's current position; `truncated` is set
// when more was there (one byte past the limit is consumed to tell).
std::expected<std::string, FileError> read_up_to(int fd, std::uint64_t max_bytes, bool* truncated = nullptr,
                                                std::uint64_t size_hint = 0);
// The next `max_bytes` bytes (fewer only at the end): a chunk of a file read
// in chunks, nothing consumed beyond it.
std::expected<std::string, FileError> read_chunk(int fd, std::uint64_t max_bytes);
// The whole of a regular file; a larger file than `max_bytes` is refused
// with EFBIG's text.
std::expected<std::string, FileError> read_regular_file(
    const std::filesystem::path& path, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
    bool follow_final_link = true);

// A folder opened for use as a root (links in its own path followed: the
// root itself was chosen by us or the user).
std::expected<Fd, FileError> open_directory(const std::filesystem::path& path);

struct DirError {
  bool missing = false;  // a level did not exist and creating it was not allowed
  int error = 0;
};

// Opens the folder `components` below the open folder `dir`, one level at a
// time and never through a link, creating missing levels when `create`. A
// level swapped for a link after earlier checks fails here (ELOOP/ENOTDIR)
// instead of leading outside.
std::expected<Fd, DirError> open_dirs_beneath(Fd dir, const std::vector<std::string>& components, bool create);

// The plain components of a relative path ("." and empty ones dropped).
std::vector<std::string> path_components(const std::filesystem::path& relative);

// Below a folder we own (the application data folder): `relative` (plain
// components, no "..") opened or written without following a link anywhere
// on the way or in the final name.
std::expected<RegularFile, FileError> open_regular_file_beneath(const std::filesystem::path& root,
                                                                const std::filesystem::path& relative);

// The whole of such a file, refused above `max_bytes` with EFBIG's text.
std::expected<std::string, FileError> read_regular_file_beneath(
    const std::filesystem::path& root, const std::filesystem::path& relative,
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

struct BeneathWrite {
  bool create_dirs = true;
  unsigned new_mode = 0666;  // less the umask, for a file that did not exist
  bool sync = true;          // fsync the file and its folder
};

// Replaces (or creates) the regular file at `relative` below `root` through
// a temporary file renamed over it: a link or a special file in its place is
// refused, never followed. The temporary name stays short whatever the
// target's length.
std::expected<void, FileError> write_file_beneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative, std::string_view bytes,
                                                  const BeneathWrite& options = {});
// The same in the already open folder `dir`.
std::expected<void, FileError> write_file_in(int dir, const std::string& name, std::string_view bytes,
                                             const BeneathWrite& options = {});

// Removes the folder `relative` below `root` and everything in it, never
// following a link: a link met on the way or inside is removed itself.
// Counts the entries directly inside it into `entries` when given.
std::expected<void, FileError> remove_tree_beneath(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative,
                                                   std::uint64_t* entries = nullptr);

FileError file_error(int error);

// The names in the open folder `dir`, "." and ".." left out, from its start
// whatever was read of it before; the errno of a listing that failed, at
// once or part way.
std::expected<std::vector<std::string>, int> list_names(int dir);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes;
// false with errno set on failure.
bool write_all(int fd, std::string_view bytes);
// Writes `pieces` one after another, as one gathered write where the system
// takes it (IOV_MAX pieces at a time), retrying short and interrupted writes;
// false with errno set on failure.
bool write_all(int fd, std::span<const std::string_view> pieces);

// Copies everything from `in`'s position to its end into `out`, in the kernel
// where it can; false with errno set on failure.
bool copy_contents(int in, int out);

}  // namespace zarvo::util
