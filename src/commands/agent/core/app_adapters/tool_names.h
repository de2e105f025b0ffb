#pragma once
// The naming scheme of built-in tools in one place: server prefixes some
// callers put before a name, the alternative names of a tool with the one it
// runs as, and the snake_case argument keys with their camelCase forms.
// Pure text functions; every comparison is exact and case-sensitive.
#include <string_view>

#include "json/json.h"

namespace zarvo::commands::agent::core {

inline constexpr std::string_view BUILTIN_TOOL_SERVER = "zarvo";
inline constexpr std::string_view UNKNOWN_TOOL_SERVER = "unknown";

// Drops a "server-id:" prefix: the text before the first ":" when it is longer
// than 8 bytes and holds a "-". Short or dash-free prefixes stay.
std::string_view strip_server_prefix(std::string_view name);

// The name a built-in tool is implemented under; any other name unchanged.
std::string_view canonical_tool_name(std::string_view name);

// The smaller table applied to the names a provider returns before a call is
// recorded: only the agent and sandbox names, so the file and memory aliases
// keep the operation they imply.
std::string_view resolve_legacy_tool_name(std::string_view name);

// Renames snake_case keys to camelCase (the camelCase value wins when both
// are given) and sets the operation an alternative name implies when the
// arguments do not name one. `tool_name` is the name before canonicalisation.
// Anything but an object comes back unchanged.
json::Json normalize_tool_argument_aliases(std::string_view tool_name, json::Json arguments);

}  // namespace zarvo::commands::agent::core
