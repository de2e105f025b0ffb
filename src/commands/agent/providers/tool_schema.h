#pragma once
// Tool parameter schemas cut down to the keywords every provider accepts.
#include "json/json.h"

namespace zarvo::providers {

// Keeps "type", "properties", "items", "required", "enum", "description" in
// every schema object the walk reaches, in place. Callers pass the flag off;
// it is on only for the value of a "properties" key.
void sanitize_tool_schema(json::Json& value, bool properties_map = false);

}  // namespace zarvo::providers
