#pragma once
// Tool results put in front of a model: one normalised payload per result,
// and the canonical JSON text (keys sorted at every depth, compact).
#include <optional>
#include <string>

#include "commands/agent/providers/content_part.h"
#include "json/json.h"

namespace zarvo::providers {

json::Json build_tool_result_payload(const ToolResultPart& part);
// The chat-completions tool message of a ToolResult part; nothing for others.
std::optional<json::Json> build_tool_result_message(const ContentPart& part);

json::Json canonicalize_json_value(const json::Json& value);
std::string canonical_json_string(const json::Json& value);

}  // namespace zarvo::providers
