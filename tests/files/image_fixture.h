#pragma once
// Small encoded images for the tests, made by the image library itself.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <string>
#include <vector>

namespace zarvo::commands::files {

// A w × h image of `bands` 8-bit channels, filled with `ink`, with its left
// half set to `left_ink` when given, encoded by the saver `suffix` names.
inline std::string make_image(const char* suffix, int w, int h, std::vector<double> ink,
                       std::vector<double> left_ink = {}, int orientation = 0) {
  EXPECT_EQ(VIPS_INIT("test"), 0);
  VipsImage* black = nullptr;
  VipsImage* canvas = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", static_cast<int>(ink.size()), nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(black, &canvas, nullptr), 0);
  g_object_unref(black);
  VipsImage* memory = vips_image_copy_memory(canvas);
  g_object_unref(canvas);
  vips_draw_rect(memory, ink.data(), static_cast<int>(ink.size()), 0, 0, w, h, "fill", TRUE, nullptr);
  if (!left_ink.empty())
    vips_draw_rect(memory, left_ink.data(), static_cast<int>(left_ink.size()), 0, 0, w / 2, h, "fill", TRUE, nullptr);
  if (orientation) vips_image_set_int(memory, "orientation", orientation);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(memory, suffix, &buffer, &length, nullptr), 0) << vips_error_buffer();
  g_object_unref(memory);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// An animated GIF of `frames` frames of w × h, each a different grey.
inline std::string make_animation(int w, int h, int frames) {
  EXPECT_EQ(VIPS_INIT("test"), 0);
  VipsImage* black = nullptr;
  VipsImage* canvas = nullptr;
  EXPECT_EQ(vips_black(&black, w, h * frames, "bands", 1, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(black, &canvas, nullptr), 0);
  g_object_unref(black);
  VipsImage* memory = vips_image_copy_memory(canvas);
  g_object_unref(canvas);
  for (int i = 0; i < frames; ++i) {
    double ink = 40.0 * (i + 1);
    vips_draw_rect(memory, &ink, 1, 0, i * h, w, h, "fill", TRUE, nullptr);
  }
  vips_image_set_int(memory, "page-height", h);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(memory, ".gif", &buffer, &length, nullptr), 0) << vips_error_buffer();
  g_object_unref(memory);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// A PNG of w × h black pixels, interlaced: a few hundred kilobytes that the
// decoder expands in one call, with no point where the library could stop.
inline std::string make_interlaced_png(int w, int h) {
  EXPECT_EQ(VIPS_INIT("test"), 0);
  VipsImage* black = nullptr;
  VipsImage* rgb = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(black, &rgb, nullptr), 0);
  g_object_unref(black);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_pngsave_buffer(rgb, &buffer, &length, "interlace", TRUE, "compression", 1, nullptr), 0);
  g_object_unref(rgb);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

}  // namespace zarvo::commands::files
