#pragma once
// The "tools" list of a request (the caller's tools, then the server web
// search when asked for and supported, the last one marked for the prompt
// cache) and the "tool_choice" value.
#include <optional>
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::anthropic {

inline constexpr std::string_view web_search_tool_type = "web_search_20250305";

bool is_web_search_capable_model(std::string_view model);
// The server web-search tool built from the settings (without "cache_control").
json::Json build_web_search_tool(const ModelSettings& settings);
// `model` is the stripped id.
std::vector<json::Json> build_anthropic_tools(const ProviderCallConfig& call, std::string_view model);
std::optional<json::Json> build_anthropic_tool_choice(const ProviderCallConfig& call, bool has_tools);
// While thinking is on only "auto" and "none" choices are allowed.
std::optional<json::Json> restrict_tool_choice_for_thinking(std::optional<json::Json> choice);

}  // namespace zarvo::providers::anthropic
