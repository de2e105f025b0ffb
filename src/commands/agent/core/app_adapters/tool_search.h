#pragma once
// Deferred tools: a `zarvo_tool_search` call becomes "tool_search_request" to
// the page and waits for `resolve_tool_search`; the tools the reply reports
// loaded are registered for the conversation (and trusted when marked so).
#include <cstddef>
#include <expected>
#include <string>

#include "commands/agent/core/app_adapters/native_dispatch.h"

namespace zarvo::commands::agent::core {

inline constexpr std::string_view TOOL_SEARCH_REQUEST_EVENT = "tool_search_request";
// The most distinct names one search may ask the page for.
inline constexpr std::size_t MAX_TOOL_SEARCH_NAMES = 1000;

NativeToolResult run_tool_search(NativeToolInvocation& invocation);

// Hands the page's reply to the waiting call; "No pending tool search with
// id: {id}" when none waits under that id.
std::expected<void, std::string> resolve_tool_search(const std::string& request_id, json::Json result);

// Registers "structuredContent"."loaded_tools" of a reply for the conversation.
void register_loaded_tools(const std::string& conversation_id, const json::Json& reply);

}  // namespace zarvo::commands::agent::core
