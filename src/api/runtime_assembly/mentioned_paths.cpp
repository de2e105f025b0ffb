#include "api/runtime_assembly/mentioned_paths.h"

#include "util/text.h"

namespace zarvo::api {

std::vector<RuntimeMentionedPath> read_request_context(const json::Json& seed) {
  if (!seed.is_object()) return {};
  const json::Json* value = nullptr;
  if (auto rc = seed.find("requestContext"); rc != seed.end() && rc->is_object()) {
    if (auto inner = rc->find("mentionedPaths"); inner != rc->end()) value = &*inner;
  }
  if (!value) {
    if (auto top = seed.find("mentionedPaths"); top != seed.end()) value = &*top;
  }
  if (!value || !value->is_array()) return {};
  auto read = json::read<std::vector<RuntimeMentionedPath>>(*value);
  if (!read) return {};
  std::erase_if(*read, [](const RuntimeMentionedPath& p) { return util::trim_unicode(p.path).empty(); });
  return std::move(*read);
}

json::Json write_mentioned_paths(const std::vector<RuntimeMentionedPath>& paths) {
  auto value = json::parse(json::write_text(paths));
  return value ? std::move(*value) : json::Json::array();
}

std::string normalize_virtual_path(std::string_view text) {
  auto trimmed = util::trim_unicode(text);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '\\') c = '/';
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
