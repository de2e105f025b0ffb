#pragma once
// The Anthropic content blocks a conversation is sent as: text, image (base64
// or URL source), tool_use, tool_result, thinking and redacted_thinking, and
// the stand-in result of a tool call that never got one.
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/content_part.h"
#include "json/json.h"

namespace zarvo::providers::anthropic {

// {"type": "ephemeral"}: the value of "cache_control" on a prompt-cache breakpoint.
json::Json ephemeral_cache_control();
inline constexpr std::string_view cache_control_key = "cache_control";

// The block of a Text or Image part; nothing for other kinds.
std::optional<json::Json> user_part_to_anthropic_block(const ContentPart& part);
// The tool_result block of a ToolResult part; nothing for other kinds.
std::optional<json::Json> tool_result_part_to_anthropic_block(const ContentPart& part);

json::Json image_block(const ImagePart& image);
json::Json tool_use_block(const ToolCallPart& call);
json::Json thinking_block(const std::string& thinking, const std::optional<std::string>& signature);
json::Json redacted_thinking_block(const std::string& data);
// The synthetic result of a tool call whose result is missing from the history.
json::Json interrupted_tool_result_block(std::string_view tool_use_id, std::string_view tool_name);

}  // namespace zarvo::providers::anthropic
