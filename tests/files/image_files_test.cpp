#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>
#include <fmt/format.h>
#include <vips/vips.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "commands/files/image_codecs.h"
#include "commands/files/image_files.h"
#include "framework/cancellation.h"
#include "image_fixture.h"
#include "no_child_left.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// The built program is the worker: a test binary has no worker mode.
ImageWorkOptions worker() { return {.program = testing::zarvo_binary()}; }

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A little-endian TIFF of w × h pixels with `channels` 8-bit channels a
// pixel in one uncompressed strip that holds only a few bytes.
std::string tiff_header(std::uint32_t w, std::uint32_t h, std::uint16_t channels) {
  std::string out("II\x2A\x00\x08\x00\x00\x00"sv);
  auto u16 = [&](std::uint16_t v) { out.push_back(static_cast<char>(v)), out.push_back(static_cast<char>(v >> 8)); };
  auto u32 = [&](std::uint32_t v) { u16(static_cast<std::uint16_t>(v)), u16(static_cast<std::uint16_t>(v >> 16)); };
  const std::uint16_t entries = 10;
  const std::uint32_t depths_at = 8 + 2 + entries * 12 + 4;
  const std::uint32_t strip_at = depths_at + 2u * channels;
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag), u16(type), u32(count), u32(value);
  };
  u16(entries);
  entry(256, 4, 1, w);              // width
  entry(257, 4, 1, h);              // height
  entry(258, 3, channels, depths_at);  // bits per channel, listed below
  entry(259, 3, 1, 1);              // no compression
  entry(262, 3, 1, 1);              // black is zero
  entry(273, 4, 1, strip_at);       // where the strip is
  entry(277, 3, 1, channels);       // channels a pixel
  entry(278, 4, 1, h);              // rows in the strip
  entry(279, 4, 1, 16);             // bytes in the strip
  entry(284, 3, 1, 1);              // channels interleaved
  u32(0);
  for (std::uint16_t i = 0; i < channels; ++i) u16(8);
  out.append(16, '\0');
  return out;
}

// A PNG whose header claims w × h pixels, with none after it.
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
  std::string png = make_image(".png", 1, 1, {0, 0, 0});
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  std::uint32_t crc = crc32(std::string_view(png).substr(12, 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

// A worker program that fails every job: what still works did not need one.
fs::path broken_worker(const fs::path& folder) {
  fs::path script = folder / "broken-worker.sh";
  std::ofstream(script) << "#!/bin/sh\ncat >/dev/null\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Bands and one pixel of an encoded image, decoded independently of the code under test.
struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<double> pixel;
};
Decoded decode(const std::string& bytes, int x = 0, int y = 0) {
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  EXPECT_NE(image, nullptr) << vips_error_buffer();
  if (!image) return {};
  Decoded d{vips_image_get_width(image), vips_image_get_height(image), vips_image_get_bands(image), {}};
  double* values = nullptr;
  int n = 0;
  if (vips_getpoint(image, &values, &n, x, y, nullptr) == 0) {
    d.pixel.assign(values, values + n);
    g_free(values);
  }
  g_object_unref(image);
  return d;
}

TEST(ImageFiles, FormatComesFromTheLeadingBytesInTableOrder) {
  struct Case {
    std::string_view bytes;
    std::optional<ImageFormat> format;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\nrest"sv, ImageFormat::Png},
      {"\x89PNG\r\n"sv, std::nullopt},
      {"\xFF\xD8\xFF\xE0"sv, ImageFormat::Jpeg},
      {"GIF87a..", ImageFormat::Gif},
      {"GIF88a..", std::nullopt},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, ImageFormat::WebP},
      {"RIFF\x10\x00\x00\x00WAVE"sv, std::nullopt},
      {"II\x2A\x00"sv, ImageFormat::Tiff},
      {"MM\x00\x2A"sv, ImageFormat::Tiff},
      {"DDS |", ImageFormat::Dds},
      {"BM6", ImageFormat::Bmp},
      {"\x00\x00\x01\x00"sv, ImageFormat::Ico},
      {"#?RADIANCE\n", ImageFormat::Hdr},
      {"\x00\x00\x00\x1C" "ftypavif"sv, ImageFormat::Avif},
      {"\x76\x2F\x31\x01"sv, ImageFormat::Exr},
      {"qoif", ImageFormat::Qoi},
      {"P6\n", ImageFormat::Pnm},
      {"P7", ImageFormat::Pnm},
      {"P8", std::nullopt},
      {"farbfeld", ImageFormat::Farbfeld},
      {"\x00\x00\x02\x00\x00\x00"sv, std::nullopt},  // TGA
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_image_format(c.bytes), c.format) << c.bytes;
}

TEST(ImageFiles, FilterQualityAndTruncatedSizeFollowThePixelCount) {
  struct Choice {
    std::uint64_t pixels;
    std::uint8_t quality;
    std::string_view filter;
    int jpeg_quality;
  };
  const Choice choices[] = {
      {2'000'000, 90, "Lanczos3", 90},     {2'001'000, 90, "CatmullRom", 90}, {4'999'696, 90, "CatmullRom", 90},
      {5'000'000, 90, "CatmullRom", 80},   {5'000'000, 0, "CatmullRom", 80},  {6'999'999, 70, "CatmullRom", 70},
      {7'000'000, 90, "Triangle", 75},     {12'000'000, 0, "Triangle", 75},   {100, 0, "Lanczos3", 85},
      {100, 255, "Lanczos3", 255},
  };
  for (const auto& c : choices) {
    auto got = resize_choice(c.pixels, c.quality);
    EXPECT_EQ(got.filter, c.filter) << c.pixels;
    EXPECT_EQ(got.jpeg_quality, c.jpeg_quality) << c.pixels << " q" << int(c.quality);
  }

  struct Fit {
    std::uint32_t w, h, max_w, max_h, want_w, want_h;
  };
  const Fit fits[] = {
      {4000, 3000, 1024, 1024, 1024, 768}, {4000, 3000, 2048, 2048, 2048, 1536}, {3000, 1000, 1000, 1000, 1000, 333},
      {3000, 500, 1000, 1000, 1000, 166},  {2500, 2000, 1000, 1000, 1000, 800},  {198, 10, 100, 100, 99, 5},
      {3000, 1, 1000, 1000, 1000, 0},
  };
  for (const auto& f : fits) {
    EXPECT_EQ(fitted_size(f.w, f.h, f.max_w, f.max_h), std::make_pair(f.want_w, f.want_h)) << f.w << "x" << f.h;
  }
}

TEST(ImageFiles, ResizeKeepsFormatAndTransparencyAndSkipsImagesThatFit) {
  testing::TempDir tmp;
  // Transparent left half, opaque red right half.
  fs::path png = tmp.path() / "a.png";
  write(png, make_image(".png", 2000, 1000, {255, 0, 0, 255}, {0, 0, 0, 0}));
  auto answer = resize_image_file(png, png.string(), 1000, 1000, 0, worker());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"filter":"Lanczos3","height":500,"path":")" + png.string() + R"(","width":1000})");
  std::string after = testing::read_file(png);
  EXPECT_EQ(detect_image_format(after), ImageFormat::Png);
  auto left = decode(after, 10, 10);
  EXPECT_EQ(left.width, 1000);
  EXPECT_EQ(left.bands, 4);
  EXPECT_EQ(left.pixel.at(3), 0);
  // No dark fringe where transparent meets red: partly covered pixels stay red.
  int blended = 0;
  for (int x = 494; x < 506; ++x) {
    auto p = decode(after, x, 250).pixel;
    ASSERT_EQ(p.size(), 4u);
    if (p[3] > 0 && p[3] < 255) ++blended;
    if (p[3] > 0) {
      EXPECT_GE(p[0], 250) << "x=" << x << " alpha=" << p[3];
    }
  }
  EXPECT_GT(blended, 0);

  // An image exactly at the bound is not rewritten.
  std::string before = testing::read_file(png);
  auto skipped = resize_image_file(png, "shown", 1000, 500, 90, worker());
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(*skipped, R"({"filter":"skipped","height":500,"path":"shown","width":1000})");
  EXPECT_EQ(testing::read_file(png), before);
  // A name that is not valid UTF-8 is reported as such.
  EXPECT_EQ(*resize_image_file(png, "bad\xFF", 1000, 500, 90, worker()),
            R"({"filter":"skipped","height":500,"path":"unknown_path","width":1000})");
}

TEST(ImageFiles, ResizeWritesJpegDataAsJpegUprightAndWithoutMetadata) {
  testing::TempDir tmp;
  // JPEG bytes under a PNG name, grey, stored on its side (EXIF 6: rotate 90°).
  fs::path file = tmp.path() / "picture.png";
  write(file, make_image(".jpg", 400, 200, {128}, {}, 6));
  auto answer = resize_image_file(file, "p", 100, 100, 90, worker());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"filter":"Lanczos3","height":100,"path":"p","width":50})");
  std::string after = testing::read_file(file);
  ASSERT_EQ(detect_image_format(after), ImageFormat::Jpeg);
  auto d = decode(after);
  EXPECT_EQ(d.width, 50);
  EXPECT_EQ(d.height, 100);
  EXPECT_EQ(d.bands, 3);
  EXPECT_EQ(after.find("Exif"), std::string::npos);
}

TEST(ImageFiles, EachWritableFormatComesBackInItsOwnFormat) {
  testing::TempDir tmp;
  const std::pair<const char*, ImageFormat> formats[] = {{".png", ImageFormat::Png},   {".jpg", ImageFormat::Jpeg},
                                                         {".gif", ImageFormat::Gif},   {".webp", ImageFormat::WebP},
                                                         {".tif", ImageFormat::Tiff}};
  for (const auto& [suffix, format] : formats) {
    fs::path file = tmp.path() / (std::string("image") + suffix);
    write(file, make_image(suffix, 300, 150, {40, 80, 120}));
    auto answer = resize_image_file(file, "f", 100, 100, 0, worker());
    ASSERT_TRUE(answer) << suffix << ": " << answer.error();
    std::string after = testing::read_file(file);
    EXPECT_EQ(detect_image_format(after), format) << suffix;
    auto d = decode(after);
    EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(100, 50)) << suffix;
  }
}

// A side that the fitted size truncates to nothing keeps one pixel, and a
// side shrunk thousands of times over still comes out at its exact size.
TEST(ImageFiles, ExtremeAspectRatiosResizeToAtLeastOnePixel) {
  testing::TempDir tmp;
  struct Case {
    int w, h;
    std::uint32_t max_w, max_h;
    int want_w, want_h;
  };
  const Case cases[] = {
      {3000, 1, 1000, 1000, 1000, 1},
      {1, 3000, 1000, 1000, 1, 1000},
      {1'000'000, 1, 100, 100, 100, 1},
      {2, 600'000, 50, 50, 1, 50},
  };
  for (const auto& c : cases) {
    fs::path file = tmp.path() / "strip.png";
    write(file, make_image(".png", c.w, c.h, {9, 9, 9}));
    auto answer = resize_image_file(file, "s", c.max_w, c.max_h, 0, worker());
    ASSERT_TRUE(answer) << c.w << "x" << c.h << ": " << answer.error();
    auto d = decode(testing::read_file(file));
    EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
    EXPECT_EQ(d.pixel.at(0), 9) << c.w << "x" << c.h;
  }
}

TEST(ImageFiles, LossyWebpComesBackLossless) {
  testing::TempDir tmp;
  fs::path file = tmp.path() / "w.webp";
  write(file, make_image(".webp", 300, 300, {10, 200, 30}));
  auto lossy = [](const std::string& bytes) { return bytes.find("VP8 ") != std::string::npos; };
  auto lossless = [](const std::string& bytes) { return bytes.find("VP8L") != std::string::npos; };
  ASSERT_TRUE(lossy(testing::read_file(file)));
  ASSERT_TRUE(resize_image_file(file, "w", 100, 100, 10, worker()));
  auto after = testing::read_file(file);
  EXPECT_TRUE(lossless(after) && !lossy(after));
  EXPECT_EQ(decode(after).width, 100);

  write(file, make_image(".webp", 30, 30, {10, 200, 30}));
  ASSERT_TRUE(optimize_image_file(file, 10, worker()));
  EXPECT_TRUE(lossless(testing::read_file(file)));
}

TEST(ImageFiles, FailuresLeaveTheFileAsItWas) {
  testing::TempDir tmp;
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t max_w, max_h;
    std::string error_prefix;
  };
  // A PNG header claiming 20000 × 20000 pixels, with nothing after it.
  std::string huge = png_claiming(20000, 20000);
  const Case cases[] = {
      {"notes.png", "just some text", 10, 10, "Failed to determine image format: "},
      {"old.tga", std::string("\x00\x00\x02\x00\x00\x00\x00\x00"sv), 10, 10, "Failed to determine image format: "},
      {"empty.png", "", 10, 10, "Failed to determine image format: "},
      {"cut.png", make_image(".png", 50, 50, {1, 2, 3}).substr(0, 60), 10, 10, "Failed to load image: "},
      {"pic.bmp", "BM and nothing a decoder here reads", 10, 10, "Failed to load image: unknown bitmap header"},
      {"huge.png", huge, 10, 10, "Failed to load image: image of 20000x20000 pixels exceeds the limit"},
      // Only a JPEG decoder shrinks while it decodes: a PNG of a large phone
      // photo's size would be decoded whole.
      {"phone.png", png_claiming(12000, 9000), 100, 100,
       "Failed to load image: image of 12000x9000 pixels exceeds the limit"},
      // Formats whose loaders read further files never reach a decoder.
      {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'><image href='file:///etc/passwd'/></svg>", 10, 10,
       "Failed to determine image format: "},
      {"image.v", std::string("\x08\xF2\xA6\xB6\x08\x00\x00\x00"sv), 10, 10, "Failed to determine image format: "},
      // Few pixels, but 900 MB of them decoded.
      {"bands.tif", tiff_header(300, 300, 10000), 10, 10,
       "Failed to load image: image of 300x300 pixels with 10000 channels takes 900000000 bytes decoded, more than the "
       "limit of 800000000 bytes"},
  };
  for (const auto& c : cases) {
    fs::path file = tmp.path() / c.name;
    write(file, c.bytes);
    auto answer = resize_image_file(file, "x", c.max_w, c.max_h, 0, worker());
    ASSERT_FALSE(answer) << c.name;
    EXPECT_TRUE(answer.error().starts_with(c.error_prefix)) << c.name << ": " << answer.error();
    EXPECT_EQ(testing::read_file(file), c.bytes) << c.name;
  }
  auto missing = resize_image_file(tmp.path() / "none.png", "x", 1, 1, 0, worker());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read file: ")) << missing.error();
  // A named pipe is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(resize_image_file(tmp.path() / "pipe.png", "x", 1, 1, 0, worker()).error(), "Failed to read file: Not a regular file");
  EXPECT_EQ(optimize_image_file(tmp.path() / "pipe.png", 80, worker()).error(), "Not a regular file");
}

// A write that fails half-way (here: the file-size limit) leaves the old
// image whole, for both commands.
TEST(ImageFiles, AFailedWriteNeverDamagesTheImage) {
  testing::TempDir tmp;
  fs::path file = tmp.path() / "big.png";
  std::string original = make_image(".png", 400, 400, {10, 20, 30, 255}, {200, 100, 0, 128});
  write(file, original);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  // The limit holds for every file this process writes: the progress lines
  // go to /dev/null meanwhile, whatever the test's output is redirected to.
  std::fflush(nullptr);
  int saved_out = dup(1), saved_err = dup(2), null = ::open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto resized = resize_image_file(file, "x", 100, 100, 0, worker());
  auto optimized = optimize_image_file(file, 0, worker());
  setrlimit(RLIMIT_FSIZE, &old);
  std::fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, null}) ::close(fd);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error(), "Failed to write resized image to file: File too large");
  ASSERT_FALSE(optimized);
  EXPECT_EQ(optimized.error(), "File too large");
  EXPECT_EQ(testing::read_file(file), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// Where a link may be planted in place of `image`: the file itself, in a
// folder of the user's (`outside`), and a folder on its way in the data
// folder (`data`), with the folders both need made.
struct PlantedLink {
  const char* name;
  fs::path file;
  fs::path replaced;  // what the link takes the place of
  fs::path target;    // what it points to
  fs::path victim;    // where a followed write would land
};
std::array<PlantedLink, 2> planted_links(const fs::path& data, const fs::path& outside, const std::string& image,
                                         const std::string& victim) {
  fs::create_directories(data / "images");
  fs::create_directories(outside / "images");
  return {{{"the file, in a folder of the user's", outside / image, outside / image, outside / victim, outside / victim},
           {"a folder, in the data folder", data / "images" / image, data / "images", outside / "images",
            outside / "images" / image}}};
}

// A worker that puts a link to `target` in place of `replaced` while it
// works, then replies `reply` (printf's format) as if all went well.
fs::path planting_worker(const fs::path& folder, const fs::path& replaced, const fs::path& target,
                         std::string_view reply) {
  const fs::path script = folder / "planting-worker.sh";
  fs::remove(script);
  std::ofstream(script) << "#!/bin/sh\ncat >/dev/null\nrm -rf '" << replaced.string() << "'\nln -s '"
                        << target.string() << "' '" << replaced.string() << "'\nprintf '" << reply << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The resized image goes back to the file that was read, never through a
// link put in its place meanwhile (nor, in the data folder, in place of a
// folder on its way): the write is refused and what the link points to is
// left as it was. Here the worker plants the link while it works.
TEST(ImageFiles, ResizeNeverWritesThroughALinkPlantedMeanwhile) {
  testing::TempDir data, outside, programs;
  const std::string original = make_image(".png", 3000, 2000, {1, 2, 3});  // past the size decoded here
  const auto cases = planted_links(data.path(), outside.path(), "photo.png", "victim.png");
  // With nothing planted, the image is rewritten in its place in both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file, original);
    auto answer = resize_image_file(c.file, "x", 100, 100, 0, worker(), data.path());
    EXPECT_EQ(answer ? *answer : answer.error(), R"({"filter":"CatmullRom","height":66,"path":"x","width":100})");
    EXPECT_EQ(decode(testing::read_file(c.file)).width, 100);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file, original);
    write(c.victim, "the victim's bytes");
    const fs::path script = planting_worker(programs.path(), c.replaced, c.target, "TLanczos3 100 66\\nRESIZED");
    auto answer = resize_image_file(c.file, "x", 100, 100, 0, {.program = script}, data.path());
    EXPECT_EQ(answer ? "answered " + *answer : answer.error(),
              "Failed to write resized image to file: Too many levels of symbolic links");
    EXPECT_EQ(testing::read_file(c.victim), "the victim's bytes");
    EXPECT_TRUE(fs::is_symlink(c.replaced));
  }
  // No temporary file is left beside the victims.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path() / "images"), fs::directory_iterator()), 1);
}

// The same for the optimized image. A path the user gives that is itself a
// link still leads to the image it points to, which is rewritten there.
TEST(ImageFiles, OptimizeNeverWritesThroughALinkPlantedMeanwhile) {
  testing::TempDir data, outside, programs;
  // Past the size decoded here, and rewritten at quality 1: other bytes.
  const std::string original = make_image(".jpg", 3000, 2000, {1, 2, 3});
  const auto cases = planted_links(data.path(), outside.path(), "photo.jpg", "victim.jpg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file, original);
    auto done = optimize_image_file(c.file, 0, worker(), data.path());
    EXPECT_EQ(done ? std::string(*done ? "rewritten" : "left") : done.error(), "rewritten");
    EXPECT_NE(testing::read_file(c.file), original);
    EXPECT_EQ(decode(testing::read_file(c.file)).width, 3000);
  }
  const fs::path named = programs.path() / "named.jpg";
  fs::create_symlink(outside.path() / "photo.jpg", named);
  write(outside.path() / "photo.jpg", original);
  auto through = optimize_image_file(named, 0, worker(), data.path());
  EXPECT_EQ(through ? std::string(*through ? "rewritten" : "left") : through.error(), "rewritten");
  EXPECT_TRUE(fs::is_symlink(named));
  EXPECT_NE(testing::read_file(outside.path() / "photo.jpg"), original);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file, original);
    write(c.victim, "the victim's bytes");
    const fs::path script = planting_worker(programs.path(), c.replaced, c.target, "Tkept\\nOPTIMIZED");
    auto done = optimize_image_file(c.file, 0, {.program = script}, data.path());
    EXPECT_EQ(done ? "answered " + std::to_string(*done) : done.error(), "Too many levels of symbolic links");
    EXPECT_EQ(testing::read_file(c.victim), "the victim's bytes");
    EXPECT_TRUE(fs::is_symlink(c.replaced));
  }
  // No temporary file is left beside the victims.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path() / "images"), fs::directory_iterator()), 1);
}

TEST(ImageFiles, OptimizeReencodesInItsOwnFormat) {
  testing::TempDir tmp;
  fs::path file = tmp.path() / "photo.png";  // JPEG data
  std::string original = make_image(".jpg", 64, 48, {200, 100, 50});
  write(file, original);
  ASSERT_TRUE(optimize_image_file(file, 0, worker()));
  std::string after = testing::read_file(file);
  EXPECT_EQ(detect_image_format(after), ImageFormat::Jpeg);
  EXPECT_NE(after, original);  // quality 1, not the saver's default
  EXPECT_EQ(decode(after).width, 64);

  // An animation is left whole rather than cut to its first frame.
  fs::path gif = tmp.path() / "anim.gif";
  std::string frames = make_animation(16, 8, 3);
  write(gif, frames);
  auto kept = optimize_image_file(gif, 80, worker());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(*kept);
  EXPECT_EQ(testing::read_file(gif), frames);

  fs::path text = tmp.path() / "t.png";
  write(text, "hello");
  EXPECT_FALSE(optimize_image_file(text, 80, worker()));
  EXPECT_EQ(testing::read_file(text), "hello");
  auto missing = optimize_image_file(tmp.path() / "missing.png", 80, worker());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ImageFiles, MetadataOnlyInsideTheDataFolder) {
  testing::TempDir data;
  testing::TempDir outside;
  std::string png = make_image(".png", 64, 32, {1, 2, 3});
  write(data.path() / "shot.JPG", png);
  write(data.path() / "side.jpg", make_image(".jpg", 40, 20, {128}, {}, 6));
  write(data.path() / "anim.gif", make_image(".gif", 7, 5, {1, 2, 3}));
  write(data.path() / "noext", png);
  write(data.path() / "notes.png", "not an image");
  write(data.path() / "empty.png", "");
  // Headers claiming more pixels than any decode may hold, and no pixels:
  // the size comes from the header alone.
  write(data.path() / "huge.png", png_claiming(20000, 20000));
  write(data.path() / "huge.tif", tiff_header(30000, 20000, 3));
  write(outside.path() / "out.png", png);
  fs::create_symlink(outside.path() / "out.png", data.path() / "link.png");

  struct Case {
    fs::path path;
    std::string error;
    std::uint32_t width = 0, height = 0;
    std::string mime{};
  };
  const Case cases[] = {
      {data.path() / "shot.JPG", "", 64, 32, "image/jpeg"},
      {data.path() / "side.jpg", "", 20, 40, "image/jpeg"},  // as displayed: EXIF turns it upright
      {data.path() / "anim.gif", "", 7, 5, "application/octet-stream"},
      {data.path() / "noext", "", 64, 32, "application/octet-stream"},
      {data.path() / "huge.png", "", 20000, 20000, "image/png"},
      {data.path() / "huge.tif", "", 30000, 20000, "application/octet-stream"},
      {outside.path() / "out.png", "Access denied: file outside allowed directory"},
      {data.path() / "link.png", "Access denied: file outside allowed directory"},
      {data.path() / "missing.png", "Invalid path"},
      {data.path() / "notes.png", "the data matches no known image signature"},
      {data.path() / "empty.png", "the data matches no known image signature"},
  };
  for (const auto& c : cases) {
    auto got = get_image_metadata(data.path(), c.path.string(), worker());
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_EQ(got->size, fs::file_size(c.path));
    EXPECT_EQ(got->mime_type, c.mime);
  }
  EXPECT_EQ(get_image_metadata(std::unexpected(std::string("x")), "a", worker()).error(), "Could not get app data directory");
}

// Each image job ends at its deadline, or at once on a cancel, with the
// image as it was and no worker left behind.
TEST(ImageFiles, DecodingEndsAtTheDeadlineOrAtOnceOnCancel) {
  testing::TempDir tmp;
  fs::path file = tmp.path() / "slow.png";
  const std::string slow = make_interlaced_png(8000, 8000);
  ASSERT_LT(slow.size(), 1'000'000u);
  write(file, slow);
  // A size is read from the header alone, which no image makes slow: a
  // worker that never answers stands for a slow one there.
  fs::path tiff = tmp.path() / "size.tif";
  write(tiff, tiff_header(64, 64, 3));
  testing::TempDir programs;
  fs::path silent = programs.path() / "silent.sh";
  std::ofstream(silent) << "#!/bin/sh\ncat >/dev/null\nexec sleep 60\n";
  fs::path recorder = programs.path() / "recorder.sh";
  std::ofstream(recorder) << "#!/bin/sh\ntouch '" << (programs.path() / "started").string() << "'\nexit 3\n";
  for (const auto& script : {silent, recorder}) fs::permissions(script, fs::perms::owner_all);
  // The recorder shows a worker that started.
  EXPECT_FALSE(resize_image_file(file, "x", 100, 100, 0, {.program = recorder}));
  EXPECT_TRUE(fs::remove(programs.path() / "started"));
  using Clock = std::chrono::steady_clock;
  struct Job {
    const char* name;
    std::function<std::string(const ImageWorkOptions&)> run;
    std::string prefix;
    fs::path program;
  };
  auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error(); };
  const Job jobs[] = {
      {"resize", [&](const auto& o) { return error_of(resize_image_file(file, "x", 100, 100, 0, o)); },
       "Failed to resize image: ", testing::zarvo_binary()},
      {"optimize", [&](const auto& o) { return error_of(optimize_image_file(file, 80, o)); }, "",
       testing::zarvo_binary()},
      {"metadata", [&](const auto& o) { return error_of(get_image_metadata(tmp.path(), tiff.string(), o)); }, "",
       silent},
  };
  for (const auto& job : jobs) {
    ImageWorkOptions options{.program = job.program};
    options.deadline = std::chrono::milliseconds(500);
    auto start = Clock::now();
    EXPECT_EQ(job.run(options), job.prefix + std::string(IMAGE_TOO_SLOW)) << job.name;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << job.name;
    expect_no_child_left();

    framework::CancellationToken token;
    options = {.program = job.program};
    options.cancel = &token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      token.cancel();
    });
    start = Clock::now();
    EXPECT_EQ(job.run(options), job.prefix + std::string(IMAGE_CANCELLED)) << job.name;
    auto took = Clock::now() - start;
    canceller.join();
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << job.name;
    expect_no_child_left();
    // A token already fired starts no worker at all.
    options.program = recorder;
    EXPECT_EQ(job.run(options), job.prefix + std::string(IMAGE_CANCELLED)) << job.name;
    EXPECT_FALSE(fs::exists(programs.path() / "started")) << job.name;
  }
  EXPECT_TRUE(testing::read_file(file) == slow);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(ImageFiles, AWorkerThatFailsGivesAClearError) {
  testing::TempDir tmp;
  fs::path png = tmp.path() / "a.png";
  // Past the size decoded in this process, so that the worker is asked.
  const std::string original = make_image(".png", 3000, 2000, {1, 2, 3});
  write(png, original);
  struct Case {
    const char* script;
    std::string resize_error;
  } cases[] = {
      {"kill -9 $$", "Failed to resize image: the image decoder ended unexpectedly"},
      {"printf 'not the worker'", "Failed to resize image: the image decoder ended unexpectedly"},
      {"printf 'T120 80\\n'", "Failed to resize image: the image decoder ended unexpectedly"},
      {"printf 'Ethe worker says no'", "the worker says no"},
      {"exit 3", "Failed to resize image: the image decoder ended unexpectedly"},
  };
  for (const auto& c : cases) {
    fs::path script = tmp.path() / "worker.sh";
    fs::remove(script);
    std::ofstream(script) << "#!/bin/sh\ncat >/dev/null\n" << c.script << "\n";
    fs::permissions(script, fs::perms::owner_all);
    auto answer = resize_image_file(png, "x", 100, 100, 0, {.program = script});
    ASSERT_FALSE(answer) << c.script;
    EXPECT_EQ(answer.error(), c.resize_error) << c.script;
    EXPECT_EQ(testing::read_file(png), original) << c.script;
  }
  expect_no_child_left();
}

// A small image in a quick format is decoded here: the worker's start would
// cost more than the decode. Larger, many-page or slow-format images are not.
TEST(ImageFiles, OnlySmallImagesOfQuickFormatsSkipTheWorker) {
  testing::TempDir tmp;
  const fs::path broken = broken_worker(tmp.path());
  struct Case {
    const char* name;
    std::string bytes;
    bool here;
  } cases[] = {
      {"small.png", make_image(".png", 2048, 2048, {1, 2, 3}), true},
      {"small.jpg", make_image(".jpg", 640, 480, {9}), true},
      {"wide.png", make_image(".png", 2049, 2048, {1, 2, 3}), false},
      {"small.tif", make_image(".tif", 64, 64, {1, 2, 3}), false},
      {"frames.gif", make_animation(160, 80, 3), false},
  };
  for (auto& c : cases) {
    fs::path file = tmp.path() / c.name;
    write(file, c.bytes);
    auto answer = resize_image_file(file, "x", 100, 100, 0, {.program = broken});
    EXPECT_EQ(answer.has_value(), c.here) << c.name << ": " << (answer ? *answer : answer.error());
  }
  expect_no_child_left();
}

fs::path test_image(const std::string& name) { return fs::path(ZARVO_TEST_IMAGES) / name; }

// Each pixel as RGBA in 8-bit samples, from interleaved samples of 1 to 4
// channels (16-bit ones in this machine's byte order).
std::vector<std::array<int, 4>> rgba_pixels(const void* data, std::size_t pixels, int bands, bool sixteen_bit) {
  std::vector<std::array<int, 4>> out(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    int v[4] = {0, 0, 0, 255};
    for (int b = 0; b < bands; ++b) {
      std::size_t at = i * bands + b;
      v[b] = sixteen_bit ? (static_cast<const std::uint16_t*>(data)[at] + 128) / 257
                         : static_cast<const unsigned char*>(data)[at];
    }
    if (bands <= 2) out[i] = {v[0], v[0], v[0], bands == 2 ? v[1] : 255};
    else out[i] = {v[0], v[1], v[2], v[3]};
  }
  return out;
}

// A reference picture as decoded by the library from its PNG.
std::vector<std::array<int, 4>> reference_pixels(const std::string& name, int& width, int& height) {
  const std::string bytes = testing::read_file(test_image(name));
  VipsImage* image = nullptr;
  vips_pngload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &image, nullptr);
  EXPECT_NE(image, nullptr) << name << ": " << vips_error_buffer();
  if (!image) return {};
  width = vips_image_get_width(image), height = vips_image_get_height(image);
  const int bands = vips_image_get_bands(image);
  const bool wide = vips_image_get_format(image) == VIPS_FORMAT_USHORT;
  std::size_t length = 0;
  void* memory = vips_image_write_to_memory(image, &length);
  g_object_unref(image);
  auto out = rgba_pixels(memory, std::size_t(width) * height, bands, wide);
  g_free(memory);
  return out;
}

// Files made by other programs in the formats the library has no reader
// for: each decodes to its reference picture, gives its size from the
// header, and comes back from resize and optimise in its own format.
TEST(ImageFiles, FilesOfOtherProgramsInTheFormatsReadHere) {
  struct Case {
    const char* name;
    ImageFormat format;
    const char* reference;  // none: read through a library, checked by size
    int tolerance;
    std::uint32_t width = 23, height = 17;
  };
  const Case cases[] = {
      {"rgb24.bmp", ImageFormat::Bmp, "ref_rgb.png", 0},
      {"rgba32.bmp", ImageFormat::Bmp, "ref_rgba.png", 0},
      {"pal8.bmp", ImageFormat::Bmp, "ref_pal.png", 0},
      {"pal4.bmp", ImageFormat::Bmp, "ref_pal.png", 0},
      {"rgb565.bmp", ImageFormat::Bmp, "ref_rgb.png", 8},  // cut to five bits a channel: 255 / 31 apart
      {"bw1.bmp", ImageFormat::Bmp, "ref_bw.png", 0},
      {"icon32.ico", ImageFormat::Ico, "ref_rgba.png", 0},
      {"icon_mask.ico", ImageFormat::Ico, "ref_icon_mask.png", 0},
      {"icon_png.ico", ImageFormat::Ico, nullptr, 0, 256, 256},
      {"rgb.qoi", ImageFormat::Qoi, "ref_rgb.png", 0},
      {"rgba.qoi", ImageFormat::Qoi, "ref_rgba.png", 0},
      {"rgba.ff", ImageFormat::Farbfeld, "ref_rgba.png", 0},
      {"plain.dds", ImageFormat::Dds, "ref_rgba.png", 0},
      {"dxt1.dds", ImageFormat::Dds, "ref_dxt1.png", 2},  // the blends' rounding differs
      {"dxt5.dds", ImageFormat::Dds, "ref_dxt5.png", 2},
      {"rgba.exr", ImageFormat::Exr, nullptr, 0},
      {"rgb.ppm", ImageFormat::Pnm, nullptr, 0},
  };
  testing::TempDir tmp;
  for (const auto& c : cases) {
    const std::string bytes = testing::read_file(test_image(c.name));
    ASSERT_EQ(detect_image_format(bytes), c.format) << c.name;
    auto size = image_data_size(bytes);
    ASSERT_TRUE(size) << c.name << ": " << size.error();
    EXPECT_EQ(std::make_pair(size->width, size->height), std::make_pair(c.width, c.height)) << c.name;
    if (c.reference) {
      auto raw = decode_raw(c.format, bytes);
      ASSERT_TRUE(raw) << c.name << ": " << raw.error();
      int w = 0, h = 0;
      auto want = reference_pixels(c.reference, w, h);
      ASSERT_EQ(std::make_pair(raw->width, raw->height), std::make_pair(std::uint32_t(w), std::uint32_t(h))) << c.name;
      auto got = rgba_pixels(raw->pixels.data(), want.size(), raw->bands, raw->sixteen_bit);
      int worst = 0;
      for (std::size_t i = 0; i < want.size(); ++i)
        for (int b = 0; b < 4; ++b) {
          // The colour under a pixel that is wholly transparent is never seen.
          if (b < 3 && want[i][3] == 0 && got[i][3] == 0) continue;
          worst = std::max(worst, std::abs(got[i][b] - want[i][b]));
        }
      EXPECT_LE(worst, c.tolerance) << c.name;
    }
    fs::path file = tmp.path() / c.name;
    write(file, bytes);
    auto resized = resize_image_file(file, "x", 10, 10, 0, worker());
    ASSERT_TRUE(resized) << c.name << ": " << resized.error();
    std::string after = testing::read_file(file);
    EXPECT_EQ(detect_image_format(after), c.format) << c.name;
    auto [want_w, want_h] = fitted_size(c.width, c.height, 10, 10);
    auto shrunk = image_data_size(after);
    ASSERT_TRUE(shrunk) << c.name << ": " << shrunk.error();
    EXPECT_EQ(std::make_pair(shrunk->width, shrunk->height), std::make_pair(want_w, want_h)) << c.name;
    write(file, bytes);
    auto optimized = optimize_image_file(file, 80, worker());
    ASSERT_TRUE(optimized) << c.name << ": " << optimized.error();
    EXPECT_EQ(detect_image_format(testing::read_file(file)), c.format) << c.name;
  }
}

// Damaged files are refused, never read past their end: every cut of each
// file, and each file with one byte changed at every place of its header.
TEST(ImageFiles, DamagedFilesOfTheFormatsReadHereAreRefused) {
  const std::pair<const char*, ImageFormat> files[] = {
      {"rgb24.bmp", ImageFormat::Bmp}, {"rgba32.bmp", ImageFormat::Bmp},   {"pal4.bmp", ImageFormat::Bmp},
      {"rgb565.bmp", ImageFormat::Bmp}, {"icon32.ico", ImageFormat::Ico}, {"icon_mask.ico", ImageFormat::Ico},
      {"rgba.qoi", ImageFormat::Qoi},  {"rgba.ff", ImageFormat::Farbfeld}, {"plain.dds", ImageFormat::Dds},
      {"dxt1.dds", ImageFormat::Dds},  {"dxt5.dds", ImageFormat::Dds},
  };
  for (const auto& [name, format] : files) {
    const std::string whole = testing::read_file(test_image(name));
    // A reader that reads its header within the cut and decodes within it
    // too; past it, the sanitizer stops the test.
    auto read = [&, format = format](std::string_view bytes) {
      std::string copy(bytes);  // its own allocation, so that a read past it is seen
      auto header = read_raw_header(format, copy);
      if (!header) return false;
      if (std::uint64_t{header->width} * header->height > 1'000'000) return false;
      return decode_raw(format, copy).has_value();
    };
    ASSERT_TRUE(read(whole)) << name;
    for (std::size_t cut = 0; cut < whole.size(); ++cut) read(std::string_view(whole).substr(0, cut));
    // A cut inside the pixels is refused (an icon's mask may be missing).
    if (format != ImageFormat::Ico) {
      EXPECT_FALSE(read(std::string_view(whole).substr(0, whole.size() - 9))) << name;
    }
    for (std::size_t at = 0; at < std::min<std::size_t>(whole.size(), 160); ++at)
      for (unsigned char value : {0x00, 0x7F, 0xFF}) {
        std::string changed = whole;
        changed[at] = static_cast<char>(value);
        read(changed);
      }
  }
}

// Each format written here comes back to the same pixels through its reader.
TEST(ImageFiles, FormatsWrittenHereReadBackToTheSamePixels) {
  const std::string rgba = testing::read_file(test_image("rgba32.bmp"));
  auto source = decode_raw(ImageFormat::Bmp, rgba);
  ASSERT_TRUE(source) << source.error();
  ASSERT_EQ(source->bands, 4);
  for (auto format : {ImageFormat::Bmp, ImageFormat::Qoi, ImageFormat::Dds, ImageFormat::Farbfeld}) {
    RawImage image = *source;
    if (format == ImageFormat::Farbfeld) {
      std::string wide(image.pixels.size() * 2, '\0');
      for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const std::uint16_t v = static_cast<unsigned char>(image.pixels[i]) * 257;
        std::memcpy(wide.data() + 2 * i, &v, 2);
      }
      image.pixels = std::move(wide);
      image.sixteen_bit = true;
    }
    auto encoded = encode_raw(format, image);
    ASSERT_TRUE(encoded) << image_format_name(format) << ": " << encoded.error();
    ASSERT_EQ(detect_image_format(*encoded), format);
    auto back = decode_raw(format, *encoded);
    ASSERT_TRUE(back) << image_format_name(format) << ": " << back.error();
    EXPECT_EQ(std::make_pair(back->width, back->height), std::make_pair(image.width, image.height));
    EXPECT_EQ(rgba_pixels(back->pixels.data(), std::size_t(back->width) * back->height, back->bands, back->sixteen_bit),
              rgba_pixels(source->pixels.data(), std::size_t(source->width) * source->height, 4, false))
        << image_format_name(format);
  }
}

// Four quadrants of different colours (or greys), 64 x 48, in memory: each
// sample is `step` times the 8-bit value (257: 16-bit samples).
VipsImage* quadrants(int bands, int step = 1) {
  const double colours[4][3] = {{200, 30, 30}, {30, 180, 60}, {40, 60, 200}, {220, 210, 40}};
  const double greys[4] = {40, 100, 160, 220};
  VipsImage *black = nullptr, *cast = nullptr;
  EXPECT_EQ(vips_black(&black, 64, 48, "bands", bands, nullptr), 0);
  EXPECT_EQ(vips_cast(black, &cast, step == 1 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT, nullptr), 0);
  g_object_unref(black);
  VipsImage* image = vips_image_copy_memory(cast);
  g_object_unref(cast);
  for (int q = 0; q < 4; ++q) {
    std::vector<double> ink;
    for (int b = 0; b < bands; ++b) ink.push_back((bands >= 3 ? colours[q][b % 3] : greys[q]) * step);
    if (bands == 4 || bands == 2) ink.back() = 255.0 * step;
    vips_draw_rect(image, ink.data(), bands, (q % 2) * 32, (q / 2) * 24, 32, 24, "fill", TRUE, nullptr);
  }
  image->Type = bands >= 3 ? (step == 1 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_RGB16)
                           : (step == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_GREY16);
  return image;
}

std::string saved(VipsImage* image, const char* suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr), 0) << suffix << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

RawImage raw_pixels(VipsImage* image, bool sixteen_bit = false) {
  std::size_t length = 0;
  void* memory = vips_image_write_to_memory(image, &length);
  RawImage raw{static_cast<std::uint32_t>(image->Xsize), static_cast<std::uint32_t>(image->Ysize), image->Bands,
               sixteen_bit, std::string(static_cast<const char*>(memory), length)};
  g_free(memory);
  return raw;
}

// An image file as the library shows it: its bands and kind as stored, and
// its pixels converted to 8-bit sRGB, decoded apart from the code under test
// (our own readers for the formats the library has none for).
struct ReadBack {
  int width = 0, height = 0, bands = 0;
  bool grey = false, sixteen_bit = false;
  std::vector<std::array<int, 3>> at(std::initializer_list<std::pair<int, int>> points) const {
    std::vector<std::array<int, 3>> out;
    for (auto [x, y] : points) {
      double* values = nullptr;
      int n = 0;
      EXPECT_EQ(vips_getpoint(srgb, &values, &n, x, y, nullptr), 0);
      if (n < 3) return out;
      out.push_back({static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2])});
      g_free(values);
    }
    return out;
  }
  VipsImage* srgb = nullptr;
  ~ReadBack() {
    if (srgb) g_object_unref(srgb);
  }
};

std::unique_ptr<ReadBack> read_back(const std::string& bytes, ImageFormat format) {
  VipsImage* image = nullptr;
  if (raw_format(format) && !(format == ImageFormat::Ico && ico_png_entry(bytes))) {
    auto raw = decode_raw(format, bytes);
    EXPECT_TRUE(raw) << raw.error();
    if (!raw) return nullptr;
    image = vips_image_new_from_memory_copy(raw->pixels.data(), raw->pixels.size(), raw->width, raw->height, raw->bands,
                                            raw->sixteen_bit ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
    image->Type = raw->sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
  } else if (format == ImageFormat::Pnm) {
    VipsSource* source = vips_source_new_from_memory(bytes.data(), bytes.size());
    vips_ppmload_source(source, &image, nullptr);
    g_object_unref(source);
  } else if (format == ImageFormat::Exr) {
    testing::TempDir tmp;
    write(tmp.path() / "x.exr", bytes);
    vips_openexrload((tmp.path() / "x.exr").c_str(), &image, "memory", TRUE, nullptr);
    if (image) {
      VipsImage* in_memory = vips_image_copy_memory(image);
      g_object_unref(image);
      image = in_memory;
    }
  } else {
    std::string_view data = format == ImageFormat::Ico ? *ico_png_entry(bytes) : std::string_view(bytes);
    image = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
  }
  EXPECT_NE(image, nullptr) << image_format_name(format) << ": " << vips_error_buffer();
  if (!image) return nullptr;
  auto back = std::make_unique<ReadBack>();
  back->width = image->Xsize, back->height = image->Ysize, back->bands = image->Bands;
  back->grey = image->Bands < 3;
  back->sixteen_bit = vips_image_get_format(image) == VIPS_FORMAT_USHORT;
  VipsImage* unpacked = image;
  if (image->Coding == VIPS_CODING_RAD) {
    EXPECT_EQ(vips_rad2float(image, &unpacked, nullptr), 0);
  }
  VipsImage *srgb = nullptr, *bytes8 = nullptr;
  EXPECT_EQ(vips_colourspace(unpacked, &srgb, VIPS_INTERPRETATION_sRGB, nullptr), 0) << vips_error_buffer();
  EXPECT_EQ(vips_cast_uchar(srgb, &bytes8, nullptr), 0);
  // Decoded now: the bytes go with the caller's temporary.
  back->srgb = vips_image_copy_memory(bytes8);
  EXPECT_NE(back->srgb, nullptr) << vips_error_buffer();
  g_object_unref(bytes8);
  g_object_unref(srgb);
  if (unpacked != image) g_object_unref(unpacked);
  g_object_unref(image);
  return back;
}

// Every format that resize and optimize write back keeps its pixels, and its
// kind where the format has kinds: a grey PNM stays grey, one of 16-bit
// samples keeps their values (not cut at 255), a colour one stays colour.
TEST(ImageFiles, EveryWrittenFormatKeepsItsPixelsAndItsKind) {
  const std::array<int, 3> colours[4] = {{200, 30, 30}, {30, 180, 60}, {40, 60, 200}, {220, 210, 40}};
  const std::array<int, 3> greys[4] = {{40, 40, 40}, {100, 100, 100}, {160, 160, 160}, {220, 220, 220}};
  VipsImage* rgb = quadrants(3);
  VipsImage* rgba = quadrants(4);
  VipsImage* grey = quadrants(1);
  VipsImage* grey16 = quadrants(1, 257);
  VipsImage* rgb16 = quadrants(3, 257);
  VipsImage* rgba16 = quadrants(4, 257);
  RawImage raw = raw_pixels(rgba);
  RawImage wide = raw_pixels(rgba16, true);
  auto exr = [&] {
    VipsImage *linear = nullptr, *alpha = nullptr, *floats = nullptr;
    EXPECT_EQ(vips_colourspace(rgb, &linear, VIPS_INTERPRETATION_scRGB, nullptr), 0);
    EXPECT_EQ(vips_bandjoin_const1(linear, &alpha, 1.0, nullptr), 0);
    EXPECT_EQ(vips_cast_float(alpha, &floats, nullptr), 0);
    std::size_t length = 0;
    void* memory = vips_image_write_to_memory(floats, &length);
    auto encoded = encode_exr(static_cast<const float*>(memory), 64, 48);
    g_free(memory);
    for (VipsImage* image : {linear, alpha, floats}) g_object_unref(image);
    return encoded.value_or("");
  };
  auto png_icon = [&] { return ico_with_png(saved(rgba, ".png"), 64, 48); };
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
    bool grey;
    bool sixteen_bit;
    int tolerance;
    bool kind_kept_by_resize;  // else resize writes colour, as its encoders take RGBA
  };
  const Case cases[] = {
      {"rgb.png", saved(rgb, ".png"), ImageFormat::Png, false, false, 0, true},
      {"grey.png", saved(grey, ".png"), ImageFormat::Png, true, false, 0, false},
      {"rgb.jpg", saved(rgb, ".jpg[Q=95]"), ImageFormat::Jpeg, false, false, 14, true},
      {"rgb.gif", saved(rgb, ".gif"), ImageFormat::Gif, false, false, 4, true},
      {"rgb.webp", saved(rgb, ".webp[lossless]"), ImageFormat::WebP, false, false, 0, true},
      {"rgb.tif", saved(rgb, ".tif"), ImageFormat::Tiff, false, false, 0, true},
      {"rgb.hdr", saved(rgb, ".hdr"), ImageFormat::Hdr, false, false, 3, true},
      {"rgb.avif", saved(rgb, ".avif"), ImageFormat::Avif, false, false, 24, true},
      {"rgb.ppm", saved(rgb, ".ppm"), ImageFormat::Pnm, false, false, 0, true},
      {"rgb16.ppm", saved(rgb16, ".ppm"), ImageFormat::Pnm, false, true, 0, true},
      {"grey.pgm", saved(grey, ".pgm"), ImageFormat::Pnm, true, false, 0, true},
      {"grey16.pgm", saved(grey16, ".pgm"), ImageFormat::Pnm, true, true, 0, true},
      {"rgba.bmp", *encode_raw(ImageFormat::Bmp, raw), ImageFormat::Bmp, false, false, 0, true},
      {"rgba.qoi", *encode_raw(ImageFormat::Qoi, raw), ImageFormat::Qoi, false, false, 0, true},
      {"rgba.dds", *encode_raw(ImageFormat::Dds, raw), ImageFormat::Dds, false, false, 0, true},
      {"rgba.ff", *encode_raw(ImageFormat::Farbfeld, wide), ImageFormat::Farbfeld, false, true, 0, true},
      {"rgba.ico", png_icon(), ImageFormat::Ico, false, false, 0, true},
      {"rgb.exr", exr(), ImageFormat::Exr, false, false, 2, true},
  };
  for (VipsImage* image : {rgb, rgba, grey, grey16, rgb16, rgba16}) g_object_unref(image);
  testing::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(detect_image_format(c.bytes), c.format);
    const auto& want = c.grey ? greys : colours;
    auto source = read_back(c.bytes, c.format);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->grey, c.grey);
    ASSERT_EQ(source->sixteen_bit, c.sixteen_bit);
    auto near = [&](const std::vector<std::array<int, 3>>& got) {
      if (got.size() != 4) return ::testing::AssertionFailure() << got.size() << " points read";
      for (int q = 0; q < 4; ++q)
        for (int b = 0; b < 3; ++b)
          if (std::abs(got[q][b] - want[q][b]) > c.tolerance)
            return ::testing::AssertionFailure() << "quadrant " << q << " band " << b << ": " << got[q][b]
                                                 << " for " << want[q][b];
      return ::testing::AssertionSuccess();
    };
    fs::path file = tmp.path() / c.name;
    write(file, c.bytes);
    auto optimized = optimize_image_file(file, 95, worker());
    ASSERT_TRUE(optimized) << optimized.error();
    auto after = read_back(testing::read_file(file), c.format);
    ASSERT_TRUE(after);
    EXPECT_EQ(detect_image_format(testing::read_file(file)), c.format);
    EXPECT_EQ(std::make_pair(after->width, after->height), std::make_pair(64, 48));
    EXPECT_EQ(after->grey, c.grey) << "optimize";
    EXPECT_TRUE(near(after->at({{16, 12}, {48, 12}, {16, 36}, {48, 36}}))) << "optimize";

    write(file, c.bytes);
    auto resized = resize_image_file(file, "x", 32, 32, 95, worker());
    ASSERT_TRUE(resized) << resized.error();
    auto small = read_back(testing::read_file(file), c.format);
    ASSERT_TRUE(small);
    EXPECT_EQ(detect_image_format(testing::read_file(file)), c.format);
    EXPECT_EQ(std::make_pair(small->width, small->height), std::make_pair(32, 24));
    if (c.kind_kept_by_resize) {
      EXPECT_EQ(small->grey, c.grey) << "resize";
    }
    EXPECT_TRUE(near(small->at({{8, 6}, {24, 6}, {8, 18}, {24, 18}}))) << "resize";
  }
}

// A JPEG of one colour, encoded as it is generated: a large one never takes
// its decoded size in the test's memory.
std::string flat_jpeg(int w, int h, std::vector<double> ink) {
  EXPECT_EQ(VIPS_INIT("test"), 0);
  VipsImage *black = nullptr, *inked = nullptr, *bytes = nullptr;
  const std::vector<double> one(ink.size(), 1.0);
  EXPECT_EQ(vips_black(&black, w, h, "bands", static_cast<int>(ink.size()), nullptr), 0);
  EXPECT_EQ(vips_linear(black, &inked, const_cast<double*>(one.data()), ink.data(), static_cast<int>(ink.size()),
                        nullptr),
            0);
  EXPECT_EQ(vips_cast_uchar(inked, &bytes, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_jpegsave_buffer(bytes, &buffer, &length, nullptr), 0) << vips_error_buffer();
  for (VipsImage* image : {black, inked, bytes}) g_object_unref(image);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

// A photograph far larger than the worker's memory allows decoded whole
// shrinks all the same: the decoder shrinks a JPEG as it decodes it, the
// rest is read a few rows at a time and averaged down before the kernel's
// pass, and the photograph is turned upright once small.
TEST(ImageFiles, APhotoLargerThanTheWorkersMemoryDecodedStillShrinks) {
  testing::TempDir tmp;
  ImageWorkOptions options = worker();
  // 8000 x 6000 RGB is 144 MB decoded.
  options.memory_bytes = 128ull << 20;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t box;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"photo.jpg", make_image(".jpg", 8000, 6000, {200, 100, 50}), 100, {100, 75}},
      {"box.jpg", make_image(".jpg", 8000, 6000, {200, 100, 50}), 32, {32, 24}},
      {"upright.jpg", make_image(".jpg", 8000, 6000, {200, 100, 50}, {}, 6), 200, {150, 200}},
      // 108 MP, past the limit of pixels decoded whole, decoded at an eighth.
      {"phone.jpg", flat_jpeg(12000, 9000, {200, 100, 50}), 100, {100, 75}},
  };
  for (const auto& c : cases) {
    fs::path file = tmp.path() / c.name;
    write(file, c.bytes);
    auto answer = resize_image_file(file, "p", c.box, c.box, 0, options);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, fmt::format(R"({{"filter":"Triangle","height":{},"path":"p","width":{}}})", c.want.second,
                                   c.want.first))
        << c.name;
    auto d = decode(testing::read_file(file), c.want.first / 2, c.want.second / 2);
    EXPECT_EQ(std::make_pair(d.width, d.height), c.want) << c.name;
    ASSERT_EQ(d.pixel.size(), 3u) << c.name;
    EXPECT_NEAR(d.pixel[0], 200, 4) << c.name;
    EXPECT_NEAR(d.pixel[1], 100, 4) << c.name;
    EXPECT_NEAR(d.pixel[2], 50, 4) << c.name;
  }
  expect_no_child_left();
}

// A bitmap of `side` × `side` pixels of one bit (`side` a multiple of 32,
// so that rows need no padding): side² / 8 bytes of file, four bytes a
// pixel decoded.
std::string one_bit_bmp(std::uint32_t side) {
  const std::uint32_t stride = side / 8;
  std::string bmp = "BM";
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) bmp.push_back(static_cast<char>(v >> (8 * i))); };
  u32(14 + 40 + 8 + stride * side), u32(0), u32(14 + 40 + 8);
  u32(40), u32(side), u32(side), u32(1 | 1 << 16), u32(0), u32(stride * side), u32(0), u32(0), u32(2), u32(2);
  u32(0), u32(0x00FFFFFF);
  bmp.append(std::size_t{stride} * side, '\x55');
  return bmp;
}

// An image whose decoding needs more than the worker may take is refused
// with that reason, and the file is left as it was: a PNG re-encoded from
// all of its pixels, and a bitmap (read here whole) shrunk.
TEST(ImageFiles, AnImagePastTheWorkersMemoryIsRefused) {
  testing::TempDir tmp;
  fs::path file = tmp.path() / "big.png";
  const std::string original = make_image(".png", 6000, 6000, {5, 6, 7});
  write(file, original);
  ImageWorkOptions options = worker();
  options.memory_bytes = 48ull << 20;
  auto optimized = optimize_image_file(file, 80, options);
  ASSERT_FALSE(optimized);
  EXPECT_EQ(optimized.error(), IMAGE_OUT_OF_MEMORY);
  EXPECT_EQ(testing::read_file(file), original);
  fs::path bitmap = tmp.path() / "big.bmp";
  const std::string pixels = one_bit_bmp(6016);
  write(bitmap, pixels);
  auto resized = resize_image_file(bitmap, "x", 100, 100, 0, options);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error(), "Failed to resize image: " + std::string(IMAGE_OUT_OF_MEMORY));
  EXPECT_EQ(testing::read_file(bitmap), pixels);
  // A file larger than the worker may use is refused before it is read into
  // this process (a sparse one here: its size is all that counts).
  fs::path larger = tmp.path() / "larger.png";
  write(larger, original.substr(0, 64));
  fs::resize_file(larger, options.memory_bytes + 1);
  auto too_large = resize_image_file(larger, "x", 100, 100, 0, options);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Failed to read file: File too large");
  auto not_optimized = optimize_image_file(larger, 80, options);
  ASSERT_FALSE(not_optimized);
  EXPECT_EQ(not_optimized.error(), "File too large");
  expect_no_child_left();
}

// No more than a few workers run at once: a further job waits for a free
// one, within its own deadline, and starts nothing meanwhile.
TEST(ImageFiles, AtMostAFewWorkersRunAtOnce) {
  testing::TempDir tmp;
  fs::path image = tmp.path() / "a.tif";
  write(image, make_image(".tif", 64, 64, {1, 2, 3}));
  // Each worker marks its start and holds its slot until told to go.
  fs::path held = tmp.path() / "held.sh";
  std::ofstream(held) << "#!/bin/sh\ncat >/dev/null\ntouch \"" << tmp.path().string() << "/started.$$\"\n"
                      << "while [ ! -e \"" << tmp.path().string() << "/go\" ]; do sleep 0.05; done\nexit 3\n";
  fs::permissions(held, fs::perms::owner_all);
  auto started = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) n += e.path().filename().string().starts_with("started.");
    return n;
  };
  std::vector<std::thread> holders;
  for (int i = 0; i < IMAGE_WORKER_SLOTS; ++i)
    holders.emplace_back([&] { (void)resize_image_file(image, "x", 10, 10, 0, {.program = held}); });
  for (int i = 0; i < 600 && started() < IMAGE_WORKER_SLOTS; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started(), IMAGE_WORKER_SLOTS);
  ImageWorkOptions waiting{.program = held};
  waiting.deadline = std::chrono::seconds(1);
  auto late = resize_image_file(image, "x", 10, 10, 0, waiting);
  EXPECT_EQ(late ? std::string("no error") : late.error(), "Failed to resize image: " + std::string(IMAGE_TOO_SLOW));
  EXPECT_EQ(started(), IMAGE_WORKER_SLOTS);
  write(tmp.path() / "go", "");
  for (auto& t : holders) t.join();
  // The slots are free again.
  auto after = resize_image_file(image, "x", 10, 10, 0, worker());
  EXPECT_TRUE(after) << after.error();
  expect_no_child_left();
}

// Where an image is decoded is chosen from its header alone: a large
// bitmap of few bytes is not decoded here only to be found too large.
TEST(ImageFiles, ChoosingWhereToDecodeReadsOnlyTheHeader) {
  // 8000 x 8000 pixels of one bit: 8 MB of file, 256 MB of RGBA decoded.
  const std::uint32_t side = 8000;
  const std::string bmp = one_bit_bmp(side);
  ASSERT_EQ(image_data_size(bmp)->width, side);
  rusage before{}, after{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  EXPECT_FALSE(quick_to_decode(bmp));
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  // Peak memory in kilobytes: far less than the decoded pixels.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

// Only the loaders of the formats read here may run in the process: a call
// that lets the library pick one by the data finds no other.
TEST(ImageFiles, NoOtherLoaderOfTheLibraryCanRun) {
  const std::string png = make_image(".png", 8, 8, {1, 2, 3});
  ASSERT_TRUE(image_data_size(png));
  // From memory, then as a stream: some loaders read only one of them.
  auto opens = [](const std::string& bytes) {
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) {
      VipsSource* source = vips_source_new_from_memory(bytes.data(), bytes.size());
      image = vips_image_new_from_source(source, "", nullptr);
      g_object_unref(source);
    }
    vips_error_clear();
    if (image) g_object_unref(image);
    return image != nullptr;
  };
  EXPECT_TRUE(opens(png));
  testing::TempDir tmp;
  fs::path outside = tmp.path() / "secret.png";
  write(outside, png);
  const std::string refused[] = {
      // An SVG that draws another file of the machine.
      "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='8' height='8'>"
      "<image xlink:href='file://" + outside.string() + "' width='8' height='8'/></svg>",
      // A matrix as text.
      "2 2\n1 2\n3 4\n",
  };
  for (const auto& bytes : refused) EXPECT_FALSE(opens(bytes)) << bytes.substr(0, 40);
}

}  // namespace
}  // namespace zarvo::commands::files
