/*
 * Parses tool-call arguments and, when that fails, yields a marker object that carries the parse
 * error along in their place. invalid_tool_arguments_error later recognises the marker and words
 * the message.
 */
#include "commands/agent/providers/tool_arguments.h"
#include "commands/agent/providers/json_access.h"

#include <fmt/format.h>

#include <string>

namespace zarvo::providers {

json::Json invalid_tool_arguments_marker(std::string_view parse_error) {
  json::Json marker = json::Json::object();
  marker[std::string(invalid_tool_arguments_key)] = true;
  marker[std::string(invalid_tool_arguments_error_key)] = std::string(parse_error);
  return marker;
}

bool is_invalid_tool_arguments_marker(const json::Json& arguments) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find(invalid_tool_arguments_key);
  // The flag must be the boolean true; arguments that hold the key with 1 or "true" are treated as
  // ordinary ones.
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

json::Json parse_tool_arguments_or_marker(std::string_view arguments) {
  auto parsed = providers::parse_peer_json(arguments);
  if (!parsed) return invalid_tool_arguments_marker(parsed.error());
  return std::move(*parsed);
}

std::optional<std::string> invalid_tool_arguments_error(std::string_view tool_name, const json::Json& arguments) {
  if (!is_invalid_tool_arguments_marker(arguments)) return std::nullopt;
  // The error text is optional: a marker without one, or with a non-string, reads "not JSON".
  auto cause = arguments.find(invalid_tool_arguments_error_key);
  return fmt::format("Invalid tool arguments JSON for '{}': {}", tool_name,
                     cause != arguments.end() && cause->is_string() ? cause->get<std::string>() : "not JSON");
}

}  // namespace zarvo::providers
