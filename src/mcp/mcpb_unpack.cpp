/*
 * Unpacks a zip archive into a folder in two passes over the same open archive. The first reads
 * only the entry table and checks names, nesting, file types and declared sizes against the
 * limits, collecting a list of entries; the second walks that list and writes, counting the
 * inflated bytes again. `components` turns a name into path parts, and `enter` opens the folders
 * among them one at a time, starting from the output folder's descriptor, so an entry's full path
 * is never handed to the system. An error in the second pass returns at once and leaves the files
 * written so far in place.
 */
#include "mcp/mcpb_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.h"

namespace zarvo::mcp {

namespace {

// Sole owner of a file descriptor, with -1 for none. The move constructor rules out copies, so two
// owners never close the same descriptor. Move assignment swaps, which leaves the old descriptor
// in the source, to be closed when the source is destroyed.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string fail(std::string_view name, std::string_view why) {
  return fmt::format("Failed to unpack bundle: entry \"{}\" {}", name, why);
}

// The path components of an entry name, or why the name is refused.
std::expected<std::vector<std::string>, std::string> components(std::string_view name) {
  if (name.empty()) return std::unexpected(fail(name, "has an empty name"));
  if (!util::is_valid_utf8(name)) return std::unexpected(fail(name, "has a name that is not UTF-8"));
  if (name.front() == '/') return std::unexpected(fail(name, "is an absolute path"));
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(fail(name, "has a control character in its name"));
    if (c == '\\') return std::unexpected(fail(name, "has a backslash in its name"));
  }
  if (name.size() >= 2 && name[1] == ':') return std::unexpected(fail(name, "is an absolute path"));
  std::vector<std::string> parts;
  std::string_view rest = name;
  // Walks the name from slash to slash. Empty parts and "." are dropped, so "a//./b" gives "a" and
  // "b", and a trailing slash adds nothing. ".." is refused only as a whole part: "a..b" is an
  // ordinary name.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part == "..") return std::unexpected(fail(name, "climbs out of the bundle (\"..\")"));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::unexpected(fail(name, "has an empty name"));
  return parts;
}

// Opens (creating when missing) the folder `part` under `parent`, never
// following a link.
std::expected<Fd, std::string> enter(int parent, const std::string& part, std::string_view name) {
  // An existing path is fine here, as several entries may share a folder; whether it really is a
  // folder is settled by the open below, which fails on a file or a link.
  if (::mkdirat(parent, part.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(fail(name, fmt::format("cannot create a folder: {}", std::strerror(errno))));
  }
  Fd dir(::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(fail(name, "collides with a file or link of the same path"));
  return dir;
}

}  // namespace

std::expected<std::uint64_t, std::string> unpack_mcpb(const std::filesystem::path& archive,
                                                      const std::filesystem::path& output_dir,
                                                      const UnpackLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code), &zip_discard);
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(fmt::format("Failed to open bundle {}: {}", archive.string(), text));
  }
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return std::unexpected(std::string("Failed to unpack bundle: cannot read its entries"));
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return std::unexpected(fmt::format("Failed to unpack bundle: it has {} entries, more than the {} allowed", count,
                                       limits.max_entries));
  }

  // Everything is checked before anything is written.
  struct Entry {
    zip_uint64_t index;
    std::string name;
    std::vector<std::string> parts;
    bool directory;
    std::uint64_t size;
    mode_t mode;
  };
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  // Every distinct folder, as (its parent's number, its name): 0 is the root.
  std::map<std::pair<std::size_t, std::string>, std::size_t> folders;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return std::unexpected(fmt::format("Failed to unpack bundle: cannot read entry {}", i));
    }
    std::string name = st.name;
    auto parts = components(name);
    if (!parts) return std::unexpected(parts.error());
    // A trailing slash marks a folder entry, whose last part is a folder as well: "a/b/" and
    // "a/b/c.txt" both have depth 2.
    const bool directory = name.back() == '/';
    const std::size_t depth = directory ? parts->size() : parts->size() - 1;
    if (depth > limits.max_depth) {
      return std::unexpected(fail(name, fmt::format("is nested more than {} folders deep", limits.max_depth)));
    }
    std::size_t parent = 0;
    for (std::size_t p = 0; p < depth; ++p) {
      // Looks the folder up or gives it the next number. "a/x" adds (0, "a") as 1, then "a/b/y"
      // finds it and adds (1, "b") as 2. Folders that appear only inside file names are counted
      // this way too.
      parent = folders.try_emplace({parent, (*parts)[p]}, folders.size() + 1).first->second;
      if (folders.size() > limits.max_folders) {
        return std::unexpected(fmt::format("Failed to unpack bundle: it creates more than the {} folders allowed",
                                           limits.max_folders));
      }
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0644;
    if (zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      // For entries made on Unix the upper 16 bits hold the `st_mode` value: file type and
      // permissions.
      mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
      if (S_ISLNK(unix_mode)) return std::unexpected(fail(name, "is a symbolic link"));
      if ((unix_mode & S_IFMT) != 0 && !S_ISREG(unix_mode) && !S_ISDIR(unix_mode)) {
        return std::unexpected(fail(name, "is not a regular file or folder"));
      }
      // Of the permissions only being executable is taken over: any execute bit gives 0755, so
      // 0100700 becomes 0755, and a set-user-ID bit is lost.
      if (unix_mode & 0111) mode = 0755;
    }
    // An entry without a declared size counts as 0 here, and the second pass then refuses it at
    // its first inflated byte.
    std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (size > limits.max_entry_bytes) {
      return std::unexpected(fail(name, fmt::format("unpacks to {} bytes, more than the {} allowed", size,
                                                    limits.max_entry_bytes)));
    }
    // Each size is already within the entry limit and the sum is checked after every addition, so
    // with the default limits it can't come near overflowing.
    total += size;
    if (total > limits.max_total_bytes) {
      return std::unexpected(fmt::format("Failed to unpack bundle: it unpacks to more than the {} bytes allowed",
                                         limits.max_total_bytes));
    }
    entries.push_back(Entry{static_cast<zip_uint64_t>(i), name, std::move(*parts), directory, size, mode});
  }

  std::error_code ec;
  std::filesystem::create_directories(output_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create {}: {}", output_dir.string(), ec.message()));
  Fd root(::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return std::unexpected(fmt::format("Failed to open {}: {}", output_dir.string(), std::strerror(errno)));

  std::vector<char> buffer(1 << 16);
  std::uint64_t written_total = 0;
  std::uint64_t files = 0;
  for (const auto& entry : entries) {
    // A duplicate, because `parent` is replaced and closed while descending, and the root must
    // stay open for the next entry.
    Fd parent(::dup(root.fd));
    std::size_t folders = entry.directory ? entry.parts.size() : entry.parts.size() - 1;
    for (std::size_t p = 0; p < folders; ++p) {
      auto next = enter(parent.fd, entry.parts[p], entry.name);
      if (!next) return std::unexpected(next.error());
      parent = std::move(*next);
    }
    if (entry.directory) continue;
    // `O_EXCL` makes an existing path an error, so no file is overwritten, whether an earlier
    // entry or something before this call put it there.
    Fd out(::openat(parent.fd, entry.parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    entry.mode));
    if (out.fd < 0) {
      return std::unexpected(fail(entry.name, errno == EEXIST ? "appears twice in the bundle"
                                                              : fmt::format("cannot be written: {}", std::strerror(errno))));
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(zip.get(), entry.index, 0), &zip_fclose);
    if (!in) return std::unexpected(fail(entry.name, fmt::format("cannot be read: {}", zip_strerror(zip.get()))));
    std::uint64_t written = 0;
    while (true) {
      zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
      if (got < 0) return std::unexpected(fail(entry.name, fmt::format("cannot be read: {}", zip_file_strerror(in.get()))));
      if (got == 0) break;
      written += static_cast<std::uint64_t>(got);
      written_total += static_cast<std::uint64_t>(got);
      // The declared sizes may lie: the bytes actually inflated count.
      if (written > entry.size || written > limits.max_entry_bytes || written_total > limits.max_total_bytes) {
        return std::unexpected(fail(entry.name, "inflates beyond its declared size or the limits"));
      }
      std::size_t done = 0;
      // `write` may take fewer bytes than offered, so the rest is offered again from `done`; a
      // call interrupted by a signal is just repeated.
      while (done < static_cast<std::size_t>(got)) {
        ssize_t put = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(got) - done);
        if (put < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(fail(entry.name, fmt::format("cannot be written: {}", std::strerror(errno))));
        }
        done += static_cast<std::size_t>(put);
      }
    }
    ++files;
  }
  return files;
}

}  // namespace zarvo::mcp
