#pragma once
// A conversation as the turns and the system text of a Gemini Interactions
// request: roles to "user"/"model" turns, parts to content items, tool results
// paired with their calls' names, text-only turns collapsed to one string.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::gemini {

using json::Json;

struct GeminiTurns {
  Json turns = Json::array();
  std::optional<std::string> system_text;
};

GeminiTurns map_messages_to_interactions(const std::vector<ChatMessage>& messages);

std::optional<Json> map_content_part(const ContentPart& part, ChatRole role);
std::optional<Json> map_tool_result(const ToolResultPart& part, const std::optional<std::string>& name_override,
                                    const std::optional<std::string>& call_id_override,
                                    const std::optional<std::string>& signature);
// Every empty array and empty object, at any depth, becomes null.
void null_empty_containers(Json& value);
std::vector<std::string> describe_turns(const Json& turns);

}  // namespace zarvo::providers::gemini
