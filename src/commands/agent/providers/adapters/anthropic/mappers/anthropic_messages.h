#pragma once
// The conversation and the tool definitions of a call in the form of the
// Anthropic Messages interface.
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::anthropic {

// The value of "messages": converted turn by turn, normalised and repaired,
// with at most one message cache breakpoint. System turns are left out (they
// travel in "system").
json::Json map_messages_to_anthropic(const std::vector<ChatMessage>& messages);
// One {"name", "description", "input_schema"} object per tool, in order.
json::Json map_tools_to_anthropic(const std::vector<Tool>& tools);

}  // namespace zarvo::providers::anthropic
