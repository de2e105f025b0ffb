#pragma once
// Which server owns a tool call and whether it may run without the user:
// first the run's own tool definitions, then what tool search loaded into the
// conversation and what the user trusted in it meanwhile.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/core/app_adapters/tool_call_records.h"

namespace zarvo::commands::agent::core {

// The definitions of a snapshot's "tools" list; entries without a function
// name are skipped.
std::vector<ToolDefinition> read_tool_definitions(const json::Json& tools);

// Replaces the executor's tools and fills its server and trust maps. A
// definition without a server id takes it from its name: the text before the
// first ":", "zarvo" for a "zarvo_" name, else "unknown"; only a given
// "zarvo" server makes a tool trusted by itself.
void register_tool_definitions(AppToolExecutor& executor, std::vector<ToolDefinition> tools);

// None when no map knows the name (the caller then uses "unknown").
std::optional<std::string> resolve_tool_server_id(const AppToolExecutor& executor, std::string_view tool_name);

// Where a write to `path` lands: the name, as stored, of the linked folder
// the write tool would write into; nothing when a built-in mount takes the
// path, no folder does, or the path names a folder itself. The file tools
// install it; without it no write counts as one into a trusted folder.
using WriteMountLookup = std::function<std::optional<std::string>(std::string_view path)>;
void set_write_mount_lookup(WriteMountLookup lookup);

// True when the call needs no approval. `arguments` as the model sent them.
// A write runs unasked when it is a dry run or lands in a folder the run
// trusts, decided on the folder the write tool resolves the path to.
bool is_tool_call_auto_approved(const AppToolExecutor& executor, std::string_view server_id,
                                std::string_view tool_name, const json::Json& arguments);

}  // namespace zarvo::commands::agent::core
