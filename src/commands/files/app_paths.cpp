/*
 * Turns paths from callers into paths below the application data folder, or refuses them, and
 * supplies small helpers for dates, ids and size messages. A relative path is checked as text and
 * then joined; an absolute one is canonicalised first and then compared with the folder. The
 * folder itself arrives as a result, so a failure to find it is passed on here.
 */
#include "commands/files/app_paths.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/ids.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

TextResult<fs::path> validate_relative_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string("Invalid path: null byte detected"));
  if (path.size() >= 2) {
    char c = path[0];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool drive = letter && path[1] == ':';
    bool unc = (path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/');
    if (drive || unc) return std::unexpected(std::string("Invalid path: absolute paths not allowed"));
  }
  // One leading separator is dropped, not refused: "/notes/./a.txt" gives "notes/a.txt". Two were
  // already refused above as a network path.
  std::size_t start = path.find_first_not_of("/\\");
  std::string_view rest = start == std::string_view::npos ? std::string_view() : path.substr(start);
  fs::path out;
  bool any = false;
  for (;;) {
    std::size_t cut = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, cut);
    if (part == "..") return std::unexpected(std::string("Invalid path: path traversal not allowed"));
    if (!part.empty() && part != ".") {
      // Appended as a name: a component never replaces what came before.
      out /= fs::path(std::string(part));
      any = true;
    }
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  // Reached by "", "/" or "./.", which leave no component to name a file.
  if (!any) return std::unexpected(std::string("Invalid path: empty path"));
  return out;
}

bool is_plain_segment(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// Comparing components keeps "/data/app2" out of "/data/app", which a plain string prefix would
// let in. The target must already be canonical, as links in it are not resolved here.
bool is_within_app_data(const fs::path& canonical_target, const fs::path& app_data) {
  std::error_code ec;
  fs::path base = fs::canonical(app_data, ec);
  if (ec) base = app_data;
  auto t = canonical_target.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++t) {
    // A base written with a trailing separator ends in an empty component, which the target need
    // not have at that place.
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
    if (t == canonical_target.end() || *t != *b) return false;
  }
  return true;
}

TextResult<fs::path> resolve_app_data_relative_path(const TextResult<fs::path>& app_data, std::string_view path) {
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  auto relative = validate_relative_path(path);
  if (!relative) return std::unexpected(relative.error());
  return *app_data / *relative;
}

TextResult<fs::path> canonical_file_in_app_data(const TextResult<fs::path>& app_data, std::string_view file_path) {
  if (!app_data) return std::unexpected(std::string("Could not get app data directory"));
  std::error_code ec;
  // Canonicalising needs an existing file, so a missing one also ends as "Invalid path".
  fs::path canonical = fs::canonical(fs::path(std::string(file_path)), ec);
  if (ec) return std::unexpected(std::string("Invalid path"));
  if (!is_within_app_data(canonical, *app_data))
    return std::unexpected(std::string("Access denied: file outside allowed directory"));
  return canonical;
}

TextResult<std::string> read_whole_file(const fs::path& path) { return util::read_whole_file(path); }

std::string file_too_large_text(std::uint64_t size, std::uint64_t limit) {
  // Both figures count in units of 1048576 bytes; a limit of 67108864 shifted right by 20 prints
  // as 64.
  return fmt::format("File too large: {:.1f} MB (max {} MB)", static_cast<double>(size) / 1048576.0, limit >> 20);
}

std::string local_date_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as "2025-01".
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The first group of a UUID, before its first hyphen: 32 bits, enough to tell files in a folder
// apart but no global key.
std::string short_random_id() { return util::new_uuid_v4().substr(0, 8); }

}  // namespace zarvo::commands::files
