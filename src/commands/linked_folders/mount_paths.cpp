/*
 * Turns the path text an agent sends into a linked folder plus a path below it, and checks line
 * selections against a file's length. A path is cut into components once, and the same cutting is
 * applied to folder names, so a name that itself holds separators can still be matched. Bad input
 * comes back as error text in the result, not as an exception. Nothing here touches the disk, so a
 * returned relative path says nothing about whether the file exists.
 */
#include "commands/linked_folders/mount_paths.h"

#include <charconv>

#include <fmt/format.h>

#include "commands/linked_folders/path_guards.h"

namespace zarvo::commands::linked_folders {

namespace {

// Components at each "/" and backslash, except the backslash that begins
// the escape of a byte in a name that is not valid UTF-8 (as listings show
// such names): that one is part of the name.
std::vector<std::string_view> path_components(std::string_view path) {
  // Runs while start <= size, so the last component is taken even without a closing separator.
  // Empty and "." parts are dropped: "a//./b/" gives "a" and "b". The views point into the
  // caller's text, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    while (end != std::string_view::npos && escaped_byte_at(path, end)) end = path.find_first_of("/\\", end + 1);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

TextResult<MountPath> split_mount_path(std::string_view path, const std::vector<LinkedFolderRecord>& folders) {
  // This is a test on the raw text, so a name such as "a..b" is refused too.
  if (path.find("..") != std::string_view::npos) return std::unexpected(std::string(TRAVERSAL_TEXT));
  auto parts = path_components(path);
  if (parts.empty()) return std::unexpected("Path must start with mount name (e.g., 'mountname/path/to/file')");
  const LinkedFolderRecord* best = nullptr;
  // The folder whose name has the most components wins, and on a tie the earlier one stays. With
  // folders "docs" and "docs/api", the path "Docs/API/x.md" selects "docs/api" and leaves "x.md".
  std::size_t best_len = 0;
  for (const auto& folder : folders) {
    auto name_parts = path_components(folder.name);
    if (name_parts.empty() || name_parts.size() > parts.size() || name_parts.size() <= best_len) continue;
    bool match = true;
    for (std::size_t i = 0; i < name_parts.size() && match; ++i) match = ascii_iequal(name_parts[i], parts[i]);
    if (match) {
      best = &folder;
      best_len = name_parts.size();
    }
  }
  if (!best) {
    std::string names;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (i > 0) names += ", ";
      names += folders[i].name;
    }
    return std::unexpected(fmt::format("Mount not found for path '{}'. Available mounts: {}", path, names));
  }
  // Splitting loses a final separator, so it is noted here and put back below: "docs" gives ".",
  // "docs/" gives an empty path and "docs/src/" gives "src/".
  bool trailing = !path.empty() && (path.back() == '/' || path.back() == '\\');
  std::string relative;
  for (std::size_t i = best_len; i < parts.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative.append(parts[i]);
  }
  if (relative.empty()) {
    relative = trailing ? "" : ".";
  } else if (trailing) {
    relative += '/';
  }
  return MountPath{*best, relative};
}

std::optional<std::uint64_t> parse_line_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // Parsing must use up the whole text, so "12a" fails, as does a value over 64 bits. A minus sign
  // is not accepted for an unsigned type.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

TextResult<std::pair<std::uint64_t, std::uint64_t>> parse_line_range(std::string_view selection,
                                                                     std::uint64_t line_count) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (auto dash = selection.find('-'); dash != std::string_view::npos) {
    auto start = parse_line_number(selection.substr(0, dash));
    if (!start) return std::unexpected("Invalid line range. Use numeric format like \"10\" or \"10-15\".");
    auto rest = selection.substr(dash + 1);
    auto end = parse_line_number(rest.substr(0, rest.find('-')));
    first = *start;
    last = end.value_or(first);
  } else {
    auto only = parse_line_number(selection);
    if (!only) return std::unexpected("Invalid line number. Use numeric format like \"10\" or \"10-15\".");
    first = last = *only;
  }
  if (first == 0 || first > last) {
    return std::unexpected("Invalid line range. Lines are 1-based and start must be <= end.");
  }
  // With an empty file, line_count is 0 and every selection ends here, since first is at least 1
  // by now.
  if (first > line_count || last > line_count) {
    return std::unexpected(
        fmt::format("Line range {}-{} is out of bounds. File has {} lines.", first, last, line_count));
  }
  return std::pair{first, last};
}

json::Json file_entries_to_json(const std::vector<LinkedFolderFileRecord>& files, bool details) {
  json::Json out = json::Json::array();
  for (const auto& file : files) {
    json::Json entry = {{"path", file.relative_path}, {"name", file.file_name}, {"extension", file.extension}};
    if (details) {
      entry["size"] = file.size;
      entry["mtimeMs"] = file.mtime_ms;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zarvo::commands::linked_folders
