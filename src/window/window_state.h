#pragma once
// Window positions and sizes kept across runs in ".window-state.json" in the
// application data folder, one entry per window label.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "json/record.h"

namespace zarvo::window {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
};

using WindowStates = std::map<std::string, WindowGeometry>;

// The saved states; empty when the file is missing or unreadable (a damaged
// file must not keep the window from opening).
WindowStates load_window_states(const std::filesystem::path& file);
// Writes `states` over the file through a temporary file and a rename, so a
// crash mid-write leaves the previous file whole.
std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace zarvo::window

template <>
struct zarvo::json::Record<zarvo::window::WindowGeometry> {
  using G = zarvo::window::WindowGeometry;
  static constexpr auto layout = record<G>("WindowGeometry", field("x", &G::x), field("y", &G::y),
                                         field("width", &G::width), field("height", &G::height),
                                         field("maximized", &G::maximized).defaulted());
};
