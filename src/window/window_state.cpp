#include "window/window_state.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace zarvo::window {

WindowStates load_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  if (!parsed) return {};
  auto states = json::read<WindowStates>(*parsed);
  if (!states) return {};
  return std::move(*states);
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto temp = file;
  temp += fmt::format(".{}.tmp", ::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << json::write_text(states);
    out.flush();
    if (!out) return std::unexpected(fmt::format("cannot write {}", temp.string()));
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(fmt::format("cannot replace {}: {}", file.string(), ec.message()));
  }
  return {};
}

}  // namespace zarvo::window
