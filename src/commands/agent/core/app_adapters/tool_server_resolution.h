#pragma once
// Which server owns a tool call and whether it may run without the user:
// first the run's own tool definitions, then what tool search loaded into the
// conversation and what the user trusted in it meanwhile.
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

// True when the call needs no approval. `arguments` as the model sent them.
bool is_tool_call_auto_approved(const AppToolExecutor& executor, std::string_view server_id,
                                std::string_view tool_name, const json::Json& arguments);

}  // namespace zarvo::commands::agent::core
