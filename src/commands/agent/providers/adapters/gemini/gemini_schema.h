#pragma once
// Tool declarations of a Gemini request (schemas cut to the keywords the
// service accepts, with object and array nodes that lack their members pruned)
// and the "[Gemini][WIRE][REQUEST]" summary of a request body.
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::gemini {

using json::Json;

void map_tool_definitions(const std::vector<Tool>& tools, std::vector<Json>& out);
// True when the node declares an object without properties or an array
// without items (after pruning its own members).
bool prune_unsatisfiable_schema(Json& node);
void collect_schema_problems(const Json& node, const std::string& path, std::vector<std::string>& problems);

std::vector<std::string> list_input_item_types(const Json& items, std::size_t limit);
Json wire_request_summary(std::string_view stage, std::string_view request_id, std::string_view url, bool stream,
                          const Json& body);
void log_gemini_wire_request(std::string_view stage, std::string_view request_id, std::string_view url, bool stream,
                             const Json& body);

}  // namespace zarvo::providers::gemini
