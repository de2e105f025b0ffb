#include "sandbox/code_mode/code_mode_typescript.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::sandbox {

namespace {

using commands::ai::McpCodeModeToolBinding;
using json::Json;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string literal(const Json& value) {
  if (value.is_string()) return json::quoted(value.get_ref<const std::string&>());
  if (value.is_boolean() || value.is_number() || value.is_null()) return json::dump(value);
  return "unknown";
}

std::string object_schema_to_typescript_type(const Json& schema, const std::string& type_name,
                                             TypeDeclarationContext& context) {
  static const Json empty = Json::object();
  auto props_it = schema.find("properties");
  const Json& properties = props_it != schema.end() && props_it->is_object() ? *props_it : empty;
  std::set<std::string> required;
  if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
    for (const auto& key : *r) {
      if (key.is_string()) required.insert(key.get<std::string>());
    }
  }
  auto additional = schema.find("additionalProperties");
  if (properties.empty()) {
    if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) return "Record<string, never>";
    if (additional == schema.end()) return "Record<string, unknown>";
  }
  std::string name = to_pascal_identifier(type_name);
  for (int n = 2; context.used_type_names.contains(name); ++n) name = fmt::format("{}{}", to_pascal_identifier(type_name), n);
  context.used_type_names.insert(name);
  std::vector<std::string> lines{"interface " + name + " {"};
  for (const auto& [key, property] : properties.items()) {  // byte order of keys
    std::string type = schema_to_typescript_type(property, name + to_pascal_identifier(key), context);
    lines.push_back(fmt::format("  {}{}: {};", json::quoted(key), required.contains(key) ? "" : "?", type));
  }
  if (additional != schema.end() && additional->is_boolean() && additional->get<bool>()) {
    lines.push_back("  [key: string]: unknown;");
  } else if (additional != schema.end() && additional->is_object()) {
    lines.push_back("  [key: string]: " + schema_to_typescript_type(*additional, name + "Value", context) + ";");
  }
  lines.push_back("}");
  context.declarations.push_back(join(lines, "\n"));
  return name;
}

std::vector<std::string> doc_comment_lines(const std::optional<std::string>& text, std::string_view indent) {
  if (!text) return {};
  std::vector<std::string> lines{std::string(indent) + "/**"};
  std::size_t start = 0;
  while (true) {
    auto end = text->find('\n', start);
    std::string piece = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (auto at = piece.find("*/"); at != std::string::npos; at = piece.find("*/", at + 3)) piece.replace(at, 2, "* /");
    lines.push_back(std::string(indent) + " * " + piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.push_back(std::string(indent) + " */");
  return lines;
}

}  // namespace

std::string to_pascal_identifier(std::string_view text) {
  std::string out;
  bool start = true;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      start = true;
      continue;
    }
    out.push_back(start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    start = false;
  }
  if (out.empty()) out = "Generated";
  if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

std::string array_item_type_name(const std::string& name) {
  if (name.size() >= 4 && name.ends_with("ies")) return name.substr(0, name.size() - 3) + "y";
  if (name.empty()) return "Item";
  if (name.size() >= 2 && name.ends_with("s") && !name.ends_with("ss")) return name.substr(0, name.size() - 1);
  return name + "Item";
}

std::string schema_to_typescript_type(const Json& schema, const std::string& type_name,
                                      TypeDeclarationContext& context) {
  if (!schema.is_object() || schema.empty()) return "unknown";
  auto non_empty_array = [&](const char* key) -> const Json* {
    auto it = schema.find(key);
    return it != schema.end() && it->is_array() && !it->empty() ? &*it : nullptr;
  };
  if (const Json* values = non_empty_array("enum")) {
    std::vector<std::string> parts;
    for (const auto& v : *values) parts.push_back(literal(v));
    return join(parts, " | ");
  }
  if (auto c = schema.find("const"); c != schema.end()) return literal(*c);
  for (const char* key : {"oneOf", "anyOf"}) {
    if (const Json* alternatives = non_empty_array(key)) {
      std::vector<std::string> parts;
      std::size_t i = 1;
      for (const auto& alternative : *alternatives) {
        parts.push_back(schema_to_typescript_type(alternative, fmt::format("{}{}", type_name, i++), context));
      }
      return join(parts, " | ");
    }
  }
  if (const Json* types = non_empty_array("type")) {
    std::vector<std::string> parts;
    std::size_t i = 1;
    for (const auto& type : *types) {
      Json single = schema;
      single["type"] = type;
      parts.push_back(schema_to_typescript_type(single, fmt::format("{}{}", type_name, i++), context));
    }
    return join(parts, " | ");
  }
  std::string type;
  if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    type = t->get<std::string>();
  } else if (schema.contains("properties")) {
    type = "object";
  } else if (schema.contains("items")) {
    type = "array";
  } else {
    return "unknown";
  }
  if (type == "string") return "string";
  if (type == "number" || type == "integer") return "number";
  if (type == "boolean") return "boolean";
  if (type == "null") return "null";
  if (type == "object") return object_schema_to_typescript_type(schema, type_name, context);
  if (type == "array") {
    auto items = schema.find("items");
    if (items == schema.end()) return "Array<unknown>";
    return "Array<" + schema_to_typescript_type(*items, array_item_type_name(type_name), context) + ">";
  }
  return "unknown";
}

std::optional<std::string> summarize_binding_description(const std::optional<std::string>& description,
                                                         std::size_t limit) {
  if (!description) return std::nullopt;
  std::string_view paragraph = *description;
  if (auto end = paragraph.find("\n\n"); end != std::string_view::npos) paragraph = paragraph.substr(0, end);
  std::string text;
  for (auto piece : util::split_unicode_whitespace(paragraph)) {
    if (!text.empty()) text.push_back(' ');
    text.append(piece);
  }
  if (text.empty()) return std::nullopt;
  if (text.size() <= limit) return text;
  if (limit <= 3) return std::string("...");
  std::string cut(util::utf8_prefix_within(text, limit - 3));
  while (!cut.empty() && util::trim_unicode(cut).size() != cut.size()) cut = std::string(util::trim_unicode(cut));
  return cut + "...";
}

std::string build_bindings_typescript_declarations(const std::vector<McpCodeModeToolBinding>& bindings,
                                                   bool include_output_types) {
  std::vector<McpCodeModeToolBinding> sorted = bindings;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.binding < b.binding; });
  TypeDeclarationContext context;
  std::map<std::string, std::vector<std::string>> namespaces;
  std::vector<std::string> functions;
  for (const auto& b : sorted) {
    const std::string base = to_pascal_identifier(b.namespace_name) + to_pascal_identifier(b.member);
    const std::string input = schema_to_typescript_type(b.input_schema, base + "Input", context);
    const std::string output = include_output_types && b.output_schema
                                   ? schema_to_typescript_type(*b.output_schema, base + "Output", context)
                                   : std::string("unknown");
    const auto summary = summarize_binding_description(b.description, 240);
    auto& lines = namespaces[b.namespace_name];
    for (auto& line : doc_comment_lines(summary, "  ")) lines.push_back(std::move(line));
    lines.push_back(fmt::format("  {}(input: {}): Promise<{}>;", b.member, input, output));
    if (b.skill) {
      for (auto& line : doc_comment_lines(summary, "")) functions.push_back(std::move(line));
      functions.push_back(fmt::format("declare function {}(input: {}): Promise<{}>;", b.member, input, output));
    }
  }
  std::vector<std::vector<std::string>> groups;
  groups.push_back(context.declarations);
  std::vector<std::string> blocks;
  for (const auto& [name, lines] : namespaces) {
    blocks.push_back("declare const " + name + ": {");
    blocks.insert(blocks.end(), lines.begin(), lines.end());
    blocks.push_back("};");
  }
  groups.push_back(std::move(blocks));
  groups.push_back(std::move(functions));
  std::vector<std::string> all;
  if (!namespaces.empty()) {
    all.push_back("declare const bindings: {");
    for (const auto& [name, lines] : namespaces) all.push_back("  " + name + ": typeof " + name + ";");
    all.push_back("};");
  }
  groups.push_back(std::move(all));
  std::vector<std::string> out;
  for (const auto& group : groups) {
    if (group.empty()) continue;
    if (!out.empty()) out.push_back("");
    out.insert(out.end(), group.begin(), group.end());
  }
  return std::string(util::trim_unicode(join(out, "\n")));
}

}  // namespace zarvo::sandbox
