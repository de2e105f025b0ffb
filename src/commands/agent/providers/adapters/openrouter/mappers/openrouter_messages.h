#pragma once
// A conversation as the "messages" of an OpenRouter chat-completions request:
// roles and parts translated, tool-call history kept well formed (one result
// per call, repeats dropped, interrupted calls answered with an error, results
// without their call sent as user text), reasoning details handed back, and
// the model-family fixes applied.
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::openrouter {

// The prefix of a text part's thought signature that carries the reasoning
// details of an earlier answer.
inline constexpr std::string_view reasoning_details_marker = "__OPENROUTER_REASONING_DETAILS__:";

json::Json map_messages_to_openrouter(const std::vector<ChatMessage>& messages, std::string_view model_id);

// The user message that carries a tool result whose call is not in the
// history: providers refuse a tool message without its call.
json::Json orphan_tool_result_message(std::string_view call_id, std::string_view content);

}  // namespace zarvo::providers::openrouter
