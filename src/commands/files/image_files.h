#pragma once
// Rewriting image files in place (shrinking to a box, re-encoding) and
// reading an image's pixel size. The format always comes from the file's
// first bytes, only that format's decoder ever sees the data, and the pixel
// count is checked from the header before anything is decoded. The decoding
// and encoding run in the image worker, within its deadline and cancel.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/files/app_paths.h"
#include "commands/files/image_worker.h"

namespace zarvo::commands::files {

enum class ImageFormat { Png, Jpeg, Gif, WebP, Tiff, Dds, Bmp, Ico, Hdr, Avif, Exr, Qoi, Pnm, Farbfeld };

// The first signature the leading bytes match, in the fixed order of the
// format table; nothing when none does.
std::optional<ImageFormat> detect_image_format(std::string_view bytes);
std::string_view image_format_name(ImageFormat format);

// Larger images are refused before decoding: four bytes a pixel of this
// many pixels is already 400 MB of memory.
inline constexpr std::uint64_t IMAGE_PIXEL_LIMIT = 100'000'000;
// So are images whose pixels take more memory decoded than that many pixels
// of four 16-bit channels: a TIFF may declare thousands of channels a pixel.
inline constexpr std::uint64_t IMAGE_DECODED_BYTES_LIMIT = IMAGE_PIXEL_LIMIT * 8;

// At most this many pixels in one frame of a format whose decoder is quick,
// an image is decoded in this process: faster than starting the worker.
inline constexpr std::uint64_t QUICK_DECODE_PIXELS = 2048 * 2048;

// Whether the header of `bytes` shows such an image (a header that cannot be
// read says no: the worker reports what is wrong with it).
bool quick_to_decode(std::string_view bytes);
// Whether the format's header is read in this process, whatever the image's
// size: its reader is quick and reads no pixels for it.
bool header_read_here(std::string_view bytes);

struct ResizeChoice {
  std::string_view filter;  // "Lanczos3", "CatmullRom" or "Triangle"
  int jpeg_quality = 85;
};
// The kernel and the JPEG quality for a source of `pixels` pixels when the
// caller asked for `quality` (0 meaning 85).
ResizeChoice resize_choice(std::uint64_t pixels, std::uint8_t quality);

// The size that fits `w` × `h` into the box, computed in 32-bit floating
// point and truncated toward zero, as the page expects it.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                    std::uint32_t max_h);

// Shrinks the image at `file` (a path with its links resolved) into the box
// and rewrites it in its own format through a temporary file; the answer is
// the compact JSON text with "filter", "height", "path" (`path_text`) and
// "width". An image that fits already is left byte for byte as it was
// ("filter" "skipped"). The write follows no link in place of the file, nor,
// when `file` lies in the data folder `data_dir`, in place of any folder
// below it.
TextResult<std::string> resize_image_file(const std::filesystem::path& file, std::string_view path_text,
                                          std::uint32_t max_width, std::uint32_t max_height, std::uint8_t quality,
                                          const ImageWorkOptions& options = {},
                                          const std::filesystem::path& data_dir = {});

// Decodes and re-encodes the image at `file` in its own format (JPEG at
// `quality`, WebP losslessly); false when it was left alone (an image of
// several frames); failures are the cause alone. The links of `file` are
// resolved once, first; the read and the write follow no link put in place
// of the image later, nor, in the data folder `data_dir`, in place of any
// folder below it.
TextResult<bool> optimize_image_file(const std::filesystem::path& file, std::uint8_t quality,
                                     const ImageWorkOptions& options = {},
                                     const std::filesystem::path& data_dir = {});

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The pixel size as shown (EXIF orientation applied), from the header: the
// pixels are never decoded for it.
TextResult<ImageSize> image_size(std::string bytes, const ImageWorkOptions& options = {});

// The work itself, in this process and without a deadline: what the image
// worker runs. A resize of an image that fits already has no encoding and
// the filter "skipped"; an optimization that leaves the image alone has none.
struct ResizedImage {
  std::string filter;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string encoded;
};
TextResult<ResizedImage> resize_image_data(std::string_view bytes, std::uint32_t max_width, std::uint32_t max_height,
                                           std::uint8_t quality);
TextResult<std::optional<std::string>> optimize_image_data(std::string_view bytes, std::uint8_t quality);
TextResult<ImageSize> image_data_size(std::string_view bytes);

// "image/jpeg", "image/png", "image/webp" by the name's extension, else
// "application/octet-stream".
std::string_view image_mime_from_extension(std::string_view file_path);

// Width, height, file size and MIME type of an image inside the
// application data folder.
struct ImageMetadata {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size = 0;
  std::string mime_type;
};
TextResult<ImageMetadata> get_image_metadata(const TextResult<std::filesystem::path>& app_data,
                                             std::string_view file_path, const ImageWorkOptions& options = {});

}  // namespace zarvo::commands::files
