#pragma once
// Readers and writers of our own for the simple image formats the image
// library has none for: BMP (and the bitmaps inside ICO files), QOI,
// farbfeld and DDS (uncompressed and the three DXT block codings), and the
// OpenEXR writer the library lacks. Every length and offset is checked
// against the data before it is read, and the size comes from the header
// before any pixel is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/files/app_paths.h"

namespace zarvo::commands::files {

enum class ImageFormat;

// Pixels with their channels interleaved, rows packed top to bottom: grey,
// grey and alpha, RGB or RGBA, in 8-bit samples or 16-bit ones (in this
// machine's byte order).
struct RawImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bands = 4;
  bool sixteen_bit = false;
  std::string pixels;
};

struct RawHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bands = 4;
  bool sixteen_bit = false;
};

// Whether the format is one of those read here.
bool raw_format(ImageFormat format);

// The size and layout the file declares, read from its header alone.
TextResult<RawHeader> read_raw_header(ImageFormat format, std::string_view bytes);
// The whole image; call after the header was found within the limits.
TextResult<RawImage> decode_raw(ImageFormat format, std::string_view bytes);
// `image` in the format: RGBA in 8-bit samples (farbfeld: 16-bit ones).
TextResult<std::string> encode_raw(ImageFormat format, const RawImage& image);

// The PNG inside an ICO file, when its largest image is one (the image
// library reads it); none when that image is a bitmap, read here instead.
std::optional<std::string_view> ico_png_entry(std::string_view bytes);
// An ICO file holding `png`, an encoded image of width × height.
std::string ico_with_png(std::string_view png, std::uint32_t width, std::uint32_t height);

// A file of our own in memory, with a path for libraries that open files by
// name only (the OpenEXR ones); it is gone when the object is.
class MemoryFile {
 public:
  static TextResult<MemoryFile> holding(std::string_view bytes);
  MemoryFile(MemoryFile&& other) noexcept;
  MemoryFile& operator=(MemoryFile&&) = delete;
  ~MemoryFile();
  const std::string& path() const { return path_; }
  TextResult<std::string> contents() const;

 private:
  explicit MemoryFile(int fd);
  int fd_ = -1;
  std::string path_;
};

// An OpenEXR file of half-float RGBA from `rgba`: width × height pixels of
// four linear floats, alpha from 0 to 1.
TextResult<std::string> encode_exr(const float* rgba, std::uint32_t width, std::uint32_t height);

}  // namespace zarvo::commands::files
