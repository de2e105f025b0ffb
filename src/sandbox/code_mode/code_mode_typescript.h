#pragma once
// The TypeScript contract of loaded code-mode bindings: ambient declarations
// that show each binding as a method of its namespace object, an interface
// per object-shaped schema and a one-line comment from its description.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai/code_mode_records.h"

namespace zarvo::sandbox {

std::string build_bindings_typescript_declarations(const std::vector<commands::ai::McpCodeModeToolBinding>& bindings,
                                                   bool include_output_types);

// The first paragraph of a description on one line, cut to `limit` bytes with
// "..." (on a character boundary); nothing when there is no text.
std::optional<std::string> summarize_binding_description(const std::optional<std::string>& description,
                                                         std::size_t limit);

struct TypeDeclarationContext {
  std::vector<std::string> declarations;
  std::set<std::string> used_type_names;
};

std::string schema_to_typescript_type(const json::Json& schema, const std::string& type_name,
                                      TypeDeclarationContext& context);
std::string to_pascal_identifier(std::string_view text);
std::string array_item_type_name(const std::string& name);

}  // namespace zarvo::sandbox
