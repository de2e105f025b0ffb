/*
 * Routes a path by its first segment, ignoring ASCII case, so that a built-in mount name is
 * recognised before the linked folders are consulted. A docs path is cut in two steps:
 * docs_subpath drops the leading segment and classify_docs_subpath rewrites the rest under
 * artifacts/ or uploads/. Nothing is cached, so a linked path costs a fresh folder listing on each
 * resolve.
 */
#include "commands/agent/core/fs_tools/virtual_paths.h"

#include "commands/linked_folders/folder_records.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::fs_tools {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string_view first_segment(std::string_view path) {
  // Without a separator the search gives npos, and the minimum makes the whole path the segment. A
  // leading separator gives an empty segment, which is why callers strip slashes first.
  return path.substr(0, std::min(path.find_first_of("/\\"), path.size()));
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  auto from = text.find_first_not_of(chars);
  if (from == std::string_view::npos) return {};
  auto to = text.find_last_not_of(chars);
  return text.substr(from, to - from + 1);
}

}  // namespace

TextResult<VirtualPathResolution> resolve_virtual_path(std::string_view path) {
  auto folders = linked_folders::linked_folder_list();
  if (!folders) return std::unexpected("Failed to list folders: " + folders.error());
  auto split = linked_folders::split_mount_path(path, *folders);
  if (!split) return std::unexpected(std::move(split.error()));
  return VirtualPathResolution{split->folder.id, split->folder.name, std::move(split->relative_path)};
}

std::string docs_subpath(std::string_view path) {
  std::string_view p = trim_chars(path, "/");
  std::string_view segment = first_segment(p);
  if (!util::equals_ignore_ascii_case(segment, "docs")) return {};
  // For "docs" alone the substr below would start past the end and throw. "Docs//uploads/a.txt/"
  // passes this check and comes out as "uploads/a.txt".
  if (segment.size() == p.size()) return {};
  return std::string(trim_chars(p.substr(segment.size() + 1), "/\\"));
}

std::optional<DocsTarget> classify_docs_subpath(std::string_view subpath) {
  std::string_view segment = first_segment(subpath);
  std::string_view rest;
  if (segment.size() < subpath.size()) {
    rest = subpath.substr(segment.size() + 1);
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  }
  // The mount name is rewritten in lower case with one slash: "Uploads\\a.txt" gives
  // "uploads/a.txt", and "uploads" alone gives "uploads/".
  if (util::equals_ignore_ascii_case(segment, "artifacts")) return DocsTarget{"artifacts/" + std::string(rest), true};
  if (util::equals_ignore_ascii_case(segment, "uploads")) return DocsTarget{"uploads/" + std::string(rest), false};
  return std::nullopt;
}

bool is_docs_file_path(std::string_view path) {
  auto sub = docs_subpath(path);
  return !sub.empty() && classify_docs_subpath(sub).has_value();
}

bool is_docs_mount_path(std::string_view path) {
  if (builtin_mount_of(path) != BuiltinMount::Docs) return false;
  auto sub = docs_subpath(path);
  return sub.empty() || classify_docs_subpath(sub).has_value();
}

json::Json with_path_argument(json::Json arguments, const std::string& path) {
  if (arguments.is_object()) arguments["path"] = path;
  return arguments;
}

BuiltinMount builtin_mount_of(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string_view segment = first_segment(path);
  if (util::equals_ignore_ascii_case(segment, "artifacts")) return BuiltinMount::Artifacts;
  if (util::equals_ignore_ascii_case(segment, "uploads")) return BuiltinMount::Uploads;
  if (util::equals_ignore_ascii_case(segment, "docs")) return BuiltinMount::Docs;
  return BuiltinMount::None;
}

std::optional<std::string> linked_write_mount_name(std::string_view path) {
  switch (builtin_mount_of(path)) {
    case BuiltinMount::Artifacts:
    case BuiltinMount::Uploads: return std::nullopt;
    case BuiltinMount::Docs:
      // Other docs paths, such as docs/notes.txt, go on to the linked folders, since one of those
      // may itself be named docs.
      if (is_docs_file_path(path)) return std::nullopt;
      break;
    case BuiltinMount::None: break;
  }
  auto resolved = resolve_virtual_path(path);
  // A failed folder listing ends here too, so the caller cannot tell it from an unknown folder.
  if (!resolved || resolved->relative_path.empty() || resolved->relative_path == ".") return std::nullopt;
  return std::move(resolved->mount_name);
}

}  // namespace zarvo::commands::agent::core::fs_tools
