#pragma once
// Tool-call arguments a model sent that are not JSON (a call cut short by the
// token limit, a malformed stream): kept as a marker object so that the tool
// layer tells the model instead of running the tool with no arguments.
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::providers {

inline constexpr std::string_view invalid_tool_arguments_key = "__zarvo_invalid_tool_args";
inline constexpr std::string_view invalid_tool_arguments_error_key = "__zarvo_invalid_tool_args_error";

// {"__zarvo_invalid_tool_args": true, "__zarvo_invalid_tool_args_error": error}
json::Json invalid_tool_arguments_marker(std::string_view parse_error);
bool is_invalid_tool_arguments_marker(const json::Json& arguments);
// The parsed arguments, or the marker.
json::Json parse_tool_arguments_or_marker(std::string_view arguments);
// For marked arguments, the error the model reads in place of the tool's
// result: "Invalid tool arguments JSON for '{tool}': {parse error}".
std::optional<std::string> invalid_tool_arguments_error(std::string_view tool_name, const json::Json& arguments);

}  // namespace zarvo::providers
