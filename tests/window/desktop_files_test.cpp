#include <gtest/gtest.h>

#include <fstream>

#include "support/planted_pipe.h"

#include "support/temp_dir.h"
#include "window/desktop_entry.h"
#include "window/window_state.h"

namespace zarvo::window {
namespace {

using testing::TempDir;

TEST(WindowState, SavesAndLoadsEveryWindow) {
  TempDir dir;
  auto file = dir.path() / "sub" / ".window-state.json";
  WindowStates states{{"main", {10, -20, 800, 700, false}}, {"other", {0, 0, 600, 680, true}}};
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(testing::read_file(file),
            R"({"main":{"x":10,"y":-20,"width":800,"height":700,"maximized":false},)"
            R"("other":{"x":0,"y":0,"width":600,"height":680,"maximized":true}})");
  auto loaded = load_window_states(file);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded["main"].y, -20);
  EXPECT_EQ(loaded["main"].width, 800u);
  EXPECT_TRUE(loaded["other"].maximized);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(WindowState, MissingOrDamagedFilesOpenWithDefaults) {
  TempDir dir;
  EXPECT_TRUE(load_window_states(dir.path() / "none.json").empty());
  for (const char* text : {"", "{", "[]", R"({"main":{"x":"left"}})", R"({"main":{"x":1,"y":2,"width":-5,"height":3}})"}) {
    auto file = dir.path() / "state.json";
    std::ofstream(file) << text;
    EXPECT_TRUE(load_window_states(file).empty()) << text;
  }
  auto file = dir.path() / "extra.json";
  std::ofstream(file) << R"({"main":{"x":1,"y":2,"width":640,"height":700,"zoom":2}})";
  EXPECT_EQ(load_window_states(file)["main"].width, 640u);
}

// The file lies in the data folder: what was put in its place is neither read
// nor written through, and a pipe there does not hold up the start.
TEST(WindowState, WhatStandsInTheFilesPlaceIsNeitherReadNorWrittenThrough) {
  TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere.json";
  const std::string outside = R"({"main":{"x":1,"y":2,"width":640,"height":700}})";
  std::ofstream(elsewhere) << outside;
  const auto linked = dir.path() / "linked.json";
  std::filesystem::create_symlink(elsewhere, linked);
  EXPECT_TRUE(load_window_states(linked).empty());
  EXPECT_FALSE(save_window_states(linked, WindowStates{{"main", {5, 5, 300, 300, false}}}));
  EXPECT_EQ(testing::read_file(elsewhere), outside);

  const auto big = dir.path() / "big.json";
  std::ofstream(big) << R"({"main":{"x":1,"y":2,"width":640,"height":700}})" << std::string(2 << 20, ' ');
  EXPECT_TRUE(load_window_states(big).empty());

  const auto pipe = dir.path() / "pipe.json";
  ASSERT_TRUE(testing::plant_pipe(pipe));
  auto loaded = testing::finishes_within(std::chrono::seconds(10), pipe, [&] { return load_window_states(pipe); });
  ASSERT_TRUE(loaded) << "the load waited on a pipe";
  EXPECT_TRUE(loaded->empty());
}

TEST(DesktopEntry, QuotesTheExecutableForTheDesktop) {
  auto text = desktop_entry_text("Zarvo", "/opt/my apps/za\"r$v`o\\50%/zarvo", "zarvo");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zarvo\n"
            "Exec=\"/opt/my apps/za\\\\\"r\\\\$v\\\\`o\\\\\\\\50%%/zarvo\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/zarvo;\n");
  auto bad = desktop_entry_text("Zarvo", "/opt/a\nb/zarvo", "zarvo");
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace zarvo::window
