#include "window/window_state.h"

#include <fmt/format.h>

#include "util/file_access.h"

namespace zarvo::window {

namespace {

// Far past any real file (a few hundred bytes a window): the file lies in the
// data folder, where anything may have been put in its place.
constexpr std::uint64_t kMaxWindowStateBytes = 1 << 20;

}  // namespace

WindowStates load_window_states(const std::filesystem::path& file) {
  // A link or anything but a regular file in its place is not read.
  auto text = util::read_regular_file(file, kMaxWindowStateBytes, /*follow_final_link=*/false);
  if (!text) return {};
  auto parsed = json::parse(*text);
  if (!parsed) return {};
  auto states = json::read<WindowStates>(*parsed);
  if (!states) return {};
  return std::move(*states);
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // A link or a special file in the file's place is refused, never written
  // through.
  if (auto written = util::write_file_beneath(file.parent_path(), file.filename(), json::write_text(states));
      !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), written.error().text));
  }
  return {};
}

}  // namespace zarvo::window
