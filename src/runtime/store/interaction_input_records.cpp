/*
 * Writes mentioned paths as JSON, collects them from an interaction's request data, and reads a
 * target kind from JSON. Collecting is lenient: input that cannot be read gives an empty list. The
 * target kind reader is strict and returns an error naming what it expected or the name it did not
 * know.
 */
#include "runtime/store/interaction_input_records.h"

#include "runtime/store/json_values.h"
#include "util/text.h"

namespace zarvo::runtime::store {

json::Json runtime_mentioned_path_to_json(const RuntimeMentionedPath& path) {
  return json::Json{
      {"type", optional_text_json(path.type)},   {"source", optional_text_json(path.source)},
      {"path", path.path},                  {"mount", path.mount},
      {"writable", path.writable},          {"title", optional_text_json(path.title)},
  };
}

json::Json runtime_mentioned_paths_to_json(const std::vector<RuntimeMentionedPath>& paths) {
  json::Json out = json::Json::array();
  for (const auto& path : paths) out.push_back(runtime_mentioned_path_to_json(path));
  return out;
}

std::vector<RuntimeMentionedPath> mentioned_paths_from_request(const json::Json& request_data) {
  const json::Json* list = nullptr;
  if (request_data.is_object()) {
    auto context = request_data.find("requestContext");
    if (context != request_data.end() && context->is_object()) {
      if (auto it = context->find("mentionedPaths"); it != context->end()) list = &*it;
    }
    // The top level is tried only when the context has no such key. A null or malformed list there
    // still counts as found and gives an empty result.
    if (!list) {
      if (auto it = request_data.find("mentionedPaths"); it != request_data.end()) list = &*it;
    }
  }
  if (!list || !list->is_array()) return {};
  auto read = json::read<std::vector<RuntimeMentionedPath>>(*list);
  // One failed read discards the whole list, not just an entry.
  if (!read) return {};
  std::vector<RuntimeMentionedPath> kept;
  for (auto& path : *read) {
    if (!util::trim_unicode(path.path).empty()) kept.push_back(std::move(path));
  }
  return kept;
}

}  // namespace zarvo::runtime::store

namespace zarvo::json {

Result<runtime::store::RuntimeTargetKind> Reader<runtime::store::RuntimeTargetKind>::read(const Json& v) {
  using Kind = runtime::store::RuntimeTargetKind;
  const auto& names = EnumNames<Kind>::names;
  auto by_name = [&](const std::string& text) -> Result<Kind> {
    if (auto kind = enum_from_name<Kind>(text)) return *kind;
    return std::unexpected(unknown_variant(text, names.data(), names.size()));
  };
  if (v.is_string()) return by_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    std::string key;
    const Json* value = nullptr;
    std::size_t count = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Marker keys are not counted, so they cannot turn a one-key map into a larger one.
      if (is_duplicate_marker(it.key())) continue;
      ++count;
      key = it.key();
      value = &it.value();
    }
    // Both {} (count 0) and {"assistant": null, "agent": null} (count 2) stop here, so `value` is
    // set below.
    if (count != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    // The name is checked before the value, so {"other": 1} is reported as an unknown variant.
    auto kind = by_name(key);
    if (!kind) return kind;
    if (!value->is_null()) return std::unexpected(invalid_type(*value, "unit variant"));
    return kind;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace zarvo::json
