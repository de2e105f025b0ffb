/*
 * Turns a numeric folder code into a Linux path and joins a caller's path onto it. Most codes go
 * through xdg, which tries an environment variable, then for user folders the user-dirs file, then
 * a default below the home folder. Codes tied to the application use the data folder result handed
 * in by the caller, and its error is passed on. Nothing is cached, so a changed environment or
 * user-dirs file takes effect on the next call, and no folder is created here.
 */
#include "commands/files/base_folders.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "util/file_access.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

TextResult<fs::path> unknown() { return std::unexpected(std::string("unknown path")); }

TextResult<fs::path> home() {
  const char* value = std::getenv("HOME");
  if (!value || !*value) return unknown();
  return fs::path(value);
}

constexpr std::uint64_t USER_DIRS_FILE_LIMIT = 65536;

// The user's folder named `variable` in the desktop's user-dirs file
// (lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads"); none when the file or
// the line is missing or the value is neither absolute nor below $HOME.
std::optional<fs::path> from_user_dirs_file(std::string_view variable, const fs::path& home_folder) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME counts as unset.
  fs::path file = (config && *config == '/') ? fs::path(config) : home_folder / ".config";
  auto text = util::read_regular_file(file / "user-dirs.dirs", USER_DIRS_FILE_LIMIT);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline: npos + 1 wraps to 0, so without this test the same text
    // would be scanned forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The =" must follow the name directly, which passes over commented lines and longer names
    // that merely begin with `variable`.
    if (!line.starts_with(variable) || line.substr(variable.size(), 2) != "=\"") continue;
    std::string_view value = line.substr(variable.size() + 2);
    auto close = value.rfind('"');
    if (close == std::string_view::npos) continue;
    value = value.substr(0, close);
    if (value.starts_with("$HOME")) {
      std::string_view below = value.substr(5);
      // "$HOME/Music" leaves "/Music" and is accepted; "$HOMES/x" leaves "S/x", which is a
      // different variable, and is skipped.
      if (!below.empty() && below.front() != '/') continue;
      while (!below.empty() && below.front() == '/') below.remove_prefix(1);
      // The leading slashes had to go first, because joining an absolute path would discard
      // home_folder. With home /home/u, "$HOME/Music" gives /home/u/Music and a bare "$HOME" gives
      // /home/u.
      return below.empty() ? home_folder : home_folder / std::string(below);
    }
    if (value.starts_with('/')) return fs::path(std::string(value));
  }
  return std::nullopt;
}

// An absolute XDG variable, the user-dirs file's entry for a user folder,
// or `fallback` below the home folder.
TextResult<fs::path> xdg(const char* variable, std::string_view fallback, bool user_folder = false) {
  const char* value = std::getenv(variable);
  // A relative or empty value is treated as unset. The home folder is needed only past this point,
  // so an absolute variable works even without HOME.
  if (value && *value == '/') return fs::path(value);
  auto h = home();
  if (!h) return h;
  if (user_folder) {
    if (auto listed = from_user_dirs_file(variable, *h)) return *listed;
  }
  return *h / std::string(fallback);
}

// Reuses the last component of the data folder under another base: /home/u/.cache with data folder
// /home/u/.local/share/demo gives /home/u/.cache/demo. The data folder must not end in a slash, or
// filename() is empty. When both inputs failed, the base's error is the one returned.
TextResult<fs::path> below(TextResult<fs::path> base, const TextResult<fs::path>& app_data) {
  if (!base) return base;
  if (!app_data) return std::unexpected(app_data.error());
  return *base / app_data->filename();
}

}  // namespace

TextResult<fs::path> base_folder(int code, const TextResult<fs::path>& app_data) {
  switch (code) {
    case 1: return xdg("XDG_MUSIC_DIR", "Music", true);
    case 2: return xdg("XDG_CACHE_HOME", ".cache");
    case 3: return xdg("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return xdg("XDG_DATA_HOME", ".local/share");
    case 6: return xdg("XDG_DOCUMENTS_DIR", "Documents", true);
    case 7: return xdg("XDG_DOWNLOAD_DIR", "Downloads", true);
    case 8: return xdg("XDG_PICTURES_DIR", "Pictures", true);
    case 9: return xdg("XDG_PUBLICSHARE_DIR", "Public", true);
    case 10: return xdg("XDG_VIDEOS_DIR", "Videos", true);
    case 11: {
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return unknown();
      return exe.parent_path();
    }
    case 12: {
      std::error_code ec;
      fs::path temp = fs::temp_directory_path(ec);
      // An unusable temporary folder setting falls back to /tmp, so this code does not fail.
      return ec ? fs::path("/tmp") : temp;
    }
    // Configuration lives beside the data: one folder per application.
    case 13:
    case 14:
    case 15:
      if (!app_data) return std::unexpected(app_data.error());
      return *app_data;
    case 16: return below(xdg("XDG_CACHE_HOME", ".cache"), app_data);
    case 17:
      if (!app_data) return std::unexpected(app_data.error());
      return *app_data / "logs";
    case 18: return xdg("XDG_DESKTOP_DIR", "Desktop", true);
    case 21: return home();
    case 23: return xdg("XDG_TEMPLATES_DIR", "Templates", true);
    default: return unknown();  // 19 executables, 20 fonts, 22 runtime: none here
  }
}

TextResult<fs::path> resolve_in_base_folder(std::string_view path, int code, const TextResult<fs::path>& app_data) {
  fs::path given{std::string(path)};
  // Returned before the code is looked at, so an absolute path succeeds even with an unknown code.
  if (given.is_absolute()) return given;
  auto base = base_folder(code, app_data);
  if (!base) return base;
  return *base / given;
}

TextResult<fs::path> resolve_command_path(std::string_view path, std::optional<int> code,
                                          const TextResult<fs::path>& app_data) {
  if (!code) return fs::path(std::string(path));
  // Must come before the general join, which would also accept this code but let an absolute path
  // replace the data folder without applying the relative-path rule.
  if (*code == APP_DATA_BASE) return resolve_app_data_relative_path(app_data, path);
  return resolve_in_base_folder(path, *code, app_data);
}

}  // namespace zarvo::commands::files
