#pragma once
// The "tools" of an OpenRouter request: function tools with flattened
// schemas, and OpenRouter's server-side web-search tool.
#include <optional>
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::openrouter {

std::vector<json::Json> map_openrouter_tools(const std::vector<Tool>& tools);
// oneOf/anyOf take their first choice, allOf is merged, "not" is dropped.
json::Json flatten_schema_combinators(const json::Json& value);
std::optional<json::Json> build_web_search_server_tool(const std::optional<ModelSettings>& settings,
                                                        std::string_view model_id);

}  // namespace zarvo::providers::openrouter
