/*
 * Builds the archives the bundle tests feed to the unpacker. write_zip goes through libzip and
 * takes names, modes and sizes as given, so a test can ask for an entry that an honest tool would
 * not make. The content comes from memory or from a callback that produces zeros, and libzip reads
 * it when the archive is closed. write_many_empty_entries_zip lays out the bytes itself, for
 * archives with very many entries.
 */
#pragma once
// Writing zip files for the bundle tests, hostile ones included.
#include <zip.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo::mcp::testing_support {

// A name ending in a slash makes a folder, and its content is then ignored. A nonzero zeros takes
// the place of content.
struct ZipEntry {
  std::string name;
  std::string content;
  std::optional<unsigned> unix_mode{};  // e.g. S_IFLNK | 0777 for a symbolic link
  std::uint64_t zeros = 0;            // when set, the content is this many zero bytes, streamed
};

namespace detail {
// Read position of one stream. write_zip allocates it and the FREE command deletes it, so libzip
// decides how long it lives.
struct Zeros {
  std::uint64_t total, offset = 0;
};
// libzip calls this with one command at a time. Large entries are made block by block, so 8 MiB of
// zeros needs no buffer of that size.
inline zip_int64_t zeros_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* z = static_cast<Zeros*>(state);
  switch (cmd) {
    // Starting again at zero lets the source be opened and read more than once.
    case ZIP_SOURCE_OPEN: z->offset = 0; return 0;
    case ZIP_SOURCE_READ: {
      // Cuts the last block to what is left. After that the result is 0, which tells libzip that
      // the data has ended.
      auto n = std::min<zip_uint64_t>(len, z->total - z->offset);
      std::memset(data, 0, n);
      z->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = z->total;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE: delete z; return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_FREE, ZIP_SOURCE_ERROR, -1);
    default: return -1;
  }
}
}  // namespace detail

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.name.ends_with('/')) {
      index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // Sources are read at zip_close, so the text is copied and must stay valid until then. The
      // final 1 hands the copy to libzip, which releases it with free, hence strdup and not new.
      zip_source_t* source = e.zeros           ? zip_source_function(zip, detail::zeros_source, new detail::Zeros{e.zeros})
                             : e.content.empty() ? zip_source_buffer(zip, nullptr, 0, 0)
                                                 : zip_source_buffer(zip, strdup(e.content.c_str()), e.content.size(), 1);
      index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // A successful add takes over the source; only after a failed one does it still belong to
      // the caller.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error(std::string("zip_file_add failed: ") + zip_strerror(zip));
    if (e.unix_mode) {
      // Zip keeps the Unix mode in the upper 16 bits of the external attributes: S_IFLNK | 0777 is
      // 0xa1ff and is stored as 0xa1ff0000.
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*e.unix_mode) << 16);
    }
  }
  // The archive is compressed and written here, so errors from the sources also surface at this
  // point.
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
}

// A zip of `count` empty stored files "f0", "f1", ... written directly (with
// the ZIP64 end records that more than 65535 entries need): libzip's writer
// takes many seconds for this under the address sanitizer.
inline void write_many_empty_entries_zip(const std::filesystem::path& path, std::uint32_t count) {
  std::string out, central;
  // Zip numbers are little-endian. The signature 0x04034b50 comes out as the bytes 50 4b 03 04,
  // which begin with "PK".
  auto u16 = [](std::string& s, std::uint16_t v) { s.push_back(char(v & 0xff)); s.push_back(char(v >> 8)); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, std::uint16_t(v & 0xffff)); u16(s, std::uint16_t(v >> 16)); };
  auto u64 = [&](std::string& s, std::uint64_t v) { u32(s, std::uint32_t(v)); u32(s, std::uint32_t(v >> 32)); };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = "f" + std::to_string(i);
    // Taken before the local header is added, because the central directory must point at that
    // header's first byte.
    auto offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0x21);
    u32(out, 0); u32(out, 0); u32(out, 0); u16(out, std::uint16_t(name.size())); u16(out, 0);
    out += name;
    u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 0);
    u16(central, 0); u16(central, 0x21); u32(central, 0); u32(central, 0); u32(central, 0);
    u16(central, std::uint16_t(name.size())); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
    u32(central, 0); u32(central, offset);
    central += name;
  }
  // Both values must be read before the directory is appended, or the offset would point behind
  // it.
  std::uint64_t cd_offset = out.size(), cd_size = central.size();
  out += central;
  std::uint64_t eocd64 = out.size();
  // The 44 is the size of this record without its first 12 bytes, the signature and the size field
  // itself.
  u32(out, 0x06064b50); u64(out, 44); u16(out, 45); u16(out, 45); u32(out, 0); u32(out, 0);
  u64(out, count); u64(out, count); u64(out, cd_size); u64(out, cd_offset);
  u32(out, 0x07064b50); u32(out, 0); u64(out, eocd64); u32(out, 1);
  // The old end record has 16-bit counts. The values with all bits set send a reader to the ZIP64
  // record for the real count, size and offset.
  u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, 0xffff); u16(out, 0xffff);
  u32(out, 0xffffffff); u32(out, 0xffffffff); u16(out, 0);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write zip");
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

}  // namespace zarvo::mcp::testing_support
