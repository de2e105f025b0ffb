#pragma once
// Model families routed through OpenRouter that need the request shaped
// differently, and the "reasoning" object sent for the user's setting.
#include <optional>
#include <string_view>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::openrouter {

struct OpenRouterModelQuirks {
  bool suppress_reasoning_with_tools = false;
  bool omit_empty_tool_call_content = false;
  bool insert_tool_ack_before_user = false;
};

OpenRouterModelQuirks openrouter_model_quirks(std::string_view model_id);
bool is_anthropic_model(std::string_view model_id);

// The body's "reasoning", or nothing; logs what was decided and why.
std::optional<json::Json> build_reasoning_config(const std::optional<ModelSettings>& settings,
                                                 std::string_view model_id, bool has_tools);

}  // namespace zarvo::providers::openrouter
