/*
 * Cuts a tool parameter schema down in place by walking it recursively. Each schema object first
 * loses its unlisted keywords, then its "properties" and "items" are walked, and last its type and
 * "required" are put in order.
 */
#include "commands/agent/providers/tool_schema.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::providers {

namespace {
constexpr std::array<std::string_view, 6> allowed_keywords{"type", "properties", "items", "required", "enum",
                                                           "description"};
bool is_allowed(std::string_view key) {
  for (auto k : allowed_keywords)
    if (k == key) return true;
  return false;
}
}  // namespace

void sanitize_tool_schema(json::Json& value, bool properties_map) {
  if (value.is_array()) {
    for (auto& element : value) sanitize_tool_schema(element, false);
    return;
  }
  if (!value.is_object()) return;
  if (properties_map) {
    // Property names are names, not keywords: only their schemas are reduced.
    for (auto& [name, schema] : value.items()) sanitize_tool_schema(schema, false);
    return;
  }
  // erase returns the next position, so the iterator moves on by itself only when the key is kept.
  for (auto it = value.begin(); it != value.end();) {
    if (is_allowed(it.key())) ++it;
    else it = value.erase(it);
  }
  if (auto it = value.find("properties"); it != value.end()) sanitize_tool_schema(*it, true);
  if (auto it = value.find("items"); it != value.end()) {
    if (it->is_array() || it->is_object()) sanitize_tool_schema(*it, false);
    else value.erase(it);
  }
  // A schema with properties but no type is made an object: {"properties": {}} gains "type":
  // "object", while a type already given stays.
  if (value.contains("properties") && !value.contains("type")) value["type"] = "object";
  if (auto it = value.find("required"); it != value.end() && !it->is_array()) value.erase(it);
}

}  // namespace zarvo::providers
