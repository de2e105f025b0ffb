/*
 * Decides whether a path may be used inside a linked folder. The caller's text is tested first,
 * then the path is resolved through the file system, and the resolved target is compared with the
 * resolved root and tested again. Both sides must be canonical before they are compared, because
 * the comparison works on components and knows nothing of links. One route reports a reason as
 * text for a path that was asked for, while the other just drops unwanted paths met during a walk.
 */
#include "commands/linked_folders/path_guards.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/linked_folders/app_folders.h"
#include "util/text.h"

namespace zarvo::commands::linked_folders {

namespace fs = std::filesystem;

namespace {

// Matched as prefixes of a component, not as whole names, so ".env" also covers ".env.local".
// Entries must be lower case with "/" separators, because the path is brought to that form before
// the comparison.
constexpr std::array<std::string_view, 11> PROTECTED_PATTERNS{
    ".git/", ".git", ".svn/", ".svn", ".hg/", ".hg", "node_modules/", "node_modules", ".env", ".ssh/", ".gnupg/"};

}  // namespace

std::string raw_too_large_text() {
  return fmt::format("RAW_TOO_LARGE: File content exceeds {} bytes. Use startLine/endLine for smaller reads.",
                     RAW_READ_LIMIT);
}

std::string stale_conflict_text(std::string_view source, std::string_view expected, std::string_view current) {
  return fmt::format(
      "CONFLICT: File changed since last read. Your {} checksum '{}' is stale. Current checksum is '{}'. Re-read "
      "the file to get current content.",
      source, expected, current);
}

std::string not_found_hint(std::string_view relative_path) {
  return fmt::format(
      "File or directory '{}' not found. Use zarvo_fs_search with mode=\"list\" to explore mounts or "
      "mode=\"find\" to locate a filename.",
      relative_path);
}

bool is_protected_location(std::string_view relative_path) {
  std::string path(relative_path);
  for (auto& c : path) {
    if (c == '\\') c = '/';
  }
  // Pure ASCII text is lowered in place, and only other text goes through the Unicode conversion.
  bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (auto& c : path) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    path = util::to_lower_unicode(path);
  }
  for (auto pattern : PROTECTED_PATTERNS) {
    if (path.starts_with(pattern)) return true;
    // The added slash ties the pattern to the start of a component: "src/.git/config" matches
    // through "/.git/", while "my.git/config" does not.
    std::string slashed = "/" + std::string(pattern);
    if (path.find(slashed) != std::string::npos) return true;
  }
  return false;
}

fs::path normalize_lexically(const fs::path& path) {
  fs::path out;
  std::vector<fs::path> parts;
  for (const auto& part : path.relative_path()) {
    if (part == ".") continue;
    if (part.empty()) continue;
    if (part == "..") {
      // A ".." removes the component before it. With none left, it is dropped under a root
      // directory but kept in a relative path: "/a/../../b" becomes "/b", and "a/../../b" becomes
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!path.has_root_directory()) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  out = path.root_path();
  for (const auto& part : parts) out /= part;
  return out;
}

// Comparing components rather than characters keeps "/data/apple" from counting as inside
// "/data/app". A path equal to the root also passes.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

TextResult<fs::path> canonicalize(const fs::path& path, std::string_view prefix) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(fmt::format("{}{}", prefix, ec.message()));
  return canonical;
}

// Purely lexical, so both arguments must already be canonical for the result to be meaningful.
std::string relative_below(const fs::path& canonical, const fs::path& canonical_root) {
  return path_text(canonical.lexically_relative(canonical_root).generic_string());
}

bool is_protected_target(std::string_view relative_path, const fs::path& canonical_target,
                         const fs::path& canonical_root) {
  // The second test catches a harmless-looking name that links to a protected place, such as
  // "notes" leading to ".git". The app folder test takes the full target, since those folders need
  // not lie below this root.
  return is_protected_location(relative_path) ||
         is_protected_location(relative_below(canonical_target, canonical_root)) ||
         AppFolders::current().hold(canonical_target);
}

TextResult<fs::path> resolve_linked_file_path(std::string_view root_path, std::string_view relative_path) {
  return resolve_linked_file_path(root_path, relative_path, nullptr);
}

TextResult<fs::path> resolve_linked_file_path(std::string_view root_path, std::string_view relative_path,
                                              fs::path* canonical_root) {
  // Both text tests come before any file system call.
  if (relative_path.find('\0') != std::string_view::npos) return std::unexpected("Invalid path: null byte detected");
  if (relative_path.find("..") != std::string_view::npos) return std::unexpected(std::string(TRAVERSAL_TEXT));
  fs::path joined = disk_path(root_path, relative_path);
  auto root = canonicalize(root_path, "Failed to canonicalize folder root: ");
  if (!root) return std::unexpected(std::move(root.error()));
  std::error_code ec;
  // fs::canonical needs the target to exist, so this function can't be used for a file still to be
  // created. Only the missing-file error gets the hint about searching.
  auto target = fs::canonical(joined, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::unexpected(not_found_hint(relative_path));
    return std::unexpected(fmt::format("Failed to resolve path '{}': {}", relative_path, ec.message()));
  }
  // Checked after links are resolved, so a link inside the folder that leads out of it is refused
  // even though its text looks fine.
  if (!starts_with_components(target, *root)) {
    return std::unexpected(
        fmt::format("Path escape detected: '{}' resolves outside folder boundary", relative_path));
  }
  // Written on success only; after an error the caller's variable is unchanged.
  if (canonical_root) *canonical_root = std::move(*root);
  return target;
}

std::optional<fs::path> admitted_target(const fs::path& path, std::string_view relative_path,
                                        const fs::path& canonical_root) {
  // The cheap text test runs first, so a protected entry is dropped without resolving it. Every
  // refusal, including a failure to resolve, looks the same to the caller: no value.
  if (is_protected_location(relative_path)) return std::nullopt;
  std::error_code ec;
  auto target = fs::canonical(path, ec);
  if (ec || !starts_with_components(target, canonical_root)) return std::nullopt;
  if (is_protected_location(relative_below(target, canonical_root))) return std::nullopt;
  if (AppFolders::current().hold(target)) return std::nullopt;
  return target;
}

}  // namespace zarvo::commands::linked_folders
