/*
 * Reads and writes files at paths the caller names, using a BLAKE3 hash of the content to notice
 * changes between a read and a later write. A read returns the hash, the caller hands it back with
 * the new content, and the write goes ahead on an existing file only if its current bytes still
 * hash to that value. Each checked write returns the hash to use for the next one. The agent
 * variants first refuse paths inside the application data folder, then run the same code.
 */
#include "commands/files/external_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "commands/files/atomic_write.h"
#include "util/blake3.h"
#include "util/file_access.h"
#include "util/utf8.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t HASHED_PIECE_BYTES = 1 << 20;

std::optional<struct stat> stat_of(const std::string& path) {
  // c_str() would end at the null byte, so stat would examine a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as one. Any failure, not just
  // a missing file, comes back as none.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<std::uint64_t> modified_ms(const std::string& path) {
  auto st = stat_of(path);
  // Times before 1970 are negative and cannot be held in the unsigned result. Otherwise 12 s and
  // 345678901 ns become 12000 + 345 = 12345.
  if (!st || st->st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st->st_mtim.tv_nsec) / 1000000;
}

// Refused when the path leads into the application data folder.
std::optional<std::string> app_data_refusal(const TextResult<fs::path>& app_data, const std::string& path) {
  // Without a known data folder there is nothing to compare against, so the path is refused rather
  // than let through.
  if (!app_data) return "Could not get app data directory: " + app_data.error();
  if (path.find('\0') != std::string::npos) return std::string("Invalid path: null byte detected");
  std::error_code ec;
  // Links and ".." are resolved before the comparison, so a path that reaches the data folder
  // indirectly is caught too. The weak form accepts a tail that does not exist yet, which a write
  // to a new file needs.
  fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return "Invalid path: " + ec.message();
  if (is_within_app_data(target, *app_data)) return std::string(AGENT_APP_DATA_DENIED);
  return std::nullopt;
}

// The hash of a regular file's bytes, read a piece at a time: a file of any
// size is compared without being held whole.
TextResult<std::string> hash_of_file(const std::string& path) {
  auto file = util::open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error().text));
  // The piecewise digest has to equal file_content_hash of the same bytes, since the conflict
  // check compares one with the other.
  util::Blake3 hasher;
  for (;;) {
    auto piece = util::read_chunk(file->fd.get(), HASHED_PIECE_BYTES);
    if (!piece) return std::unexpected(std::move(piece.error().text));
    // An empty piece marks the end of the file; an empty file gets there on the first read and
    // yields the hash of no bytes.
    if (piece->empty()) return hasher.hex_digest();
    hasher.update(*piece);
  }
}

}  // namespace

std::string file_content_hash(std::string_view bytes) { return util::blake3_hex(bytes); }

TextResult<ExternalFileContent> read_external_file(const std::string& path) {
  auto st = stat_of(path);
  if (!st) return std::unexpected("File does not exist: " + path);
  if (!S_ISREG(st->st_mode)) return std::unexpected("Path is not a file: " + path);
  auto bytes = util::read_regular_file(path, EXTERNAL_FILE_READ_LIMIT);
  if (!bytes) return std::unexpected("Failed to read file: " + bytes.error().text);
  ExternalFileContent out;
  // Hash and size describe the raw bytes on disk, not the converted text, and must be taken before
  // `bytes` is moved into the content below.
  out.content_hash = file_content_hash(*bytes);
  out.size = bytes->size();
  // When set, the content is a converted copy, and writing it back would not reproduce the
  // original bytes.
  out.is_lossy = !util::is_valid_utf8(*bytes);
  out.encoding = out.is_lossy ? "utf-8-lossy" : "utf-8";
  out.content = out.is_lossy ? util::utf8_lossy(*bytes) : std::move(*bytes);
  out.modified_at_ms = modified_ms(path);
  return out;
}

bool external_file_exists(const std::string& path) {
  auto st = stat_of(path);
  return st && S_ISREG(st->st_mode);
}

// Replaces an existing regular file without comparing hashes, and never creates one.
TextResult<void> overwrite_external_file(const std::string& path, std::string_view content) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("Invalid path: null byte detected"));
  auto st = stat_of(path);
  if (!st) return std::unexpected("File does not exist: " + path);
  if (!S_ISREG(st->st_mode)) return std::unexpected("Path is not a file: " + path);
  return write_file_atomically(path, content);
}

TextResult<ExternalFileWriteResult> write_file_with_conflict_check(const std::string& path, std::string_view content,
                                                                   const std::optional<std::string>& expected_hash) {
  // Checked ahead of stat_of, whose none for such a path would otherwise be taken for a new file.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("Invalid path: null byte detected"));
  auto st = stat_of(path);
  if (st && !S_ISREG(st->st_mode)) return std::unexpected("Path exists but is not a file: " + path);
  // The hash is compared only when the file exists and the caller gave one; a missing file is
  // simply created, whatever hash was expected.
  if (st && expected_hash) {
    auto current = hash_of_file(path);
    if (!current) return std::unexpected("Failed to read file for conflict check: " + current.error());
    if (*current != *expected_hash) return std::unexpected(std::string(CONFLICT_TEXT));
  }
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  // A bare name such as "notes.txt" has no parent, and there is then no folder to create.
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto written = write_file_atomically(path, content); !written) return std::unexpected(written.error());
  // Hashed from the content just written, without reading the file again; it matches what
  // read_external_file reports for the same bytes.
  return ExternalFileWriteResult{file_content_hash(content), modified_ms(path)};
}

TextResult<ExternalFileContent> agent_read_external_file(const TextResult<fs::path>& app_data,
                                                         const std::string& path) {
  if (auto refusal = app_data_refusal(app_data, path)) return std::unexpected(*refusal);
  return read_external_file(path);
}

// The expected hash is mandatory here, so an existing file is always compared before it is
// replaced.
TextResult<ExternalFileWriteResult> agent_write_external_file(const TextResult<fs::path>& app_data,
                                                              const std::string& path, std::string_view content,
                                                              const std::string& expected_hash) {
  if (auto refusal = app_data_refusal(app_data, path)) return std::unexpected(*refusal);
  return write_file_with_conflict_check(path, content, expected_hash);
}

}  // namespace zarvo::commands::files
