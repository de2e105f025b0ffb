#include "commands/files/image_files.h"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "commands/files/image_codecs.h"
#include "json/json.h"
#include "util/file_access.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

// The loaders of the formats above, by the library's names for them.
// The OpenEXR loader reads files by name only: it is given a file in memory
// holding the bytes, and reads nothing else.
constexpr const char* USED_LOADERS[] = {"pngload_buffer",  "jpegload_buffer", "gifload_buffer", "webpload_buffer",
                                        "tiffload_buffer", "radload_buffer",  "heifload_buffer", "ppmload_source",
                                        "openexrload"};

// The library is set up once per process. Its operation cache is off: every
// call works on a fresh file, and cached pixels would only hold memory. Every
// other loader is blocked, so that no later call that lets the library pick
// one can reach a loader that reads further files (SVG with its references,
// the library's own format, matrix or CSV text) or one never hardened for
// hostile data (PDF, the catch-all of the installed image suites).
bool codec_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("zarvo") != 0) return false;
    vips_cache_set_max(0);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* nickname : USED_LOADERS) {
      GType type = vips_type_find("VipsOperation", nickname);
      if (type != 0) vips_operation_block_set(g_type_name(type), FALSE);
    }
    return true;
  }();
  return ready;
}

// The library's last error text, taken and cleared.
std::string codec_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("unknown codec error") : text;
}

// One reference to an image of the library, dropped on scope exit.
class Image {
 public:
  Image() = default;
  explicit Image(VipsImage* image) : image_(image) {}
  Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    std::swap(image_, other.image_);
    return *this;
  }
  ~Image() {
    if (image_) g_object_unref(image_);
  }
  VipsImage* get() const { return image_; }
  VipsImage** out() { return &image_; }
  std::uint32_t width() const { return static_cast<std::uint32_t>(vips_image_get_width(image_)); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(vips_image_get_height(image_)); }

 private:
  VipsImage* image_ = nullptr;
};

// Runs one library operation writing into a new image; its error text when it fails.
template <class Op>
TextResult<Image> apply(Op op) {
  Image result;
  if (op(result.out()) != 0) return std::unexpected(codec_error());
  return result;
}

// The library's loader from memory for a format; none for PNM (read from a
// memory source instead) and for formats it cannot decode here (DDS, BMP,
// ICO, OpenEXR, QOI, farbfeld).
using BufferLoader = int (*)(void*, std::size_t, VipsImage**, ...);
BufferLoader buffer_loader(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return vips_pngload_buffer;
    case ImageFormat::Jpeg: return vips_jpegload_buffer;
    case ImageFormat::Gif: return vips_gifload_buffer;
    case ImageFormat::WebP: return vips_webpload_buffer;
    case ImageFormat::Tiff: return vips_tiffload_buffer;
    case ImageFormat::Hdr: return vips_radload_buffer;
    case ImageFormat::Avif: return vips_heifload_buffer;
    default: return nullptr;
  }
}

// How the pixels are to be read. A resize reads each pixel once, in order,
// so the decoder holds a few rows instead of the whole image; a JPEG decoder
// can also shrink while it decodes, by 2, 4 or 8.
struct LoadOptions {
  bool sequential = false;
  int jpeg_shrink = 1;
};

// The header of the detected format only, through that format's own loader;
// pixels are decoded later, on demand. `bytes` must outlive the image.
TextResult<Image> open_header(ImageFormat format, std::string_view bytes, LoadOptions how = {}) {
  if (!codec_ready()) return std::unexpected(std::string("image library could not start"));
  const void* data = bytes.data();
  std::size_t size = bytes.size();
  // Damaged data fails instead of decoding as grey.
  auto fail_on = VIPS_FAIL_ON_ERROR;
  TextResult<Image> image = std::unexpected(fmt::format("no decoder for {} images", image_format_name(format)));
  if (auto load = buffer_loader(format)) {
    const auto access = how.sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
    image = apply([&](VipsImage** o) {
      if (format == ImageFormat::Jpeg && how.jpeg_shrink > 1)
        return load(const_cast<void*>(data), size, o, "fail_on", fail_on, "access", access, "shrink", how.jpeg_shrink,
                    nullptr);
      return load(const_cast<void*>(data), size, o, "fail_on", fail_on, "access", access, nullptr);
    });
  } else if (format == ImageFormat::Pnm) {
    VipsSource* source = vips_source_new_from_memory(data, size);
    if (!source) return std::unexpected(codec_error());
    image = apply([&](VipsImage** o) { return vips_ppmload_source(source, o, "fail_on", fail_on, nullptr); });
    g_object_unref(source);
  } else if (format == ImageFormat::Exr) {
    auto file = MemoryFile::holding(bytes);
    if (!file) return std::unexpected(file.error());
    image = apply([&](VipsImage** o) { return vips_openexrload(file->path().c_str(), o, "fail_on", fail_on, nullptr); });
    // The loader reads pixels on demand: the file lives as long as the image.
    if (image)
      g_object_set_data_full(G_OBJECT(image->get()), "zarvo-memory-file", new MemoryFile(std::move(*file)),
                             [](gpointer owned) { delete static_cast<MemoryFile*>(owned); });
  } else if (format == ImageFormat::Ico && ico_png_entry(bytes)) {
    return open_header(ImageFormat::Png, *ico_png_entry(bytes), how);
  } else if (raw_format(format)) {
    // Our own readers: a header of no pixels, which `open_image` replaces by
    // the decoded image once the size is found within the limits.
    auto raw = read_raw_header(format, bytes);
    if (!raw) return std::unexpected(raw.error());
    Image header(vips_image_new());
    vips_image_init_fields(header.get(), static_cast<int>(raw->width), static_cast<int>(raw->height), raw->bands,
                           raw->sixteen_bit ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           raw->sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    return header;
  }
  return image;
}

// The pixels of a format read by our own readers, as an image of the library.
TextResult<Image> decode_raw_image(ImageFormat format, std::string_view bytes) {
  auto raw = decode_raw(format, bytes);
  if (!raw) return std::unexpected(raw.error());
  auto interpretation = raw->bands >= 3 ? (raw->sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                                        : (raw->sixteen_bit ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
  Image image(vips_image_new_from_memory_copy(raw->pixels.data(), raw->pixels.size(), static_cast<int>(raw->width),
                                              static_cast<int>(raw->height), raw->bands,
                                              raw->sixteen_bit ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR));
  if (!image.get()) return std::unexpected(codec_error());
  image.get()->Type = interpretation;
  return image;
}

// Whether the image's pixels, as its header declares them, may be decoded.
TextResult<void> within_limits(const Image& image) {
  std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  if (pixels > IMAGE_PIXEL_LIMIT)
    return std::unexpected(fmt::format("image of {}x{} pixels exceeds the limit of {} pixels", image.width(),
                                       image.height(), IMAGE_PIXEL_LIMIT));
  const int channels = vips_image_get_bands(image.get());
  const std::uint64_t decoded = pixels * static_cast<std::uint64_t>(channels) *
                                static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(image.get())));
  if (decoded > IMAGE_DECODED_BYTES_LIMIT)
    return std::unexpected(fmt::format("image of {}x{} pixels with {} channels takes {} bytes decoded, more than the "
                                       "limit of {} bytes",
                                       image.width(), image.height(), channels, decoded, IMAGE_DECODED_BYTES_LIMIT));
  return {};
}

// The header, refused when its pixels would take too much memory decoded.
TextResult<Image> open_image(ImageFormat format, std::string_view bytes, LoadOptions how = {}) {
  auto image = open_header(format, bytes, how);
  if (!image) return image;
  if (auto allowed = within_limits(*image); !allowed) return std::unexpected(std::move(allowed.error()));
  if (raw_format(format) && !(format == ImageFormat::Ico && ico_png_entry(bytes))) return decode_raw_image(format, bytes);
  return image;
}

// The size as shown, with the orientation the resize applies, from the
// header alone: decoding a large image only to measure it would cost its
// whole memory.
ImageSize upright_size(const Image& header) {
  if (vips_image_get_orientation_swap(header.get())) return {header.height(), header.width()};
  return {header.width(), header.height()};
}

// Decoded with its EXIF orientation applied, so that dropping the metadata
// on encoding cannot turn a photograph on its side.
TextResult<Image> decode_upright(ImageFormat format, std::string_view bytes) {
  auto image = open_image(format, bytes);
  if (!image) return image;
  auto upright = apply([&](VipsImage** o) { return vips_autorot(image->get(), o, nullptr); });
  if (!upright) return upright;
  // Decode now, so that damaged data fails here and not inside an encoder.
  return apply([&](VipsImage** o) {
    *o = vips_image_copy_memory(upright->get());
    return *o ? 0 : -1;
  });
}

// Four 8-bit channels, sRGB, whatever the source's colour type and depth.
TextResult<Image> to_rgba8(const Image& image) {
  auto srgb = apply([&](VipsImage** o) { return vips_colourspace(image.get(), o, VIPS_INTERPRETATION_sRGB, nullptr); });
  if (!srgb) return srgb;
  auto bytes = apply([&](VipsImage** o) { return vips_cast_uchar(srgb->get(), o, nullptr); });
  if (!bytes) return bytes;
  if (vips_image_get_bands(bytes->get()) == 4) return bytes;
  if (vips_image_get_bands(bytes->get()) == 3)
    return apply([&](VipsImage** o) { return vips_bandjoin_const1(bytes->get(), o, 255.0, nullptr); });
  return std::unexpected(fmt::format("unexpected {} channels after conversion", vips_image_get_bands(bytes->get())));
}

VipsKernel kernel_for(std::string_view filter) {
  if (filter == "Lanczos3") return VIPS_KERNEL_LANCZOS3;
  if (filter == "CatmullRom") return VIPS_KERNEL_CUBIC;
  return VIPS_KERNEL_LINEAR;
}

// Colour multiplied by alpha before the convolution and divided after it, so
// transparent pixels leave no fringe. Both scales are passed: the library
// would otherwise round a side the page expects truncated.
TextResult<Image> resample(const Image& rgba, std::uint32_t target_w, std::uint32_t target_h, VipsKernel kernel) {
  auto premultiplied = apply([&](VipsImage** o) { return vips_premultiply(rgba.get(), o, nullptr); });
  if (!premultiplied) return premultiplied;
  double hscale = static_cast<double>(target_w) / premultiplied->width();
  double vscale = static_cast<double>(target_h) / premultiplied->height();
  // A box average by whole factors first, down to twice the target, and the
  // chosen kernel over what is left: shrunk in one pass, a photograph into a
  // thumbnail needs a kernel of hundreds of source pixels a side, and as
  // many rows of floats held at once.
  constexpr double REDUCE_GAP = 2.0;
  auto resized = apply([&](VipsImage** o) {
    return vips_resize(premultiplied->get(), o, hscale, "vscale", vscale, "kernel", kernel, "gap", REDUCE_GAP, nullptr);
  });
  if (!resized) return resized;
  auto straight = apply([&](VipsImage** o) { return vips_unpremultiply(resized->get(), o, nullptr); });
  if (!straight) return straight;
  auto result = apply([&](VipsImage** o) { return vips_cast_uchar(straight->get(), o, nullptr); });
  if (!result) return result;
  if (result->width() != target_w || result->height() != target_h)
    return std::unexpected(fmt::format("resampler produced {}x{} instead of {}x{}", result->width(), result->height(),
                                       target_w, target_h));
  return result;
}

// Bytes written by a saver into library memory, copied out and freed.
template <class Save>
TextResult<std::string> save_with(Save save) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (save(&buffer, &length) != 0) return std::unexpected(codec_error());
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// Metadata is stripped by every encoder: the pixels are all that is kept.
TextResult<std::string> encode(ImageFormat format, const Image& image, int jpeg_quality) {
  VipsImage* in = image.get();
  switch (format) {
    case ImageFormat::Jpeg: {
      // Three colour components; alpha is dropped, grey gains colour channels.
      auto srgb = apply([&](VipsImage** o) { return vips_colourspace(in, o, VIPS_INTERPRETATION_sRGB, nullptr); });
      if (!srgb) return std::unexpected(srgb.error());
      auto colour = apply([&](VipsImage** o) { return vips_extract_band(srgb->get(), o, 0, "n", 3, nullptr); });
      if (!colour) return std::unexpected(colour.error());
      auto bytes = apply([&](VipsImage** o) { return vips_cast_uchar(colour->get(), o, nullptr); });
      if (!bytes) return std::unexpected(bytes.error());
      int q = std::clamp(jpeg_quality, 1, 100);
      return save_with([&](void** b, std::size_t* n) {
        return vips_jpegsave_buffer(bytes->get(), b, n, "Q", q, "strip", TRUE, "interlace", FALSE, nullptr);
      });
    }
    case ImageFormat::WebP: {
      auto rgba = to_rgba8(image);
      if (!rgba) return std::unexpected(rgba.error());
      return save_with([&](void** b, std::size_t* n) {
        return vips_webpsave_buffer(rgba->get(), b, n, "lossless", TRUE, "strip", TRUE, nullptr);
      });
    }
    case ImageFormat::Png:
      return save_with([&](void** b, std::size_t* n) { return vips_pngsave_buffer(in, b, n, "strip", TRUE, nullptr); });
    case ImageFormat::Gif:
      return save_with([&](void** b, std::size_t* n) { return vips_gifsave_buffer(in, b, n, "strip", TRUE, nullptr); });
    case ImageFormat::Tiff:
      return save_with([&](void** b, std::size_t* n) { return vips_tiffsave_buffer(in, b, n, "strip", TRUE, nullptr); });
    case ImageFormat::Hdr:
      return save_with([&](void** b, std::size_t* n) { return vips_radsave_buffer(in, b, n, "strip", TRUE, nullptr); });
    case ImageFormat::Avif:
      return save_with([&](void** b, std::size_t* n) {
        return vips_heifsave_buffer(in, b, n, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, "strip", TRUE, nullptr);
      });
    case ImageFormat::Pnm: {
      // Binary PNM without alpha: grey images as PGM, colour ones as PPM, in
      // 8-bit or 16-bit samples as they came. Only a real alpha is
      // flattened: the last band of an RGB image is blue.
      auto flat = vips_image_hasalpha(in) ? apply([&](VipsImage** o) { return vips_flatten(in, o, nullptr); })
                                          : apply([&](VipsImage** o) { return vips_copy(in, o, nullptr); });
      if (!flat) return std::unexpected(flat.error());
      const bool grey = vips_image_get_bands(flat->get()) < 3;
      const VipsBandFormat depth = vips_image_get_format(flat->get());
      TextResult<Image> bytes = std::unexpected(std::string());
      if (depth == VIPS_FORMAT_UCHAR || depth == VIPS_FORMAT_USHORT) {
        bytes = std::move(flat);
      } else {
        // Floats and the rest: scaled to 8-bit samples of their colour space,
        // not cut at 255.
        auto shown = apply([&](VipsImage** o) {
          return vips_colourspace(flat->get(), o, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr);
        });
        if (!shown) return std::unexpected(shown.error());
        bytes = apply([&](VipsImage** o) { return vips_cast_uchar(shown->get(), o, nullptr); });
      }
      if (!bytes) return std::unexpected(bytes.error());
      VipsTarget* target = vips_target_new_to_memory();
      const int saved = vips_ppmsave_target(bytes->get(), target, "format",
                                            grey ? VIPS_FOREIGN_PPM_FORMAT_PGM : VIPS_FOREIGN_PPM_FORMAT_PPM, "ascii",
                                            FALSE, "strip", TRUE, nullptr);
      TextResult<std::string> out = std::unexpected(std::string());
      if (saved != 0) {
        out = std::unexpected(codec_error());
      } else {
        // The target's bytes, in a reference of the library's own kind.
        VipsBlob* blob = nullptr;
        g_object_get(target, "blob", &blob, nullptr);
        std::size_t length = 0;
        const void* data = blob ? vips_blob_get(blob, &length) : nullptr;
        out = data ? std::string(static_cast<const char*>(data), length) : std::string();
        if (blob) vips_area_unref(VIPS_AREA(blob));
      }
      g_object_unref(target);
      return out;
    }
    case ImageFormat::Ico: {
      auto rgba = to_rgba8(image);
      if (!rgba) return std::unexpected(rgba.error());
      auto png = save_with([&](void** b, std::size_t* n) { return vips_pngsave_buffer(rgba->get(), b, n, "strip", TRUE, nullptr); });
      if (!png) return png;
      return ico_with_png(*png, rgba->width(), rgba->height());
    }
    case ImageFormat::Exr: {
      // Linear light in floats, alpha from 0 to 1: an OpenEXR image decoded
      // is that already; 8-bit sRGB pixels are converted.
      TextResult<Image> linear = std::unexpected(std::string());
      if (vips_image_get_interpretation(in) == VIPS_INTERPRETATION_scRGB) {
        linear = apply([&](VipsImage** o) { return vips_cast_float(in, o, nullptr); });
      } else {
        auto rgba = to_rgba8(image);
        if (!rgba) return std::unexpected(rgba.error());
        auto colour = apply([&](VipsImage** o) { return vips_extract_band(rgba->get(), o, 0, "n", 3, nullptr); });
        if (!colour) return std::unexpected(colour.error());
        auto alpha = apply([&](VipsImage** o) { return vips_extract_band(rgba->get(), o, 3, nullptr); });
        if (!alpha) return std::unexpected(alpha.error());
        auto light = apply([&](VipsImage** o) { return vips_colourspace(colour->get(), o, VIPS_INTERPRETATION_scRGB, nullptr); });
        if (!light) return std::unexpected(light.error());
        auto unit = apply([&](VipsImage** o) { return vips_linear1(alpha->get(), o, 1.0 / 255.0, 0.0, nullptr); });
        if (!unit) return std::unexpected(unit.error());
        linear = apply([&](VipsImage** o) { return vips_bandjoin2(light->get(), unit->get(), o, nullptr); });
      }
      if (!linear) return std::unexpected(linear.error());
      if (vips_image_get_bands(linear->get()) == 3) {
        auto opaque = apply([&](VipsImage** o) { return vips_bandjoin_const1(linear->get(), o, 1.0, nullptr); });
        if (!opaque) return std::unexpected(opaque.error());
        linear = std::move(opaque);
      }
      if (vips_image_get_bands(linear->get()) != 4)
        return std::unexpected(fmt::format("OpenEXR images of {} channels are not written", vips_image_get_bands(linear->get())));
      auto floats = apply([&](VipsImage** o) { return vips_cast_float(linear->get(), o, nullptr); });
      if (!floats) return std::unexpected(floats.error());
      std::size_t length = 0;
      void* memory = vips_image_write_to_memory(floats->get(), &length);
      if (!memory) return std::unexpected(codec_error());
      auto encoded = encode_exr(static_cast<const float*>(memory), floats->width(), floats->height());
      g_free(memory);
      return encoded;
    }
    case ImageFormat::Bmp:
    case ImageFormat::Qoi:
    case ImageFormat::Dds:
    case ImageFormat::Farbfeld: {
      // Farbfeld keeps 16-bit samples when it has them (an optimised
      // farbfeld file); the others take 8-bit RGBA.
      const bool wide = format == ImageFormat::Farbfeld;
      TextResult<Image> pixels = std::unexpected(std::string());
      if (wide && vips_image_get_format(in) == VIPS_FORMAT_USHORT && vips_image_get_bands(in) == 4)
        pixels = apply([&](VipsImage** o) { return vips_copy(in, o, nullptr); });
      else
        pixels = to_rgba8(image);
      if (!pixels) return std::unexpected(pixels.error());
      std::size_t length = 0;
      void* memory = vips_image_write_to_memory(pixels->get(), &length);
      if (!memory) return std::unexpected(codec_error());
      RawImage raw{pixels->width(), pixels->height(), 4, wide, std::string(static_cast<const char*>(memory), length)};
      g_free(memory);
      if (wide && vips_image_get_format(pixels->get()) == VIPS_FORMAT_UCHAR) {
        // 8-bit samples widened: v × 257 spans the 16-bit range exactly.
        std::string widened(raw.pixels.size() * 2, '\0');
        for (std::size_t i = 0; i < raw.pixels.size(); ++i) {
          const std::uint16_t v = static_cast<std::uint16_t>(static_cast<unsigned char>(raw.pixels[i]) * 257);
          std::memcpy(widened.data() + 2 * i, &v, 2);
        }
        raw.pixels = std::move(widened);
      }
      return encode_raw(format, raw);
    }
    default: return std::unexpected(fmt::format("no encoder for {} images", image_format_name(format)));
  }
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string resize_answer(std::string_view filter, std::uint32_t width, std::uint32_t height,
                          std::string_view path_text) {
  json::Json answer = json::Json::object();
  answer["filter"] = filter;
  answer["height"] = height;
  answer["path"] = util::is_valid_utf8(path_text) ? std::string(path_text) : std::string("unknown_path");
  answer["width"] = width;
  return answer.dump();
}

// The worker's line of `N` fields separated by single spaces.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> head_fields(std::string_view head) {
  std::array<std::string_view, N> fields;
  for (std::size_t i = 0; i < N; ++i) {
    auto space = i + 1 < N ? head.find(' ') : std::string_view::npos;
    if (i + 1 < N && space == std::string_view::npos) return std::nullopt;
    fields[i] = head.substr(0, space);
    head.remove_prefix(space == std::string_view::npos ? head.size() : space + 1);
  }
  return fields;
}

}  // namespace

std::optional<ImageFormat> detect_image_format(std::string_view b) {
  auto at = [&](std::size_t offset, std::string_view sig) { return b.size() >= offset + sig.size() && b.substr(offset, sig.size()) == sig; };
  using std::string_view_literals::operator""sv;
  if (at(0, "\x89PNG\r\n\x1A\n"sv)) return ImageFormat::Png;
  if (at(0, "\xFF\xD8\xFF"sv)) return ImageFormat::Jpeg;
  if (at(0, "GIF89a") || at(0, "GIF87a")) return ImageFormat::Gif;
  if (at(0, "RIFF") && at(8, "WEBP")) return ImageFormat::WebP;
  if (at(0, "MM\x00\x2A"sv) || at(0, "II\x2A\x00"sv)) return ImageFormat::Tiff;
  if (at(0, "DDS ")) return ImageFormat::Dds;
  if (at(0, "BM")) return ImageFormat::Bmp;
  if (at(0, "\x00\x00\x01\x00"sv)) return ImageFormat::Ico;
  if (at(0, "#?RADIANCE")) return ImageFormat::Hdr;
  if (at(0, "\x00\x00"sv) && at(4, "ftypavif")) return ImageFormat::Avif;
  if (at(0, "\x76\x2F\x31\x01"sv)) return ImageFormat::Exr;
  if (at(0, "qoif")) return ImageFormat::Qoi;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::Pnm;
  if (at(0, "farbfeld")) return ImageFormat::Farbfeld;
  return std::nullopt;
}

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Dds: return "DDS";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Ico: return "ICO";
    case ImageFormat::Hdr: return "Radiance HDR";
    case ImageFormat::Avif: return "AVIF";
    case ImageFormat::Exr: return "OpenEXR";
    case ImageFormat::Qoi: return "QOI";
    case ImageFormat::Pnm: return "PNM";
    case ImageFormat::Farbfeld: return "farbfeld";
  }
  return "unknown";
}

ResizeChoice resize_choice(std::uint64_t pixels, std::uint8_t quality) {
  int q = quality == 0 ? 85 : quality;
  if (pixels <= 2'000'000) return {"Lanczos3", q};
  if (pixels < 5'000'000) return {"CatmullRom", q};
  if (pixels < 7'000'000) return {"CatmullRom", std::min(q, 80)};
  return {"Triangle", std::min(q, 75)};
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                    std::uint32_t max_h) {
  float s = std::min(static_cast<float>(max_w) / static_cast<float>(w), static_cast<float>(max_h) / static_cast<float>(h));
  auto truncate = [](float v) -> std::uint32_t {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
  };
  return {truncate(static_cast<float>(w) * s), truncate(static_cast<float>(h) * s)};
}

TextResult<ResizedImage> resize_image_data(std::string_view bytes, std::uint32_t max_width, std::uint32_t max_height,
                                           std::uint8_t quality) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto step = start;
  auto lap = [&step] {
    double ms = ms_since(step);
    step = Clock::now();
    return ms;
  };

  auto format = detect_image_format(bytes);
  if (!format) return std::unexpected(std::string("Failed to determine image format: the data matches no known image signature"));
  double guess_ms = lap();
  // An image that fits already is known from its header and never decoded.
  auto header = open_header(*format, bytes);
  if (!header) return std::unexpected("Failed to load image: " + header.error());
  ImageSize shown = upright_size(*header);
  if (shown.width <= max_width && shown.height <= max_height)
    return ResizedImage{"skipped", shown.width, shown.height, {}};
  // The limits are checked by `open_image` below, on the size that is really
  // decoded: a JPEG shrunk while it decodes may be far larger as stored.

  const std::uint32_t w = shown.width, h = shown.height;
  auto [target_w, target_h] = fitted_size(w, h, max_width, max_height);
  std::uint64_t pixels = std::uint64_t{w} * h;
  ResizeChoice choice = resize_choice(pixels, quality);
  // A side truncated to nothing (a strip of one pixel into a small box) keeps
  // one pixel: an image cannot be encoded without any.
  target_w = std::max(target_w, 1u);
  target_h = std::max(target_h, 1u);

  // Shrunk as stored and turned upright afterwards: a quarter turn of the
  // whole image would need all of its pixels at once, of the thumbnail few.
  const bool turned = vips_image_get_orientation_swap(header->get());
  const std::uint32_t stored_w = turned ? target_h : target_w, stored_h = turned ? target_w : target_h;
  // The decoder's own shrink is a plain block average: it stops while the
  // kernel still has at least a factor of two to do.
  const double shrink = std::min(static_cast<double>(w) / target_w, static_cast<double>(h) / target_h);
  LoadOptions how{.sequential = true, .jpeg_shrink = shrink >= 16 ? 8 : shrink >= 8 ? 4 : shrink >= 4 ? 2 : 1};
  auto image = open_image(*format, bytes, how);
  if (!image) return std::unexpected("Failed to load image: " + image.error());
  double decode_ms = lap();
  console("Resizing {}x{} -> {}x{} using {} (SIMD)", w, h, target_w, target_h, choice.filter);

  auto rgba = to_rgba8(*image);
  if (!rgba) return std::unexpected("Failed to create source image for resize: " + rgba.error());
  double rgba_ms = lap();
  auto resized = resample(*rgba, stored_w, stored_h, kernel_for(choice.filter));
  if (!resized) return std::unexpected("Failed to resize image: " + resized.error());
  auto upright = apply([&](VipsImage** o) { return vips_autorot(resized->get(), o, nullptr); });
  if (!upright) return std::unexpected("Failed to resize image: " + upright.error());
  // The pixels are decoded only now, as the shrink asks for them: damaged
  // data fails here, before any encoder sees it.
  auto small = apply([&](VipsImage** o) {
    *o = vips_image_copy_memory(upright->get());
    return *o ? 0 : -1;
  });
  if (!small) return std::unexpected("Failed to load image: " + small.error());
  // A grey PNM stays a grey one.
  if (*format == ImageFormat::Pnm && vips_image_get_bands(image->get()) < 3) {
    small = apply([&](VipsImage** o) { return vips_colourspace(small->get(), o, VIPS_INTERPRETATION_B_W, nullptr); });
    if (!small) return std::unexpected("Failed to encode resized image: " + small.error());
  }
  double resize_ms = lap();

  if (*format == ImageFormat::Jpeg)
    console("Encoding JPEG with quality {} (pixel_count={})", choice.jpeg_quality, pixels);
  auto encoded = encode(*format, *small, choice.jpeg_quality);
  if (!encoded) return std::unexpected("Failed to encode resized image: " + encoded.error());
  double encode_ms = lap();

  float saving = bytes.empty() ? 0.0f
                               : (static_cast<float>(bytes.size()) - static_cast<float>(encoded->size())) /
                                     static_cast<float>(bytes.size()) * 100.0f;
  console(
      "[resize_image] {}x{} -> {}x{} ({} -> {} bytes, {:.1f}% compression) | total {:.1f}ms = guess {:.1f} + decode "
      "{:.1f} + to_rgba {:.1f} + resize {:.1f} + encode {:.1f}",
      w, h, target_w, target_h, bytes.size(), encoded->size(), saving, ms_since(start), guess_ms, decode_ms, rgba_ms,
      resize_ms, encode_ms);
  return ResizedImage{std::string(choice.filter), target_w, target_h, std::move(*encoded)};
}

TextResult<std::optional<std::string>> optimize_image_data(std::string_view bytes, std::uint8_t quality) {
  auto format = detect_image_format(bytes);
  if (!format) return std::unexpected(std::string("the data matches no known image signature"));
  // Re-encoding keeps one frame: an animation is left as it is.
  auto header = open_image(*format, bytes);
  if (!header) return std::unexpected(header.error());
  if (vips_image_get_n_pages(header->get()) > 1) return std::nullopt;
  auto image = decode_upright(*format, bytes);
  if (!image) return std::unexpected(image.error());
  auto encoded = encode(*format, *image, quality);
  if (!encoded) return std::unexpected(encoded.error());
  return std::move(*encoded);
}

TextResult<ImageSize> image_data_size(std::string_view bytes) {
  auto format = detect_image_format(bytes);
  if (!format) return std::unexpected(std::string("the data matches no known image signature"));
  auto header = open_header(*format, bytes);
  if (!header) return std::unexpected(header.error());
  return upright_size(*header);
}

namespace {

// An image file read for the worker, which cannot take more than it may use
// whatever the image: a larger file (a video under an image's name, a disk
// image) is refused before it fills this process's memory. A path that was
// checked with its links resolved is read without `follow_final_link`, so a
// link put in its place since is not followed.
TextResult<std::string> read_image_file(const fs::path& file, const ImageWorkOptions& options, bool follow_final_link) {
  const std::uint64_t most = options.memory_bytes ? options.memory_bytes : IMAGE_WORKER_MEMORY_BYTES;
  auto bytes = util::read_regular_file(file, most, follow_final_link);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

// The rewritten image replaces the file it was read from through a temporary
// file renamed over it, and never through a link: one put in the file's
// place since the command's check would carry the write to whatever it
// points to. In the data folder no folder on the way is followed either;
// elsewhere the folder is the user's choice, reached as they set it up.
TextResult<void> write_image_back(const fs::path& file, const fs::path& data_dir, std::string_view bytes) {
  fs::path root = file.has_parent_path() ? file.parent_path() : fs::path(".");
  fs::path relative = file.filename();
  if (!data_dir.empty()) {
    std::error_code ec;
    fs::path base = fs::canonical(data_dir, ec);
    fs::path below = ec ? fs::path() : file.lexically_relative(base);
    if (!below.empty() && below != "." && *below.begin() != "..") {
      root = std::move(base);
      relative = std::move(below);
    }
  }
  auto written = util::write_file_beneath(root, relative, bytes, {.create_dirs = false});
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

}  // namespace

TextResult<std::string> resize_image_file(const fs::path& file, std::string_view path_text, std::uint32_t max_width,
                                          std::uint32_t max_height, std::uint8_t quality,
                                          const ImageWorkOptions& options, const fs::path& data_dir) {
  auto bytes = read_image_file(file, options, /*follow_final_link=*/false);  // the command's canonical path
  if (!bytes) return std::unexpected("Failed to read file: " + bytes.error());
  // An image that fits already needs no worker when its header is read here.
  if (header_read_here(*bytes)) {
    if (auto shown = image_data_size(*bytes); shown && shown->width <= max_width && shown->height <= max_height)
      return resize_answer("skipped", shown->width, shown->height, path_text);
  }
  auto reply = run_image_worker({"resize", std::to_string(max_width), std::to_string(max_height),
                                 std::to_string(quality)},
                                std::move(*bytes), options, "Failed to resize image: ");
  if (!reply) return std::unexpected(reply.error());
  auto fields = head_fields<3>(reply->head);
  auto width = fields ? decimal_field<std::uint32_t>((*fields)[1]) : std::nullopt;
  auto height = fields ? decimal_field<std::uint32_t>((*fields)[2]) : std::nullopt;
  if (!width || !height) return std::unexpected(fmt::format("Failed to resize image: {}", IMAGE_WORKER_DIED));
  // A temporary file renamed over the image: a failed write leaves it whole.
  if (!reply->body.empty()) {
    if (auto written = write_image_back(file, data_dir, reply->body); !written)
      return std::unexpected("Failed to write resized image to file: " + written.error());
  }
  return resize_answer((*fields)[0], *width, *height, path_text);
}

TextResult<bool> optimize_image_file(const fs::path& file, std::uint8_t quality, const ImageWorkOptions& options,
                                     const fs::path& data_dir) {
  // The links of the path as the caller gave it lead to the image; resolved
  // once here, so that one put in the image's place later is not followed.
  std::error_code ec;
  const fs::path image = fs::canonical(file, ec);
  if (ec) return std::unexpected(ec.message());
  auto bytes = read_image_file(image, options, /*follow_final_link=*/false);
  if (!bytes) return std::unexpected(bytes.error());
  console("PATH OPTIMIZING: {}", file.string());
  auto reply = run_image_worker({"optimize", std::to_string(quality)}, std::move(*bytes), options, "");
  if (!reply) return std::unexpected(reply.error());
  if (reply->head == "left") return false;
  if (reply->head != "kept") return std::unexpected(std::string(IMAGE_WORKER_DIED));
  if (auto written = write_image_back(image, data_dir, reply->body); !written) return std::unexpected(written.error());
  return true;
}

TextResult<ImageSize> image_size(std::string bytes, const ImageWorkOptions& options) {
  auto reply = run_image_worker({"size"}, std::move(bytes), options, "");
  if (!reply) return std::unexpected(reply.error());
  auto fields = head_fields<2>(reply->head);
  auto width = fields ? decimal_field<std::uint32_t>((*fields)[0]) : std::nullopt;
  auto height = fields ? decimal_field<std::uint32_t>((*fields)[1]) : std::nullopt;
  if (!width || !height) return std::unexpected(std::string(IMAGE_WORKER_DIED));
  return ImageSize{*width, *height};
}

bool header_read_here(std::string_view bytes) {
  // TIFF and AVIF/HEIF decoders can spend seconds on a small image; the others
  // decode an image of the quick size in tens of milliseconds.
  auto format = detect_image_format(bytes);
  if (!format) return false;
  switch (*format) {
    case ImageFormat::Png:
    case ImageFormat::Jpeg:
    case ImageFormat::Gif:
    case ImageFormat::WebP:
    case ImageFormat::Hdr:
    case ImageFormat::Pnm: return true;
    default: return raw_format(*format);
  }
}

bool quick_to_decode(std::string_view bytes) {
  if (!header_read_here(bytes)) return false;
  // The header alone: our own readers decode every pixel when the image is
  // opened, which is the choice to be made here.
  auto header = open_header(*detect_image_format(bytes), bytes);
  return header && std::uint64_t{header->width()} * header->height() <= QUICK_DECODE_PIXELS &&
         vips_image_get_n_pages(header->get()) == 1;
}

std::string_view image_mime_from_extension(std::string_view file_path) {
  std::string_view name = file_path.substr(file_path.find_last_of('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension = util::ascii_lower(name.substr(dot + 1));
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "webp") return "image/webp";
  return "application/octet-stream";
}

TextResult<ImageMetadata> get_image_metadata(const TextResult<fs::path>& app_data, std::string_view file_path,
                                             const ImageWorkOptions& options) {
  auto checked = canonical_file_in_app_data(app_data, file_path);
  if (!checked) return std::unexpected(checked.error());
  const fs::path& canonical = *checked;
  std::error_code ec;
  auto size = fs::file_size(canonical, ec);
  if (ec) return std::unexpected(ec.message());
  std::string mime(image_mime_from_extension(file_path));
  auto bytes = read_image_file(canonical, options, /*follow_final_link=*/false);
  if (!bytes) return std::unexpected(bytes.error());
  auto shown = image_size(std::move(*bytes), options);
  if (!shown) return std::unexpected(shown.error());
  return ImageMetadata{shown->width, shown->height, size, std::move(mime)};
}

}  // namespace zarvo::commands::files
