// The readers of the simple image formats on arbitrary bytes: the header is
// read from the header alone, a decode of what the header allows gives
// exactly the pixels it declares, and nothing is read past the data. The
// first byte picks the format.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/files/image_codecs.h"
#include "commands/files/image_files.h"

namespace {

using zarvo::commands::files::ImageFormat;

constexpr ImageFormat kFormats[] = {ImageFormat::Bmp, ImageFormat::Ico, ImageFormat::Qoi, ImageFormat::Farbfeld,
                                    ImageFormat::Dds};
// Enough for every seed and small images; a bigger declared size is only a header.
constexpr std::uint64_t kMaxPixelBytes = 16u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ImageFormat format = kFormats[data[0] % std::size(kFormats)];
  // A copy of its own, so that a read past the end is one the sanitizer sees.
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!zarvo::commands::files::raw_format(format)) std::abort();
  if (format == ImageFormat::Ico) (void)zarvo::commands::files::ico_png_entry(bytes);
  auto header = zarvo::commands::files::read_raw_header(format, bytes);
  if (!header) return 0;
  const std::uint64_t sample = header->sixteen_bit ? 2 : 1;
  const std::uint64_t declared = std::uint64_t{header->width} * header->height * header->bands * sample;
  if (header->width == 0 || header->height == 0 || declared > kMaxPixelBytes) return 0;
  auto image = zarvo::commands::files::decode_raw(format, bytes);
  if (!image) return 0;
  const std::uint64_t got_sample = image->sixteen_bit ? 2 : 1;
  if (std::uint64_t{image->width} * image->height * image->bands * got_sample != image->pixels.size()) std::abort();
  if (image->width != header->width || image->height != header->height) std::abort();
  return 0;
}
