/*
 * Converts mentioned paths between the seed's JSON and records through the store's functions, and
 * brings virtual paths to one spelling for comparison.
 */
#include "api/runtime_assembly/mentioned_paths.h"

#include "util/text.h"

namespace zarvo::api {

std::vector<RuntimeMentionedPath> read_request_context(const json::Json& seed) {
  return runtime::store::mentioned_paths_from_request(seed);
}

json::Json write_mentioned_paths(const std::vector<RuntimeMentionedPath>& paths) {
  return runtime::store::runtime_mentioned_paths_to_json(paths);
}

std::string normalize_virtual_path(std::string_view text) {
  auto trimmed = util::trim_unicode(text);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '\\') c = '/';
    // Skips a slash at the start or after another one, so "\docs//a/" becomes "docs/a/"; the
    // trailing slash stays here.
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out.push_back(c);
  }
  return out;
}

std::string normalize_folder_path(std::string_view text) {
  std::string out = normalize_virtual_path(text);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace zarvo::api
