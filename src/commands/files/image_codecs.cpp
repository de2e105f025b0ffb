/*
 * Turns BMP, ICO, QOI, farbfeld and DDS bytes into plain pixel buffers and writes all of them but
 * ICO back; icons are written only as a wrapper around a finished PNG. read_raw_header parses just
 * enough to give the dimensions, and decode_raw parses the same bytes again before it allocates
 * and fills a RawImage. Each format has a small parser that checks lengths and offsets, and its
 * decoder relies on those checks, so the two must change together. Failures travel as text in the
 * unexpected side of TextResult. OpenEXR output takes another road: the library writes to a
 * MemoryFile by path and the bytes are read back from it.
 */
#include "commands/files/image_codecs.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ImfCRgbaFile.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "commands/files/image_files.h"
#include "util/file_access.h"

namespace zarvo::commands::files {

namespace {

using namespace std::string_view_literals;

// The unexpected value converts to a TextResult of whatever type the calling function returns, so
// one helper serves them all.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Little- and big-endian numbers at an offset the caller has checked.
std::uint32_t le16(std::string_view b, std::size_t at) {
  // The casts to unsigned char matter: where char is signed, a byte such as 0x80 would widen to a
  // negative number and its sign bits would spill over the other byte.
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
std::uint32_t be32(std::string_view b, std::size_t at) {
  // The first byte is widened to 32 unsigned bits before the shift, since a byte of 128 or more
  // moved up by 24 would not fit an int. The bytes 00 00 01 02 read as 258.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<unsigned char>(b[at + 1]) << 16 | static_cast<unsigned char>(b[at + 2]) << 8 |
         static_cast<unsigned char>(b[at + 3]);
}
// Writes the low 16 bits only; anything above them is dropped.
void put_le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A bit field of a packed pixel (BMP bit fields, DDS masks), widened to 8 bits.
struct Channel {
  // A mask of zero means the pixel has no such channel, and get then answers with the caller's
  // fallback.
  std::uint32_t mask = 0;
  int shift = 0;
  // The largest value the field can hold, after shifting it down to bit 0. It is nonzero whenever
  // the mask is, so the division in get never divides by zero.
  std::uint32_t max = 0;
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    // The mask 0x7C00 gives shift 10 and max 31. With holes, 0xB0 gives shift 4 and the bits 1011;
    // the two lowest ones form the run, so max becomes 3.
    max = m >> shift;
    // A mask with holes reads as its lowest run of bits.
    max = (max & (max + 1)) == 0 ? max : (1u << std::countr_one(max)) - 1;
  }
  // Scales the field so that its maximum lands on 255, rounding to nearest by adding half the
  // divisor. For a five-bit field holding 16: (16 * 255 + 15) / 31 = 132. `absent` is what a
  // missing channel reads as: 0 for colours, 255 for alpha.
  unsigned char get(std::uint32_t pixel, unsigned char absent) const {
    if (!mask) return absent;
    std::uint32_t v = (pixel >> shift) & max;
    return static_cast<unsigned char>((v * 255 + max / 2) / max);
  }
};

// One Channel for each component of a pixel; a default Channel has a zero mask and counts as
// absent.
struct Masks {
  Channel r, g, b, a;
};

// ---------------------------------------------------------------------------
// BMP and the device-independent bitmaps inside ICO files.

constexpr std::uint32_t BI_RGB = 0, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6;

// What decode_dib needs to walk the rows. read_dib fills it after checking the header, bit fields
// and palette against the buffer; whether the pixel rows fit is left to decode_dib.
struct Dib {
  std::uint32_t width = 0, height = 0;
  bool top_down = false;
  std::uint32_t bpp = 0;
  std::uint32_t compression = BI_RGB;
  // Used at 16 and 32 bits a pixel only; smaller depths go through the palette and 24-bit pixels
  // have fixed byte places.
  Masks masks;
  // Whether the alpha mask is to be believed. At 32 bits masks.a can be set while this is false,
  // and the pixels are then opaque.
  bool has_alpha = false;
  std::vector<std::array<unsigned char, 3>> palette;  // RGB
  std::size_t pixels_at = 0;                         // within the view
  // Bytes from one row to the next, padding to a multiple of four included.
  std::size_t stride = 0;
};

// The bitmap's header at `at` of `b`; `pixels_at` is where its pixels are
// (zero: right after the palette, as in an icon). An icon's bitmap declares
// twice its height: the colour rows, then a one-bit mask.
TextResult<Dib> read_dib(std::string_view b, std::size_t at, std::size_t pixels_at, bool icon) {
  // Twelve bytes are the shortest header, so its size field and all fields of that shortest form
  // can be read after this check. Longer headers are checked again once their size is known.
  if (b.size() < at + 12) return fail("the bitmap header is cut short");
  Dib d;
  const std::uint32_t header = le32(b, at);
  std::int64_t w = 0, h = 0;
  std::size_t palette_entry = 4;
  if (header == 12) {
    w = le16(b, at + 4);
    h = le16(b, at + 6);
    d.bpp = le16(b, at + 10);
    // The 12-byte header goes with palette entries of three bytes; the longer ones use four, of
    // which the last is ignored.
    palette_entry = 3;
  } else if (header >= 40 && header <= 124) {
    if (b.size() < at + header) return fail("the bitmap header is cut short");
    w = static_cast<std::int32_t>(le32(b, at + 4));
    h = static_cast<std::int32_t>(le32(b, at + 8));
    d.bpp = le16(b, at + 14);
    d.compression = le32(b, at + 16);
  } else {
    return fail(fmt::format("unknown bitmap header of {} bytes", header));
  }
  // A negative height marks rows stored from the top down. Height is held in 64 bits so that
  // negating the lowest 32-bit value cannot overflow.
  if (h < 0) {
    d.top_down = true;
    h = -h;
  }
  // Halved after the sign is gone and before the zero check: an icon declaring 64 rows has 32 of
  // colour, and one declaring a single row is refused as empty.
  if (icon) h /= 2;
  if (w <= 0 || h <= 0) return fail("the bitmap has no pixels");
  d.width = static_cast<std::uint32_t>(w);
  d.height = static_cast<std::uint32_t>(h);
  switch (d.bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return fail(fmt::format("bitmaps of {} bits a pixel are not read", d.bpp));
  }
  // Runs along behind whatever has been read so far: first the header, then masks that follow it,
  // then the palette. It ends as the pixel position when the caller gave none.
  std::size_t after = at + header;
  if (d.compression == BI_BITFIELDS || d.compression == BI_ALPHABITFIELDS) {
    if (d.bpp != 16 && d.bpp != 32) return fail("bit fields in a bitmap of neither 16 nor 32 bits a pixel");
    const std::size_t fields = d.compression == BI_ALPHABITFIELDS ? 4 : 3;
    // A header of 40 bytes is followed by the masks; longer ones hold them.
    std::size_t masks_at = at + 40;
    // Only the 40-byte header has the masks outside itself; with three of them the next part
    // starts 52 bytes after the header's start. The masks sit at the same offset in either case,
    // so one read serves both.
    if (header == 40) after += 4 * fields;
    if (b.size() < masks_at + 4 * fields) return fail("the bitmap's bit fields are cut short");
    // The alpha mask is taken when the compression promises four fields or when the header is long
    // enough (56 bytes) to contain it. Otherwise a zero mask leaves the bitmap without alpha.
    d.masks = {Channel(le32(b, masks_at)), Channel(le32(b, masks_at + 4)), Channel(le32(b, masks_at + 8)),
               Channel(fields == 4 || header >= 56 ? le32(b, masks_at + 12) : 0)};
    d.has_alpha = d.masks.a.mask != 0;
  } else if (d.compression == BI_RGB) {
    // Without bit fields, 16-bit pixels are five bits a channel with the top bit unused.
    if (d.bpp == 16) d.masks = {Channel(0x7C00), Channel(0x03E0), Channel(0x001F), Channel()};
    if (d.bpp == 32) {
      d.masks = {Channel(0xFF0000), Channel(0xFF00), Channel(0xFF), Channel(0xFF000000u)};
      // The fourth byte is alpha in an icon; in a file of the oldest kind it
      // is padding unless a later header says otherwise.
      d.has_alpha = icon || (header >= 56 && le32(b, at + 52) != 0);
    }
  } else {
    return fail("compressed bitmaps (run-length, JPEG or PNG inside) are not read");
  }
  if (d.bpp <= 8) {
    std::uint32_t colours = header >= 40 ? le32(b, at + 32) : 0;
    // Zero means a full palette, and a count beyond what the index bits can address is cut down to
    // it: at 4 bits a pixel, both 0 and 1000 become 16. This also bounds the size computed next.
    if (colours == 0 || colours > (1u << d.bpp)) colours = 1u << d.bpp;
    if (b.size() < after + colours * palette_entry) return fail("the bitmap's palette is cut short");
    for (std::uint32_t i = 0; i < colours; ++i) {
      std::size_t e = after + i * palette_entry;
      // Entries are stored blue, green, red and turned round here, so decode_dib can copy them
      // straight out.
      d.palette.push_back({static_cast<unsigned char>(b[e + 2]), static_cast<unsigned char>(b[e + 1]),
                           static_cast<unsigned char>(b[e])});
    }
    after += colours * palette_entry;
  }
  d.pixels_at = pixels_at ? pixels_at : after;
  // Rounds the row up to whole 32-bit words. Three pixels of 24 bits are 72 bits, hence three
  // words or 12 bytes, of which the last three are padding.
  d.stride = (static_cast<std::size_t>(d.width) * d.bpp + 31) / 32 * 4;
  return d;
}

// The rows of a bitmap whose header was checked against the pixel limit.
TextResult<RawImage> decode_dib(std::string_view b, const Dib& d, bool icon) {
  const std::size_t rows_bytes = d.stride * d.height;
  // The position is tested first so that the subtraction cannot wrap. Every later row access
  // relies on this check; the icon's mask, which lies behind the rows, has one of its own.
  if (d.pixels_at > b.size() || b.size() - d.pixels_at < rows_bytes) return fail("the bitmap's pixels are cut short");
  // Output is always 8-bit RGBA, whatever the depth of the source.
  RawImage out{d.width, d.height, 4, false, std::string(std::size_t{d.width} * d.height * 4, '\0')};
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < d.height; ++y) {
    // Output rows run from the top, while stored rows normally start at the bottom: with 10 rows,
    // output row 0 comes from stored row 9.
    std::string_view row = b.substr(d.pixels_at + d.stride * (d.top_down ? y : d.height - 1 - y), d.stride);
    auto* px = reinterpret_cast<unsigned char*>(out.pixels.data()) + std::size_t{y} * d.width * 4;
    for (std::uint32_t x = 0; x < d.width; ++x, px += 4) {
      if (d.bpp <= 8) {
        const std::size_t bit = std::size_t{x} * d.bpp;
        const unsigned byte = static_cast<unsigned char>(row[bit / 8]);
        // Pixels are packed from the high bits down. At 4 bits a pixel, x = 0 shifts the byte by 4
        // for its upper half and x = 1 shifts by 0 for its lower half; the mask then keeps four
        // bits.
        const unsigned index = (byte >> (8 - d.bpp - bit % 8)) & ((1u << d.bpp) - 1);
        // An index past the palette is black, as other readers show it.
        const auto colour = index < d.palette.size() ? d.palette[index] : std::array<unsigned char, 3>{};
        px[0] = colour[0], px[1] = colour[1], px[2] = colour[2], px[3] = 255;
        continue;
      }
      std::uint32_t pixel = 0;
      const std::size_t at = std::size_t{x} * (d.bpp / 8);
      if (d.bpp == 16) pixel = le16(row, at);
      if (d.bpp == 24) pixel = le16(row, at) | static_cast<std::uint32_t>(static_cast<unsigned char>(row[at + 2])) << 16;
      if (d.bpp == 32) pixel = le32(row, at);
      if (d.bpp == 24) {
        // The three bytes are blue, green, red in the file, so in the little-endian number red is
        // on top.
        px[0] = static_cast<unsigned char>(pixel >> 16), px[1] = static_cast<unsigned char>(pixel >> 8);
        px[2] = static_cast<unsigned char>(pixel), px[3] = 255;
        continue;
      }
      px[0] = d.masks.r.get(pixel, 0), px[1] = d.masks.g.get(pixel, 0), px[2] = d.masks.b.get(pixel, 0);
      px[3] = d.has_alpha ? d.masks.a.get(pixel, 255) : 255;
      // Remembers whether any pixel has nonzero alpha; that can only be told after the last row,
      // so the two repairs below wait for the loop to end.
      any_alpha = any_alpha || px[3] != 0;
    }
  }
  // Alpha that is zero everywhere was never meant as alpha (an old writer's
  // padding): the image is opaque.
  if (d.has_alpha && !any_alpha)
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = static_cast<char>(255);
  // An icon without alpha of its own is cut out by its one-bit mask.
  if (icon && !(d.has_alpha && any_alpha)) {
    // Mask rows are one bit a pixel with the same padding to four bytes: 48 pixels need two words,
    // 8 bytes.
    const std::size_t mask_stride = (std::size_t{d.width} + 31) / 32 * 4;
    const std::size_t mask_at = d.pixels_at + rows_bytes;
    // Data that ends before the mask is complete is not an error: the icon simply stays opaque.
    if (b.size() >= mask_at + mask_stride * d.height) {
      for (std::uint32_t y = 0; y < d.height; ++y) {
        // The mask follows the row order of the colours, and a set bit makes its pixel transparent
        // while leaving the colour bytes alone.
        std::string_view row = b.substr(mask_at + mask_stride * (d.top_down ? y : d.height - 1 - y), mask_stride);
        for (std::uint32_t x = 0; x < d.width; ++x)
          if ((static_cast<unsigned char>(row[x / 8]) >> (7 - x % 8)) & 1)
            out.pixels[(std::size_t{y} * d.width + x) * 4 + 3] = 0;
      }
    }
  }
  return out;
}

// The file header is 14 bytes, with the pixel position at offset 10. That position counts from the
// start of the file, as does the header offset of 14, so the whole buffer is passed on.
TextResult<Dib> read_bmp(std::string_view b) {
  if (b.size() < 14) return fail("the BMP file header is cut short");
  return read_dib(b, 14, le32(b, 10), false);
}

// An opaque image as 24-bit rows; one with transparency as 32-bit rows with
// an alpha bit field, which every current reader honours.
std::string encode_bmp(const RawImage& image) {
  // One pixel with alpha other than 255 is enough to choose the 32-bit form.
  const bool opaque = [&] {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
      if (static_cast<unsigned char>(image.pixels[i]) != 255) return false;
    return true;
  }();
  const std::uint32_t bpp = opaque ? 24 : 32, header = opaque ? 40 : 108;
  const std::size_t stride = (std::size_t{image.width} * bpp + 31) / 32 * 4;
  const std::uint32_t offset = 14 + header;
  std::string out = "BM";
  // File size first, then the reserved field and the position of the pixels; read_bmp relies on
  // the last of these.
  put_le32(out, static_cast<std::uint32_t>(offset + stride * image.height));
  put_le32(out, 0);
  put_le32(out, offset);
  put_le32(out, header);
  put_le32(out, image.width);
  put_le32(out, image.height);
  put_le16(out, 1);
  put_le16(out, bpp);
  put_le32(out, opaque ? BI_RGB : BI_BITFIELDS);
  put_le32(out, static_cast<std::uint32_t>(stride * image.height));
  put_le32(out, 2835), put_le32(out, 2835);  // 72 dots an inch
  put_le32(out, 0), put_le32(out, 0);
  if (!opaque) {
    for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put_le32(out, mask);
    put_le32(out, 0x73524742);  // "sRGB"
    out.append(36 + 12, '\0');  // end points and gamma, unused for sRGB
  }
  // The height is written as a positive number, which means bottom row first, so the loop counts
  // down. The condition tests before decrementing, which lets an unsigned counter reach row 0 and
  // stop.
  for (std::uint32_t y = image.height; y-- > 0;) {
    const char* row = image.pixels.data() + std::size_t{y} * image.width * 4;
    std::size_t start = out.size();
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const char* p = row + std::size_t{x} * 4;
      out.push_back(p[2]), out.push_back(p[1]), out.push_back(p[0]);
      if (!opaque) out.push_back(p[3]);
    }
    // Pads to the stride; 32-bit rows are multiples of four already and get nothing.
    out.append(stride - (out.size() - start), '\0');
  }
  return out;
}

// ---------------------------------------------------------------------------
// ICO: a directory of images, of which the largest is the one shown.

struct IcoEntry {
  // A view into the icon's own bytes, valid only as long as the buffer passed to
  // largest_ico_entry.
  std::string_view data;
  bool png = false;
};

// Chooses from the directory alone, without opening the images. Entries that point outside the
// file or hold fewer than 8 bytes are passed over, so one damaged entry does not spoil the others;
// failure comes only when none is left.
TextResult<IcoEntry> largest_ico_entry(std::string_view b) {
  if (b.size() < 6) return fail("the icon directory is cut short");
  const std::uint32_t count = le16(b, 4);
  if (count == 0) return fail("the icon holds no image");
  if (b.size() < 6 + 16 * std::size_t{count}) return fail("the icon directory is cut short");
  std::optional<IcoEntry> best;
  std::uint64_t best_rank = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * std::size_t{i};
    // A side is stored in one byte, where 0 stands for 256.
    const std::uint32_t w = static_cast<unsigned char>(b[e]) ? static_cast<unsigned char>(b[e]) : 256;
    const std::uint32_t h = static_cast<unsigned char>(b[e + 1]) ? static_cast<unsigned char>(b[e + 1]) : 256;
    const std::uint32_t bits = le16(b, e + 6), size = le32(b, e + 8), offset = le32(b, e + 12);
    // The offset is compared first, because the subtraction after it would wrap for an offset past
    // the end.
    if (offset > b.size() || size > b.size() - offset || size < 8) continue;
    // Pixels first, then colour depth.
    const std::uint64_t rank = (std::uint64_t{w} * h) << 8 | std::min<std::uint32_t>(bits, 255);
    // The area sits above the low eight bits, so depth only breaks ties: 48x48 at 4 bits ranks
    // 589828 and beats 32x32 at 32 bits with 262176. On an equal rank the earlier entry stays.
    if (best && rank <= best_rank) continue;
    std::string_view data = b.substr(offset, size);
    best = IcoEntry{data, data.starts_with("\x89PNG\r\n\x1A\n"sv)};
    best_rank = rank;
  }
  if (!best) return fail("no image of the icon lies within the file");
  return *best;
}

// The bitmap of an icon's largest image, with the bytes it lies in.
TextResult<std::pair<std::string_view, Dib>> icon_bitmap(std::string_view b) {
  auto entry = largest_ico_entry(b);
  if (!entry) return std::unexpected(entry.error());
  // Such an icon has no bitmap to decode here; ico_png_entry hands out its PNG bytes instead.
  if (entry->png) return fail("the icon's image is a PNG");
  // Offsets count from the start of the entry's data, not of the file. That is why the view is
  // returned with the Dib: decode_dib must be given the same view.
  auto d = read_dib(entry->data, 0, 0, true);
  if (!d) return std::unexpected(d.error());
  return std::pair{entry->data, std::move(*d)};
}

// ---------------------------------------------------------------------------
// QOI.

constexpr std::size_t QOI_HEADER = 14;
// The sv suffix keeps all eight bytes; built from a plain C string, the view would end at the
// first zero.
constexpr std::string_view QOI_END = "\0\0\0\0\0\0\0\1"sv;

// Slot of a colour in the 64-entry table of recent colours. Encoder and decoder must agree on it
// exactly, or index codes would bring back the wrong colour. Opaque black gives 255 * 11 % 64 =
// 53.
std::size_t qoi_hash(const unsigned char* p) { return (p[0] * 3 + p[1] * 5 + p[2] * 7 + p[3] * 11) % 64; }

// Expects a header already accepted by read_raw_header, which guarantees 14 bytes, nonzero sides
// and 3 or 4 bands. Each output pixel comes from a running colour that the codes replace, look up
// or nudge.
TextResult<RawImage> decode_qoi(std::string_view b, const RawHeader& h) {
  RawImage out{h.width, h.height, h.bands, false, std::string(std::size_t{h.width} * h.height * h.bands, '\0')};
  unsigned char index[64][4] = {};
  // The format starts from opaque black, as the encoder's `prev` does; the first difference codes
  // build on it.
  unsigned char px[4] = {0, 0, 0, 255};
  const auto* in = reinterpret_cast<const unsigned char*>(b.data());
  // The end marker is not pixel data.
  const std::size_t end = b.size() >= QOI_HEADER + QOI_END.size() ? b.size() - QOI_END.size() : QOI_HEADER;
  std::size_t pos = QOI_HEADER;
  std::uint32_t run = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
  const std::size_t total = std::size_t{h.width} * h.height;
  for (std::size_t i = 0; i < total; ++i) {
    if (run > 0) {
      --run;
    } else {
      if (pos >= end) return fail("the QOI data is cut short");
      const unsigned char op = in[pos++];
      // `pos` never passes `end` here, so the subtraction cannot wrap. The check keeps operand
      // bytes from being taken out of the end marker.
      const auto need = [&](std::size_t n) { return end - pos >= n; };
      // These two full-byte codes must be tested before the two-bit tags, since their top bits are
      // also those of a run.
      if (op == 0xFE) {
        if (!need(3)) return fail("the QOI data is cut short");
        px[0] = in[pos], px[1] = in[pos + 1], px[2] = in[pos + 2];
        pos += 3;
      } else if (op == 0xFF) {
        if (!need(4)) return fail("the QOI data is cut short");
        std::memcpy(px, in + pos, 4);
        pos += 4;
      } else if ((op & 0xC0) == 0x00) {
        // With both tag bits zero the byte is itself the slot, 0 to 63.
        std::memcpy(px, index[op], 4);
      } else if ((op & 0xC0) == 0x40) {
        // Each two-bit field stores a difference of -2 to 1 plus 2. The cast wraps modulo 256, so
        // 0 with a difference of -1 becomes 255, matching the encoder's arithmetic.
        px[0] = static_cast<unsigned char>(px[0] + ((op >> 4) & 3) - 2);
        px[1] = static_cast<unsigned char>(px[1] + ((op >> 2) & 3) - 2);
        px[2] = static_cast<unsigned char>(px[2] + (op & 3) - 2);
      } else if ((op & 0xC0) == 0x80) {
        if (!need(1)) return fail("the QOI data is cut short");
        // Green moves by -32 to 31, and red and blue are given relative to it by -8 to 7. The
        // bytes AA A7 mean green +10, red 10 - 8 + 10 = +12 and blue 10 - 8 + 7 = +9.
        const int dg = (op & 0x3F) - 32;
        const unsigned char next = in[pos++];
        px[0] = static_cast<unsigned char>(px[0] + dg - 8 + ((next >> 4) & 0x0F));
        px[1] = static_cast<unsigned char>(px[1] + dg);
        px[2] = static_cast<unsigned char>(px[2] + dg - 8 + (next & 0x0F));
      } else {
        // The stored number is the run length less one, and the current pixel is written in this
        // same pass, so the value is just what remains. C4 paints five pixels: this one and four
        // more.
        run = op & 0x3F;
      }
      // Done after every code, so the table holds the latest colour for its slot whichever way
      // that colour arrived.
      std::memcpy(index[qoi_hash(px)], px, 4);
    }
    // Four bytes are tracked throughout; an image of three bands just leaves the alpha byte
    // behind.
    std::memcpy(dst + i * h.bands, px, static_cast<std::size_t>(h.bands));
  }
  return out;
}

// Tries the codes from shortest to longest: run, table slot, small difference, difference led by
// green, then full colour. `index` and `prev` must follow what the decoder will hold at the same
// pixel.
std::string encode_qoi(const RawImage& image) {
  const bool opaque = [&] {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
      if (static_cast<unsigned char>(image.pixels[i]) != 255) return false;
    return true;
  }();
  std::string out = "qoif";
  put_be32(out, image.width);
  put_be32(out, image.height);
  // Only a note for readers: the coding below works on four bytes either way. With every alpha at
  // 255, the same as the starting colour, the code that carries alpha never comes up.
  out.push_back(opaque ? 3 : 4);
  out.push_back(0);  // sRGB with linear alpha
  unsigned char index[64][4] = {};
  unsigned char prev[4] = {0, 0, 0, 255};
  int run = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(image.pixels.data());
  const std::size_t total = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < total; ++i) {
    const unsigned char* px = src + i * 4;
    if (std::memcmp(px, prev, 4) == 0) {
      ++run;
      // A run stops at 62 because lengths 63 and 64 would give the bytes FE and FF, which are
      // taken by the full-colour codes. A run at the end of the image has no later pixel to flush
      // it, so it is written here. A hundred repeated pixels become FD (62) and E5 (38).
      if (run == 62 || i + 1 == total) {
        out.push_back(static_cast<char>(0xC0 | (run - 1)));
        run = 0;
      }
      continue;
    }
    // The pending run has to go out before the code of the pixel that ended it.
    if (run > 0) {
      out.push_back(static_cast<char>(0xC0 | (run - 1)));
      run = 0;
    }
    const std::size_t slot = qoi_hash(px);
    if (std::memcmp(index[slot], px, 4) == 0) {
      out.push_back(static_cast<char>(slot));
    } else {
      std::memcpy(index[slot], px, 4);
      // The three shorter codes below cannot express a change of alpha, so they are open only
      // while it stays the same.
      if (px[3] == prev[3]) {
        // Narrowing to signed char takes the short way round: from 255 to 0 is a step of +1, which
        // the decoder's wrapping addition undoes.
        const int dr = static_cast<signed char>(px[0] - prev[0]), dg = static_cast<signed char>(px[1] - prev[1]),
                  db = static_cast<signed char>(px[2] - prev[2]);
        const int dr_dg = dr - dg, db_dg = db - dg;
        if (dr > -3 && dr < 2 && dg > -3 && dg < 2 && db > -3 && db < 2) {
          // Differences of -1, 0 and 1 give 40 | 10 | 08 | 03, the byte 5B in hexadecimal.
          out.push_back(static_cast<char>(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
        } else if (dr_dg > -9 && dr_dg < 8 && dg > -33 && dg < 32 && db_dg > -9 && db_dg < 8) {
          out.push_back(static_cast<char>(0x80 | (dg + 32)));
          out.push_back(static_cast<char>((dr_dg + 8) << 4 | (db_dg + 8)));
        } else {
          out.push_back(static_cast<char>(0xFE));
          out.append(reinterpret_cast<const char*>(px), 3);
        }
      } else {
        out.push_back(static_cast<char>(0xFF));
        out.append(reinterpret_cast<const char*>(px), 4);
      }
    }
    std::memcpy(prev, px, 4);
  }
  out.append(QOI_END);
  return out;
}

// ---------------------------------------------------------------------------
// farbfeld: 16-bit big-endian RGBA after a 16-byte header.

TextResult<RawImage> decode_farbfeld(std::string_view b, const RawHeader& h) {
  // The caller has made sure of the 16 header bytes, without which the subtraction below would
  // wrap. Dividing the bytes that are there avoids doubling the sample count.
  const std::size_t samples = std::size_t{h.width} * h.height * 4;
  if ((b.size() - 16) / 2 < samples) return fail("the farbfeld data is cut short");
  RawImage out{h.width, h.height, 4, true, std::string(samples * 2, '\0')};
  for (std::size_t i = 0; i < samples; ++i) {
    // Put together from single bytes, so the result is a number in the machine's own order: 12 34
    // becomes 0x1234 on any host. RawImage keeps 16-bit samples in that form.
    const std::uint16_t v = static_cast<std::uint16_t>(static_cast<unsigned char>(b[16 + 2 * i]) << 8 |
                                                       static_cast<unsigned char>(b[17 + 2 * i]));
    std::memcpy(out.pixels.data() + 2 * i, &v, 2);
  }
  return out;
}

std::string encode_farbfeld(const RawImage& image) {
  std::string out = "farbfeld";
  put_be32(out, image.width);
  put_be32(out, image.height);
  out.reserve(out.size() + image.pixels.size());
  for (std::size_t i = 0; i + 1 < image.pixels.size(); i += 2) {
    // Copied out rather than read through a cast pointer, because the pixel buffer is a string of
    // chars. The shifts then give high byte first on any host.
    std::uint16_t v;
    std::memcpy(&v, image.pixels.data() + i, 2);
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// ---------------------------------------------------------------------------
// DDS: the first surface of a texture, uncompressed or in DXT1, DXT3 or DXT5
// blocks (in the header of old or of extended kind).

enum class DdsCoding { Bc1, Bc2, Bc3, Masked };

// Result of read_dds. `bpp`, `masks` and `luminance` mean something only for Masked coding; the
// block codings have fixed sizes.
struct Dds {
  std::uint32_t width = 0, height = 0;
  DdsCoding coding = DdsCoding::Masked;
  std::uint32_t bpp = 0;
  Masks masks;
  bool luminance = false;
  // The four-byte signature and the 124-byte header; the extended header moves it on by 20 to 148.
  std::size_t data_at = 128;
};

constexpr std::uint32_t DDPF_ALPHAPIXELS = 0x1, DDPF_ALPHA = 0x2, DDPF_FOURCC = 0x4, DDPF_RGB = 0x40,
                        DDPF_LUMINANCE = 0x20000;

// Fields are read at fixed offsets from the file's start. It settles how pixels are coded and
// where they begin, and leaves to decode_dds whether enough of them are there.
TextResult<Dds> read_dds(std::string_view b) {
  if (b.size() < 128 || le32(b, 4) != 124) return fail("the DDS header is cut short or damaged");
  Dds d;
  d.height = le32(b, 12);
  d.width = le32(b, 16);
  if (d.width == 0 || d.height == 0) return fail("the DDS texture has no pixels");
  if (le32(b, 112) & 0x200) {
    // Cube maps: six faces, each a picture of its own; the first would mislead.
    return fail("DDS cube maps are not read");
  }
  const std::uint32_t flags = le32(b, 80);
  if (flags & DDPF_FOURCC) {
    const std::string_view four = b.substr(84, 4);
    if (four == "DXT1") d.coding = DdsCoding::Bc1;
    else if (four == "DXT2" || four == "DXT3") d.coding = DdsCoding::Bc2;
    else if (four == "DXT4" || four == "DXT5") d.coding = DdsCoding::Bc3;
    else if (four == "DX10") {
      // The extended header must lie wholly within the file; this also lets decode_dds subtract
      // `data_at` from the size without wrapping.
      if (b.size() < 148) return fail("the DDS header is cut short or damaged");
      d.data_at = 148;
      const std::uint32_t dxgi = le32(b, 128);
      switch (dxgi) {
        case 71: case 72: d.coding = DdsCoding::Bc1; break;
        case 74: case 75: d.coding = DdsCoding::Bc2; break;
        case 77: case 78: d.coding = DdsCoding::Bc3; break;
        // The three groups below are all 32-bit pixels and keep the default Masked coding. They
        // differ in byte order and alpha: red in the lowest byte, blue in the lowest byte, and
        // blue lowest with the fourth byte ignored.
        case 28: case 29:
          d.bpp = 32;
          d.masks = {Channel(0xFF), Channel(0xFF00), Channel(0xFF0000), Channel(0xFF000000u)};
          break;
        case 87: case 91:
          d.bpp = 32;
          d.masks = {Channel(0xFF0000), Channel(0xFF00), Channel(0xFF), Channel(0xFF000000u)};
          break;
        case 88: case 93:
          d.bpp = 32;
          d.masks = {Channel(0xFF0000), Channel(0xFF00), Channel(0xFF), Channel()};
          break;
        default: return fail(fmt::format("DDS textures of DXGI format {} are not read", dxgi));
      }
    } else {
      return fail(fmt::format("DDS textures coded as \"{}\" are not read", four));
    }
    return d;
  }
  d.bpp = le32(b, 88);
  // Whole bytes up to four only, because decode_dds gathers a pixel from bpp / 8 bytes into 32
  // bits.
  if (d.bpp != 8 && d.bpp != 16 && d.bpp != 24 && d.bpp != 32) return fail("DDS pixels of that size are not read");
  // The alpha mask counts only if a flag vouches for it. Otherwise it is zero and every pixel
  // reads as opaque.
  const std::uint32_t alpha = (flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA)) ? le32(b, 104) : 0;
  if (flags & DDPF_RGB) {
    d.masks = {Channel(le32(b, 92)), Channel(le32(b, 96)), Channel(le32(b, 100)), Channel(alpha)};
  } else if (flags & DDPF_LUMINANCE) {
    d.luminance = true;
    d.masks = {Channel(le32(b, 92)), Channel(), Channel(), Channel(alpha)};
  } else if (flags & DDPF_ALPHA) {
    // Alpha alone: the colour channels are absent, so the picture is black with varying
    // transparency.
    d.masks = {Channel(), Channel(), Channel(), Channel(alpha)};
  } else {
    return fail("DDS pixels of that kind are not read");
  }
  return d;
}

// The four colours of a block's colour half; `four` forces the opaque
// four-colour mode that DXT3 and DXT5 always use.
void bc1_colours(const unsigned char* block, bool four, unsigned char colours[4][4]) {
  // Both end colours are 16-bit little-endian numbers, and their order as numbers also selects the
  // block's mode below.
  const std::uint32_t c0 = block[0] | block[1] << 8, c1 = block[2] | block[3] << 8;
  auto expand = [](std::uint32_t c, unsigned char* out) {
    const std::uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    // Repeats the top bits at the bottom so that the full range is reached: 31 becomes 248 | 7 =
    // 255, and 16 becomes 128 | 4 = 132. Green has six bits and shifts accordingly.
    out[0] = static_cast<unsigned char>(r << 3 | r >> 2);
    out[1] = static_cast<unsigned char>(g << 2 | g >> 4);
    out[2] = static_cast<unsigned char>(b << 3 | b >> 2);
    out[3] = 255;
  };
  expand(c0, colours[0]);
  expand(c1, colours[1]);
  for (int k = 0; k < 3; ++k) {
    const int a = colours[0][k], z = colours[1][k];
    // Four-colour mode puts two colours at the thirds between the ends: 255 and 0 give 170 and 85.
    // The other mode has one midpoint and makes the fourth entry transparent black.
    if (four || c0 > c1) {
      colours[2][k] = static_cast<unsigned char>((2 * a + z) / 3);
      colours[3][k] = static_cast<unsigned char>((a + 2 * z) / 3);
    } else {
      colours[2][k] = static_cast<unsigned char>((a + z) / 2);
      colours[3][k] = 0;
    }
  }
  colours[2][3] = 255;
  colours[3][3] = (four || c0 > c1) ? 255 : 0;
}

// Takes the Dds that read_dds made from the same bytes; nonzero sides and a checked `data_at` are
// taken for granted. Output is 8-bit RGBA for every coding.
TextResult<RawImage> decode_dds(std::string_view b, const Dds& d) {
  RawImage out{d.width, d.height, 4, false, std::string(std::size_t{d.width} * d.height * 4, '\0')};
  auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
  const auto* in = reinterpret_cast<const unsigned char*>(b.data());
  if (d.coding == DdsCoding::Masked) {
    const std::size_t bytes = d.bpp / 8, stride = std::size_t{d.width} * bytes;
    // Counts the whole rows present by division instead of multiplying sides from the file, so
    // large sides cannot overflow the test. The block check further down works the same way.
    if ((b.size() - d.data_at) / stride < d.height) return fail("the DDS pixels are cut short");
    for (std::size_t i = 0; i < std::size_t{d.width} * d.height; ++i) {
      std::uint32_t pixel = 0;
      for (std::size_t k = 0; k < bytes; ++k) pixel |= std::uint32_t{in[d.data_at + i * bytes + k]} << (8 * k);
      unsigned char* px = dst + i * 4;
      px[0] = d.masks.r.get(pixel, 0);
      // A luminance texture has a single channel, repeated here to make grey.
      px[1] = d.luminance ? px[0] : d.masks.g.get(pixel, 0);
      px[2] = d.luminance ? px[0] : d.masks.b.get(pixel, 0);
      px[3] = d.masks.a.get(pixel, 255);
    }
    return out;
  }
  const std::size_t block_bytes = d.coding == DdsCoding::Bc1 ? 8 : 16;
  // Blocks cover 4x4 pixels and partial ones are stored whole: a width of 5 takes two blocks
  // across.
  const std::size_t across = (std::size_t{d.width} + 3) / 4, down = (std::size_t{d.height} + 3) / 4;
  if ((b.size() - d.data_at) / block_bytes / across < down) return fail("the DDS blocks are cut short");
  for (std::size_t by = 0; by < down; ++by) {
    for (std::size_t bx = 0; bx < across; ++bx) {
      const unsigned char* block = in + d.data_at + (by * across + bx) * block_bytes;
      // The 16-byte codings put eight bytes of alpha before the colour half.
      const unsigned char* colour_half = d.coding == DdsCoding::Bc1 ? block : block + 8;
      unsigned char colours[4][4];
      bc1_colours(colour_half, d.coding != DdsCoding::Bc1, colours);
      unsigned char alphas[8] = {};
      if (d.coding == DdsCoding::Bc3) {
        // Two alpha ends span a ramp of eight. If the first is larger, six steps lie between: 210
        // and 0 give 180, 150, 120, 90, 60, 30. Otherwise there are four steps, 0 and 100 giving
        // 20, 40, 60, 80, and the last two entries are fixed at 0 and 255.
        const int a0 = block[0], a1 = block[1];
        alphas[0] = static_cast<unsigned char>(a0), alphas[1] = static_cast<unsigned char>(a1);
        for (int k = 1; k < 7; ++k) {
          if (a0 > a1) alphas[k + 1] = static_cast<unsigned char>(((7 - k) * a0 + k * a1) / 7);
          else if (k < 5) alphas[k + 1] = static_cast<unsigned char>(((5 - k) * a0 + k * a1) / 5);
        }
        if (a0 <= a1) alphas[6] = 0, alphas[7] = 255;
      }
      std::uint64_t alpha_bits = 0;
      // Gathered for every coding but used only by the two with an alpha half. In a DXT1 block
      // these are the colour bytes, and the value is ignored.
      for (int k = 0; k < 8; ++k) alpha_bits |= std::uint64_t{block[k]} << (8 * k);
      const std::uint32_t indices = colour_half[4] | colour_half[5] << 8 | colour_half[6] << 16 |
                                    static_cast<std::uint32_t>(colour_half[7]) << 24;
      for (int p = 0; p < 16; ++p) {
        const std::size_t x = bx * 4 + p % 4, y = by * 4 + p / 4;
        // Drops the part of an edge block that sticks out of the image; without it the right edge
        // would spill into the next row and the bottom past the buffer.
        if (x >= d.width || y >= d.height) continue;
        unsigned char* px = dst + (y * d.width + x) * 4;
        std::memcpy(px, colours[(indices >> (2 * p)) & 3], 4);
        // Four bits of alpha a pixel, widened by 17 so that 15 becomes 255. This replaces the
        // alpha that came with the copied colour.
        if (d.coding == DdsCoding::Bc2) px[3] = static_cast<unsigned char>(((alpha_bits >> (4 * p)) & 15) * 17);
        // The first 16 bits are the two ends; after them come three bits a pixel choosing from the
        // ramp.
        if (d.coding == DdsCoding::Bc3) px[3] = alphas[(alpha_bits >> (16 + 3 * p)) & 7];
      }
    }
  }
  return out;
}

// Uncompressed 32-bit BGRA: no quality is lost to the block coding again.
std::string encode_dds(const RawImage& image) {
  std::string out = "DDS ";
  put_le32(out, 124);
  put_le32(out, 0x1 | 0x2 | 0x4 | 0x8 | 0x1000);  // caps, height, width, pitch, pixel format
  put_le32(out, image.height);
  put_le32(out, image.width);
  put_le32(out, image.width * 4);
  put_le32(out, 0);  // depth
  put_le32(out, 0);  // mipmaps
  // The reserved part of the header. With the fields before it and the pixel format, caps and
  // zeros after it, the header must come to 28 + 44 + 32 + 4 + 16 = 124 bytes, or the pixels would
  // not start at 128.
  out.append(44, '\0');
  put_le32(out, 32);
  put_le32(out, DDPF_RGB | DDPF_ALPHAPIXELS);
  put_le32(out, 0);
  put_le32(out, 32);
  for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put_le32(out, mask);
  put_le32(out, 0x1000);  // a texture
  out.append(16, '\0');
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const char* p = image.pixels.data() + i;
    // Blue, green, red, alpha, in step with the masks written above. Rows follow without padding,
    // as the pitch of four bytes a pixel states.
    out.push_back(p[2]), out.push_back(p[1]), out.push_back(p[0]), out.push_back(p[3]);
  }
  return out;
}

}  // namespace

// Says which formats decode_raw reads. Writing is narrower: encode_raw has no encoder for Ico.
bool raw_format(ImageFormat format) {
  switch (format) {
    case ImageFormat::Bmp:
    case ImageFormat::Ico:
    case ImageFormat::Qoi:
    case ImageFormat::Farbfeld:
    case ImageFormat::Dds: return true;
    default: return false;
  }
}

// Gives the dimensions without allocating pixels, so a caller can compare them with its limit
// before decode_raw allocates by the same numbers. Success does not mean the pixel data is
// complete; the decoders check that.
TextResult<RawHeader> read_raw_header(ImageFormat format, std::string_view b) {
  switch (format) {
    case ImageFormat::Bmp: {
      auto d = read_bmp(b);
      if (!d) return std::unexpected(d.error());
      return RawHeader{d->width, d->height, 4, false};
    }
    case ImageFormat::Ico: {
      auto icon = icon_bitmap(b);
      if (!icon) return std::unexpected(icon.error());
      return RawHeader{icon->second.width, icon->second.height, 4, false};
    }
    case ImageFormat::Qoi: {
      if (b.size() < QOI_HEADER) return fail("the QOI header is cut short");
      const std::uint32_t w = be32(b, 4), h = be32(b, 8);
      const int channels = static_cast<unsigned char>(b[12]);
      if (w == 0 || h == 0) return fail("the QOI image has no pixels");
      if (channels != 3 && channels != 4) return fail(fmt::format("QOI images of {} channels do not exist", channels));
      // The file's own channel count becomes the number of bands, so QOI is the one format here
      // that can decode to three.
      return RawHeader{w, h, channels, false};
    }
    case ImageFormat::Farbfeld: {
      if (b.size() < 16) return fail("the farbfeld header is cut short");
      const std::uint32_t w = be32(b, 8), h = be32(b, 12);
      if (w == 0 || h == 0) return fail("the farbfeld image has no pixels");
      return RawHeader{w, h, 4, true};
    }
    case ImageFormat::Dds: {
      auto d = read_dds(b);
      if (!d) return std::unexpected(d.error());
      return RawHeader{d->width, d->height, 4, false};
    }
    default: return fail(fmt::format("no reader for {} images", image_format_name(format)));
  }
}

// Parses the header afresh rather than taking one from the caller, so the numbers it works with
// always belong to these bytes.
TextResult<RawImage> decode_raw(ImageFormat format, std::string_view b) {
  switch (format) {
    case ImageFormat::Bmp: {
      auto d = read_bmp(b);
      if (!d) return std::unexpected(d.error());
      return decode_dib(b, *d, false);
    }
    case ImageFormat::Ico: {
      auto icon = icon_bitmap(b);
      if (!icon) return std::unexpected(icon.error());
      return decode_dib(icon->first, icon->second, true);
    }
    case ImageFormat::Qoi: {
      auto h = read_raw_header(format, b);
      if (!h) return std::unexpected(h.error());
      return decode_qoi(b, *h);
    }
    case ImageFormat::Farbfeld: {
      auto h = read_raw_header(format, b);
      if (!h) return std::unexpected(h.error());
      return decode_farbfeld(b, *h);
    }
    case ImageFormat::Dds: {
      auto d = read_dds(b);
      if (!d) return std::unexpected(d.error());
      return decode_dds(b, *d);
    }
    default: return fail(fmt::format("no reader for {} images", image_format_name(format)));
  }
}

// Every encoder steps through four samples a pixel and trusts the buffer's length, so the layout
// is checked once here: 16-bit samples for farbfeld, 8-bit for the rest. A three-band image, such
// as decode_raw can give for QOI, must be widened first.
TextResult<std::string> encode_raw(ImageFormat format, const RawImage& image) {
  const bool wide = format == ImageFormat::Farbfeld;
  if (image.bands != 4 || image.sixteen_bit != wide ||
      image.pixels.size() != std::size_t{image.width} * image.height * (wide ? 8 : 4))
    return fail("the pixels to encode are not in the layout the encoder takes");
  switch (format) {
    case ImageFormat::Bmp: return encode_bmp(image);
    case ImageFormat::Qoi: return encode_qoi(image);
    case ImageFormat::Farbfeld: return encode_farbfeld(image);
    case ImageFormat::Dds: return encode_dds(image);
    default: return fail(fmt::format("no encoder for {} images", image_format_name(format)));
  }
}

// Takes ownership of the descriptor. The path names it through /proc, so it works only in this
// process and only while the descriptor is open.
MemoryFile::MemoryFile(int fd) : fd_(fd), path_(fmt::format("/proc/self/fd/{}", fd)) {}
// Leaves -1 behind so that just one of the two objects closes the descriptor.
MemoryFile::MemoryFile(MemoryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
MemoryFile::~MemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

TextResult<MemoryFile> MemoryFile::holding(std::string_view bytes) {
  int fd = ::memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot make a file in memory: {}", std::strerror(errno)));
  // Owned from here on, so a failed write below still closes the descriptor.
  MemoryFile file(fd);
  if (!util::write_all(fd, bytes)) return fail(fmt::format("cannot fill a file in memory: {}", std::strerror(errno)));
  return file;
}

TextResult<std::string> MemoryFile::contents() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(std::strerror(errno));
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // Reads at explicit offsets, so it does not matter where earlier writes left the file
    // position. A read may return less than asked, hence the loop; an early end of file counts as
    // failure, not as a shorter result.
    ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail("cannot read a file in memory back");
    done += static_cast<std::size_t>(got);
  }
  return out;
}

// Expects width * height pixels of four floats each, row by row. They are narrowed to half floats,
// which keeps values above 1.
TextResult<std::string> encode_exr(const float* rgba, std::uint32_t width, std::uint32_t height) {
  // Starts empty: it only provides a path for the library, which opens that path and writes
  // through it.
  auto file = MemoryFile::holding({});
  if (!file) return std::unexpected(file.error());
  std::vector<ImfRgba> pixels(std::size_t{width} * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    ImfFloatToHalf(rgba[4 * i], &pixels[i].r);
    ImfFloatToHalf(rgba[4 * i + 1], &pixels[i].g);
    ImfFloatToHalf(rgba[4 * i + 2], &pixels[i].b);
    ImfFloatToHalf(rgba[4 * i + 3], &pixels[i].a);
  }
  ImfHeader* header = ImfNewHeader();
  // Windows in OpenEXR include their last pixel, hence the sides less one.
  const int right = static_cast<int>(width) - 1, bottom = static_cast<int>(height) - 1;
  ImfHeaderSetDataWindow(header, 0, 0, right, bottom);
  ImfHeaderSetDisplayWindow(header, 0, 0, right, bottom);
  ImfHeaderSetCompression(header, IMF_ZIP_COMPRESSION);
  ImfOutputFile* out = ImfOpenOutputFile(file->path().c_str(), header, IMF_WRITE_RGBA);
  ImfDeleteHeader(header);
  if (!out) return fail(ImfErrorMessage());
  // The strides are counted in pixels: 1 to the next column, `width` to the next row.
  const bool written = ImfOutputSetFrameBuffer(out, pixels.data(), 1, width) &&
                       ImfOutputWritePixels(out, static_cast<int>(height));
  // Copied before the file is closed, since closing can fail as well and put its own message in
  // place of this one.
  std::string error = written ? std::string() : std::string(ImfErrorMessage());
  if (!ImfCloseOutputFile(out) && written) error = ImfErrorMessage();
  if (!error.empty()) return fail(error);
  // Read only after the close above, which is when the library finishes the file.
  return file->contents();
}

// Empty both for a damaged icon and for one whose largest image is a bitmap; read_raw_header tells
// these apart. The view points into `bytes`.
std::optional<std::string_view> ico_png_entry(std::string_view bytes) {
  auto entry = largest_ico_entry(bytes);
  if (!entry || !entry->png) return std::nullopt;
  return entry->data;
}

// A six-byte directory header, one 16-byte entry, then the PNG unchanged. The sides are taken from
// the caller and not compared with the PNG.
std::string ico_with_png(std::string_view png, std::uint32_t width, std::uint32_t height) {
  std::string out;
  put_le16(out, 0);
  put_le16(out, 1);  // an icon
  put_le16(out, 1);  // one image
  // A side of 256 or more is written as 0: the PNG holds the true size.
  out.push_back(static_cast<char>(width >= 256 ? 0 : width));
  out.push_back(static_cast<char>(height >= 256 ? 0 : height));
  out.push_back(0);
  out.push_back(0);
  put_le16(out, 1);   // planes
  put_le16(out, 32);  // bits a pixel
  put_le32(out, static_cast<std::uint32_t>(png.size()));
  // The image starts right behind the header and the single entry, at byte 22.
  put_le32(out, 6 + 16);
  out.append(png);
  return out;
}

}  // namespace zarvo::commands::files
